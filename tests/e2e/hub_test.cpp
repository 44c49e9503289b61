// `zar hub` as the built program: a foreground hub ended by SIGINT or SIGTERM, the
// detached start beside `hub status` and `hub stop`, and the maintenance words, beside
// a live hub and on a stopped one, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "hub/serve.h"
#include "hub/store.h"
#include "hub_client.h"
#include "platform/process.h"
#include "ports.h"
#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
using zar::testing::ReadFile;
using zar::testing::TempDir;

struct Started {
  platform::Child child;
  bool ok = false;
};

// zar with args in dir, standard output and error into out.txt and err.txt there.
Started startZar(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {kServedZar};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts{argv,
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir / "hub-out.txt"),
                              platform::Stdio::File(dir / "hub-err.txt")};
  Started s;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (child) {
    s.child = std::move(*child);
    s.ok = true;
  }
  return s;
}

bool waitForFile(const std::string& path, bool present) {
  for (int i = 0; i < 1000; ++i) {
    if (base::Exists(path) == present) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A command's run with only its own standard error.
Ran runZar(const TempDir& dir, std::vector<std::string> args) {
  (void)base::RemoveAll(dir / "err.txt");
  return RunIn(dir, std::move(args));
}

// Whatever a failed test left serving is stopped.
struct StopOnExit {
  const TempDir& dir;
  std::string data;
  ~StopOnExit() { (void)runZar(dir, {"hub", "stop", "--data", data}); }
};

TEST(HubE2E, ForegroundHubStopsInOrderOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    StopOnExit guard{dir, "data"};
    Started s = startZar(dir, {"hub", "serve", "--data", "data", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(waitForFile(dir / "data/hub.pid", true));
    ASSERT_TRUE(waitForFile(dir / "data/hub.meta.json", true));
    EXPECT_EQ(ReadFile(dir / "data/hub.pid"), std::to_string(s.child.Pid()) + "\n");
    hub::HubMeta meta;
    ASSERT_TRUE(hub::ReadMeta(dir / "data", meta));
    EXPECT_TRUE(meta.Listen.starts_with("127.0.0.1:") && meta.Listen != "127.0.0.1:0") << meta.Listen;

    // Beside the live hub: its status.
    Ran st = runZar(dir, {"hub", "status", "--data", "data"});
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(st.err.starts_with("state      running\npid        " + std::to_string(s.child.Pid()) + "\nlisten     " +
                                   meta.Listen + "\nprotocol   zar.multiplayer.hub/v1\nstarted    "))
        << st.err;

    ASSERT_TRUE(s.child.Kill(sig));
    auto end = s.child.Wait();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Success()) << end->String();
    EXPECT_EQ(ReadFile(dir / "hub-err.txt"), "hub: opening data directory\nhub: opening hub database\nhub: listening on " +
                                             meta.Listen + "\nhub: shutting down\nhub: closing hub database\n");
    EXPECT_EQ(ReadFile(dir / "hub-out.txt"), "");
    EXPECT_FALSE(base::Exists(dir / "data/hub.pid"));
    EXPECT_TRUE(base::Exists(dir / "data/hub.meta.json"));
  }
}

TEST(HubE2E, DetachedStartsBesideStatusAndStop) {
  TempDir dir;
  StopOnExit guard{dir, "data"};
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  const std::string startLines =
      "hub: opening data directory\nhub: opening hub database\nhub: listening on " + listen + "\n";
  int starts = 0;
  for (std::string word : {"-d", "-D", "--detach"}) {
    SCOPED_TRACE(word);
    Ran up = runZar(dir, {"hub", "serve", word, "--data", "data", "--listen", listen});
    ++starts;
    ASSERT_EQ(up.code, 0) << up.err;
    auto pid = hub::ReadPID(dir / "data");
    ASSERT_TRUE(pid);
    // Only this start's lines, though hub.log keeps every start's.
    EXPECT_EQ(up.err, startLines + "pid " + std::to_string(*pid) + "\n");
    std::string log = ReadFile(dir / "data/hub.log");
    EXPECT_EQ(base::Split(log, "hub: listening on ").size(), static_cast<size_t>(starts + 1)) << log;

    if (word == "-D") {
      // A second detached start beside the live hub starts nothing.
      Ran again = runZar(dir, {"hub", "serve", "-d", "--data", "data", "--listen", listen});
      EXPECT_EQ(again.code, 1);
      EXPECT_EQ(again.err, "zar: hub already running (pid " + std::to_string(*pid) + ")\n");
      EXPECT_EQ(base::Split(ReadFile(dir / "data/hub.log"), "hub: opening data directory").size(),
                static_cast<size_t>(starts + 1));
      // Another directory's hub on the taken port fails, and says so in its own words.
      Ran taken = runZar(dir, {"hub", "serve", "-d", "--data", "other", "--listen", listen});
      EXPECT_EQ(taken.code, 1);
      EXPECT_TRUE(taken.err.ends_with("zar: hub: cannot listen on " + listen +
                                      ": address already in use; pick another port with --listen ADDR\n"))
          << taken.err;
      EXPECT_TRUE(taken.err.starts_with("hub: opening data directory\n")) << taken.err;
      Ran json = runZar(dir, {"hub", "status", "--json", "--data", "data"});
      EXPECT_EQ(json.code, 0);
      EXPECT_TRUE(json.err.starts_with("{\n  \"state\": \"running\",\n  \"pid\": " + std::to_string(*pid) + ",\n"))
          << json.err;
    }

    Ran stop = runZar(dir, {"hub", "stop", "--data", "data"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.err, "Stopped.\n");
    EXPECT_FALSE(base::Exists(dir / "data/hub.pid"));
  }
  Ran stop = runZar(dir, {"hub", "stop", "--data", "data", "--json"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "zar: hub: no hub is running\n");
  Ran st = runZar(dir, {"hub", "status", "--data", "data"});
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(st.err.starts_with("state      stopped\nlisten     " + listen + "\n")) << st.err;
  EXPECT_TRUE(st.err.ends_with("rooms      0\nblob bytes 0\n")) << st.err;
}

// Port 0 asks for any free port: the detached start waits on the one the hub bound.
TEST(HubE2E, DetachedStartOnPortZeroWaitsOnTheBoundPort) {
  TempDir dir;
  StopOnExit guard{dir, "data"};
  Ran up = runZar(dir, {"hub", "serve", "-d", "--data", "data", "--listen", "127.0.0.1:0"});
  ASSERT_EQ(up.code, 0) << up.err;
  auto pid = hub::ReadPID(dir / "data");
  ASSERT_TRUE(pid);
  hub::HubMeta meta;
  ASSERT_TRUE(hub::ReadMeta(dir / "data", meta));
  ASSERT_TRUE(meta.Listen.starts_with("127.0.0.1:")) << meta.Listen;
  EXPECT_NE(meta.Listen, "127.0.0.1:0");
  EXPECT_TRUE(up.err.ends_with("hub: listening on " + meta.Listen + "\npid " + std::to_string(*pid) + "\n")) << up.err;
  Ran st = runZar(dir, {"hub", "status", "--data", "data"});
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(st.err.starts_with("state      running\n")) << st.err;
  EXPECT_NE(st.err.find("listen     " + meta.Listen + "\n"), std::string::npos) << st.err;
  Ran stop = runZar(dir, {"hub", "stop", "--data", "data"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.err, "Stopped.\n");
}

// A command's run with its standard output kept apart, which the hub words never use.
Ran runWords(const TempDir& dir, std::vector<std::string> args, std::string& out) {
  (void)base::RemoveAll(dir / "hub-out.txt");
  (void)base::RemoveAll(dir / "hub-err.txt");
  Ran r;
  Started s = startZar(dir, std::move(args));
  if (!s.ok) return r;
  auto end = s.child.Wait();
  EXPECT_TRUE(end);
  r.code = end && end->exited ? end->code : -1;
  r.err = ReadFile(dir / "hub-err.txt");
  out = ReadFile(dir / "hub-out.txt");
  return r;
}

TEST(HubE2E, MaintenanceWords) {
  TempDir dir;
  {
    auto store = hub::OpenStore(dir / "d");
    ASSERT_TRUE(store) << store.error().Message();
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE((*store)->RecordAudit("invite_create", {{"room", "r"}, {"token", "t0k3n"}, {"role", "editor"}}));
    }
    (void)(*store)->Close();
  }
  struct Case {
    std::vector<std::string> words;
    std::string err;
    int code;
  };
  const std::string quotaUsage = "zar: usage: zar hub quota --data DIR\n       zar hub quota --data DIR set BYTES\n";
  const std::string rmUsage = "zar: usage: zar hub snapshot rm --data DIR ID\n";
  const std::vector<Case> cases = {
      {{"backup", "--data", "d"}, "zar: usage: zar hub backup --data DIR -o ARCHIVE\n", 2},
      {{"backup", "--data", "d", "-o", " "}, "zar: usage: zar hub backup --data DIR -o ARCHIVE\n", 2},
      {{"backup", "--data", "d", "--output"}, "zar: -o requires a path\n", 2},
      {{"backup", "--data", "d", "-i", "a.tgz"}, "zar: usage: zar hub backup --data DIR -o ARCHIVE\n", 2},
      {{"restore", "--data", "d", "-o", "a.tgz"}, "zar: usage: zar hub restore --data DIR -i ARCHIVE\n", 2},
      {{"restore", "--data", "d", "--input"}, "zar: -i requires a path\n", 2},
      {{"export", "--data", "d", "-o", "a.tgz"}, "zar: usage: zar hub export --data DIR --room ID -o ARCHIVE\n", 2},
      {{"export", "--data", "d", "--room", "x", "-o=x.tgz"}, "hub: exporting room\u2026\nzar: hub: room \"x\" not found\n", 1},
      {{"gc", "--data", "d", "--force"}, "zar: usage: zar hub gc --data DIR [--dry-run]\n", 2},
      {{"gc", "--data=d", "--dry-run"}, "hub: gc dry-run would delete 0 blobs (0 bytes)\n", 0},
      {{"snapshot"}, "zar: usage: zar hub snapshot create|list|rm --data DIR\n", 2},
      {{"snapshot", "remove"}, "zar: unknown hub snapshot command \"remove\"\n", 2},
      {{"snapshot", "rm", "--data", "d", "a", "b"}, rmUsage, 2},
      {{"snapshot", "rm", "--data", "d", "a", "--json"}, rmUsage, 2},
      {{"snapshot", "rm", "--data", "d", "nope"}, "zar: hub: snapshot \"nope\" not found\n", 1},
      {{"snapshot", "list", "--data", "d", "--json"}, "null\n", 0},
      {{"snapshot", "list", "--data", "d"}, "", 0},
      {{"snapshot", "create", "--data", "d", "--name"}, "zar: --name requires a value\n", 2},
      {{"snapshot", "create", "--data", "d", "--room", "x"}, "zar: hub: room \"x\" not found\n", 1},
      {{"audit", "--data", "d", "--limit", "0"}, "zar: invalid --limit value\n", 2},
      {{"audit", "--data", "d", "--limit", "-1"}, "zar: invalid --limit value\n", 2},
      {{"audit", "--data", "d", "--limit", "x"}, "zar: invalid --limit value\n", 2},
      {{"audit", "--data", "d", "--limit"}, "zar: --limit requires a number\n", 2},
      {{"audit", "--data", "fresh"}, "", 0},
      {{"audit", "--data", "fresh2", "--json"}, "null\n", 0},
      {{"quota", "--data", "d"}, "quota bytes 0\n", 0},
      {{"quota", "--data", "d", "set", "1048576"}, "quota bytes 1048576\n", 0},
      {{"quota", "--data", "d"}, "quota bytes 1048576\n", 0},
      {{"quota", "--data", "d", "set", "-1"}, "zar: hub: quota bytes must be >= 0\n", 1},
      {{"quota", "--data", "d", "set", "abc"}, "zar: usage: zar hub quota --data DIR set BYTES\n", 2},
      {{"quota", "--data", "d", "5", "set"}, quotaUsage, 2},
      {{"quota", "set", "5"}, "zar: usage: zar hub quota --data DIR\n", 2},
      {{"quota", "--data", "d", "set", "10GB"}, "quota bytes 10\n", 0},
      {{"quota", "--data", "d", "set", "1_000"}, "quota bytes 1000\n", 0},
      {{"quota", "--data", "d", "set"}, "quota bytes 0\n", 0},
      {{"quota", "--data", "d"}, "quota bytes 0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words.back() : ""));
    std::vector<std::string> args = {"hub"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string out;
    Ran r = runWords(dir, args, out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(base::Exists(dir / "x.tgz"));
  EXPECT_TRUE(base::Exists(dir / "fresh/hub.sqlite"));

  // The audit log: 50 events by default, octal and hexadecimal limits, never the token.
  struct Limit {
    std::vector<std::string> extra;
    size_t lines;
  };
  for (const Limit& l : {Limit{{}, 50}, Limit{{"--limit", "010"}, 8}, Limit{{"--limit=0x10"}, 16}}) {
    std::vector<std::string> args = {"hub", "audit", "--data", "d"};
    args.insert(args.end(), l.extra.begin(), l.extra.end());
    std::string out;
    Ran r = runWords(dir, args, out);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(base::Split(r.err, "\n").size(), l.lines + 1) << r.err;
    EXPECT_EQ(r.err.find("t0k3n"), std::string::npos);
    EXPECT_NE(r.err.find("  invite_create  "), std::string::npos);
  }
  std::string out;
  Ran json = runWords(dir, {"hub", "audit", "--data", "d", "--json", "--limit", "2"}, out);
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(json.err.starts_with("[\n  {\n    \"id\": ")) << json.err;
  EXPECT_NE(json.err.find("\"details\": {\n      \"role\": \"editor\",\n      \"room\": \"r\"\n    }"), std::string::npos)
      << json.err;
  EXPECT_EQ(json.err.find("t0k3n"), std::string::npos);

  // Snapshots of a real room: the create line never shows the name, the list does.
  std::string room;
  {
    auto store = hub::OpenStore(dir / "d");
    ASSERT_TRUE(store);
    auto made = (*store)->CreateRoom(base::Context::Background(), "r", {});
    ASSERT_TRUE(made);
    room = made->ID;
    (void)(*store)->Close();
  }
  Ran named = runWords(dir, {"hub", "snapshot", "create", "--data", "d", "--room", room, "--name", "keep"}, out);
  EXPECT_EQ(named.code, 0);
  ASSERT_TRUE(named.err.starts_with("snapshot ")) << named.err;
  const std::string id = named.err.substr(9, 32);
  EXPECT_EQ(named.err, "snapshot " + id + "  room " + room + "  revision 0  blobs 0\n");
  Ran plain = runWords(dir, {"hub", "snapshot", "create", "--json", "--data", "d", "--room", room}, out);
  EXPECT_EQ(plain.code, 0);
  hub::ProtectedSnapshot second;
  ASSERT_TRUE(json::Decode(plain.err, second).has_value()) << plain.err;
  EXPECT_EQ(plain.err.find("\"name\""), std::string::npos);
  Ran list = runWords(dir, {"hub", "snapshot", "list", "--data", "d", "--room", room}, out);
  EXPECT_EQ(list.err, second.ID + "  room " + room + "  revision 0  blobs 0\n" + id + "  room " + room +
                          "  revision 0  blobs 0  keep\n");
  Ran rm = runWords(dir, {"hub", "snapshot", "rm", "--data", "d", id}, out);
  EXPECT_EQ(rm.code, 0);
  EXPECT_EQ(rm.err, "snapshot removed\n");
}

TEST(HubE2E, MaintenanceBesideAndAfterAKilledHub) {
  TempDir dir;
  StopOnExit guard{dir, "data"};
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  auto served = std::make_unique<hubclient::RunningHub>(dir, "data", listen);
  ASSERT_TRUE(served->ok);
  hubclient::Client client("http://" + listen);
  ASSERT_TRUE(client.Connect());
  const hubclient::Identity me = hubclient::NewIdentity();
  const std::string room = client.CreateRoom(me);
  ASSERT_FALSE(room.empty());
  int64_t base_rev = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string content = "file " + std::to_string(i);
    ASSERT_EQ(client.PutBlob(me, room, content).status, 204);
    hubclient::Answer a = client.Submit(me, room, base_rev, "f" + std::to_string(i) + ".txt", content);
    ASSERT_EQ(a.status, 201) << a.body;
    hub::SubmitChangesetResponse r;
    ASSERT_TRUE(json::Decode(a.body, r).has_value());
    base_rev = r.Revision;
  }
  ASSERT_EQ(base_rev, 100);

  // Beside the live hub: the changing words refuse, the reading ones run.
  auto pid = hub::ReadPID(dir / "data");
  ASSERT_TRUE(pid);
  const std::string refused =
      "zar: hub: a hub is already running (pid " + std::to_string(*pid) + "); run: zar hub stop --data data\n";
  const std::vector<std::vector<std::string>> changing = {
      {"backup", "--data", "data", "-o", "b.tgz"},   {"restore", "--data", "data", "-i", "b.tgz"},
      {"export", "--data", "data", "--room", room, "-o", "e.tgz"}, {"gc", "--data", "data"},
      {"snapshot", "create", "--data", "data", "--room", room},     {"snapshot", "rm", "--data", "data", "x"}};
  std::string out;
  for (const auto& words : changing) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> args = {"hub"};
    args.insert(args.end(), words.begin(), words.end());
    Ran r = runWords(dir, args, out);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(refused)) << r.err;
  }
  EXPECT_FALSE(base::Exists(dir / "b.tgz"));
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"snapshot", "list", "--data", "data"}, {"audit", "--data", "data"}, {"quota", "--data", "data"}}) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> args = {"hub"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(runWords(dir, args, out).code, 0);
  }

  // Killed, so the last commits stay in the database's log: the backup still has them.
  served->Kill(SIGKILL);
  Ran backup = runWords(dir, {"hub", "backup", "--data", "data", "-o", "out/b.tgz"}, out);
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(backup.err, "hub: backing up\u2026\nhub: backup complete\n");
  EXPECT_TRUE(zar::testing::ShellOutput("tar -tzf '" + dir.Path() + "/out/b.tgz' | head -1") == "hub.sqlite\n");
  Ran restore = runWords(dir, {"hub", "restore", "--data", "restored", "-i", "out/b.tgz"}, out);
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(restore.err, "hub: restoring\u2026\nhub: restore complete\n");
  Ran was = runWords(dir, {"hub", "status", "--data", "data", "--json"}, out);
  Ran now = runWords(dir, {"hub", "status", "--data", "restored", "--json"}, out);
  auto tail = [](const std::string& s) { return s.substr(s.find("\"roomCount\"")); };
  EXPECT_EQ(tail(now.err), tail(was.err));

  // A hub on the restored folder answers the old client as it was.
  const std::string listen2 = "127.0.0.1:" + std::to_string(FreePort());
  StopOnExit guard2{dir, "restored"};
  hubclient::RunningHub again(dir, "restored", listen2);
  ASSERT_TRUE(again.ok);
  hubclient::Client same("http://" + listen2);
  ASSERT_TRUE(same.Connect());
  EXPECT_EQ(same.Audience(), client.Audience());
  hubclient::Answer listed = same.Send(&me, "GET", "/hub/v1/rooms/" + room + "/revisions?after=0");
  ASSERT_EQ(listed.status, 200) << listed.body;
  hub::ListRevisionsResponse history;
  ASSERT_TRUE(json::Decode(listed.body, history).has_value());
  EXPECT_EQ(history.Revisions.size(), 100u);
}

}  // namespace
}  // namespace zar::e2e
