// `zar multiplayer` as the built program: the words, what they print on which stream and
// their exit codes, and two projects sharing a folder through a real `zar hub serve`.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "ports.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
using zar::testing::ReadFile;
using zar::testing::TempDir;

struct Out {
  int code = -1;
  std::string out, err;
};

class MultiplayerCLI : public ::testing::Test {
 protected:
  TempDir dir_;
  platform::Child hub_;
  std::string hubURL_;
  int runs_ = 0;

  void TearDown() override {
    if (hub_.Pid()) (void)hub_.Terminate(10s);
  }

  void StartHub() {
    platform::SpawnOptions opts{{kServedZar, "hub", "serve", "--data", dir_ / "hub-data", "--listen", "127.0.0.1:0"},
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "hub-err.txt")};
    auto c = platform::Spawn(std::move(opts));
    ASSERT_TRUE(c) << c.error().Message();
    hub_ = std::move(*c);
    const std::string marker = "hub: listening on ";
    for (int i = 0; i < 3000 && hubURL_.empty(); ++i) {
      const std::string text = ReadFile(dir_ / "hub-err.txt");
      const size_t at = text.find(marker);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        hubURL_ = "http://" + text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_FALSE(hubURL_.empty()) << ReadFile(dir_ / "hub-err.txt");
  }

  // A project p with the path volume photos, and its own identity folder when asked.
  void Project(const std::string& p, bool identity) {
    ASSERT_TRUE(base::MkdirAll(dir_ / (p + "-photos")));
    std::string text = "[[volumes]]\nid = \"photos\"\npath = \"" + dir_ / (p + "-photos") + "\"\n";
    if (identity) text += "\n[multiplayer]\nidentity_folder = \"" + dir_ / ("id" + p) + "\"\n";
    dir_.Write(p + "/.zevarizov/config.toml", text);
  }

  // zar multiplayer args in the folder cwd (relative to the test's folder).
  Out Run(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "multiplayer");
    return Zar(cwd, std::move(args));
  }
  // zar args in the folder cwd.
  Out Zar(const std::string& cwd, std::vector<std::string> args) {
    std::vector<std::string> argv = {kServedZar};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string n = std::to_string(runs_++);
    platform::SpawnOptions opts{argv,
                                {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + dir_ / "xdg",
                                 "XDG_CACHE_HOME=" + dir_ / "cache", "HOME=" + dir_ / "home"},
                                dir_ / cwd,
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / ("out-" + n)),
                                platform::Stdio::File(dir_ / ("err-" + n))};
    Out r;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return r;
    auto st = child->Wait();
    r.code = st && st->exited ? st->code : -1;
    r.out = ReadFile(dir_ / ("out-" + n));
    r.err = ReadFile(dir_ / ("err-" + n));
    return r;
  }
  std::string Config(const std::string& p) { return ReadFile(dir_ / (p + "/.zevarizov/config.toml")); }
  // A hub, and projects A and B sharing the folder @photos through one room.
  void SharedRoom() {
    StartHub();
    Project("A", true);
    Project("B", true);
    ASSERT_EQ(Run("A", {"create", "--bind", "@photos", "--hub", hubURL_}).code, 0);
    const Out invite = Run("A", {"invite", "create", "--bind", "@photos"});
    ASSERT_EQ(invite.code, 0) << invite.err;
    ASSERT_EQ(Run("B", {"join", invite.out.substr(0, invite.out.size() - 1), "--bind", "@photos"}).code, 0);
  }
};

// A long-running `zar multiplayer watch` in the folder p, its output in watch-<p>-<n>.
platform::Child StartWatch(const TempDir& dir, const std::string& p, int n) {
  const std::string out = dir / ("watch-" + p + "-" + std::to_string(n));
  platform::SpawnOptions opts{{kServedZar, "multiplayer", "watch"},
                              {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + dir / "xdg", "XDG_CACHE_HOME=" + dir / "cache",
                               "HOME=" + dir / "home"},
                              dir / p,
                              platform::Stdio::Null(),
                              platform::Stdio::File(out),
                              platform::Stdio::File(out + ".err")};
  auto c = platform::Spawn(std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return {};
  for (int i = 0; i < 3000 && ReadFile(out).find("multiplayer sync running\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(out), "multiplayer sync running\n") << ReadFile(out + ".err");
  return std::move(*c);
}

// Polls until ready() or about 60 s have passed.
bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// Stops a watch with signo and answers its exit code (-1 unless it exited in time).
int StopWatch(platform::Child& c, int signo) {
  if (!c.Pid()) return -1;
  (void)c.Kill(signo);
  auto st = c.WaitFor(30s);
  if (!st || !*st) {
    (void)c.Kill(SIGKILL);
    (void)c.Wait();
    return -1;
  }
  return (*st)->exited ? (*st)->code : -1;
}

std::string Describe(const std::vector<std::string>& args) { return base::JoinStrings(args, " "); }

TEST_F(MultiplayerCLI, WordsOutsideAnyRoom) {
  Project("A", true);
  ASSERT_TRUE(base::MkdirAll(dir_ / "A/sub"));
  const std::string abs = dir_ / "idX";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact unless empty
    std::string err;  // exact unless empty
  };
  const std::vector<Case> cases = {
      {{}, 2, "", "zar: usage: zar multiplayer identity|display-name|create|join|invite|revoke|access|pause|resume|close|status|leave|watch|push|pull|person-key\n"},
      {{"bogus"}, 2, "", "zar: unknown multiplayer command \"bogus\"\n"},
      {{"push"}, 2, "", "zar: usage: zar multiplayer push --volume ID --path REL [--json]\n"},
      {{"push", "--volume", "photos", "--path"}, 2, "", "zar: --path requires a relative path\n"},
      {{"push", "--volume", "photos", "--path", "a.txt"}, 1, "", "zar: multiplayer: no binding for volume \"photos\"\n"},
      {{"pull", "--volume"}, 2, "", "zar: --volume requires an id\n"},
      {{"pull"}, 2, "", "zar: usage: zar multiplayer pull --volume ID [--json]\n"},
      {{"watch", "now"}, 2, "", "zar: usage: zar multiplayer watch\n"},
      {{"status", "--verbose"}, 2, "", "zar: usage: zar multiplayer status [DIR] [--json]\n"},
      {{"status", "--json", "--json"}, 0, "", ""},
      {{"status", "/"}, 1, "", ""},
      {{"identity", "a", "b"}, 2, "", "zar: usage: zar multiplayer identity DIR [--display-name NAME]\n"},
      {{"identity", "-x", "/f"}, 2, "", "zar: unknown flag -x\n"},
      {{"identity", abs, "--display-name="}, 0, "identity folder " + abs + "\n", ""},
      {{"identity", abs, "--display-name", "Ana"}, 0, "identity folder " + abs + "\ndisplay name Ana\n", ""},
      {{"identity", "retarget", "rel"}, 1, "", ""},
      {{"identity", "backup", abs, "--output=  "}, 2, "", "zar: usage: zar multiplayer identity backup DIR -o FILE\n"},
      {{"display-name", "--json"}, 0, "display name --json\n", ""},
      {{"create", "--bind", "@photos", "extra"}, 2, "", "zar: unknown flag extra\n"},
      {{"create", "--bind", "@photos"}, 2, "", "zar: set a sharing server with --hub URL\n"},
      {{"invite", "create", "--bind", "@photos", "--ttl", "0"}, 2, "", "zar: invalid --ttl value \"0\"\n"},
      {{"invite", "create", "--bind", "@photos", "--ttl", "-3"}, 2, "", "zar: invalid --ttl value \"-3\"\n"},
      {{"invite", "create", "--bind", "@photos", "--ttl", "xyz"}, 2, "", "zar: invalid --ttl value \"xyz\"\n"},
      {{"invite", "create", "--bind", "@photos", "--ttl="}, 2, "", "zar: invalid --ttl value\n"},
      {{"invite", "create", "--bind", "@photos", "--ttl", "999999999999999999"}, 2, "", "zar: invalid --ttl value \"999999999999999999\"\n"},
      {{"invite", "create", "--bind", "@nope"}, 2, "", ""},
      {{"pause", "--bind", "@nope"}, 1, "", ""},
      {{"pause"}, 2, "", "zar: select a shared folder with --bind\n"},
      {{"pause", "--bind", "@photos"}, 1, "", "zar: multiplayer: no binding for volume \"photos\"\n"},
      {{"access", "--person", "K", "--role", "owner"}, 2, "",
       "zar: usage: zar multiplayer access --person PERSON_KEY --role editor|reader [--bind @VOLUME]\n"},
      {{"access", "--role", "editor"}, 2, "",
       "zar: usage: zar multiplayer access --person PERSON_KEY --role editor|reader [--bind @VOLUME]\n"},
      {{"revoke", "--person", "K"}, 2, "",
       "zar: usage: zar multiplayer revoke --person PERSON_KEY --bind @VOLUME [--json]\n"},
      {{"invite"}, 2, "", "zar: usage: zar multiplayer invite create|accept|revoke ...\n"},
      {{"invite", "bogus"}, 2, "", "zar: unknown multiplayer invite command \"bogus\"\n"},
      {{"leave"}, 1, "", "zar: multiplayer: no active multiplayer binding\n"},
      {{"join", std::string(32, 'a'), "--bind", "@photos"}, 2, "",
       "zar: usage: zar multiplayer join INVITE --bind @VOLUME [--hub URL] [--json]\n"
       "       zar multiplayer join --hub URL --room ID --bind @VOLUME [--json]\n"},
  };
  for (const Case& c : cases) {
    const Out r = Run("A", c.args);
    EXPECT_EQ(r.code, c.code) << Describe(c.args) << "\n" << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << Describe(c.args);
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << Describe(c.args);
    }
  }
  // The identity word set the folder and left the display name alone; display-name
  // then took "--json" literally.
  EXPECT_NE(Config("A").find(abs), std::string::npos);
  EXPECT_EQ(ReadFile(abs + "/display.txt"), "--json\n");

  // person-key: a folder word names the project; after a flag the word is ignored.
  const Out keys = Run("", {"person-key", "A/sub", "--json"});
  ASSERT_EQ(keys.code, 0) << keys.err;
  EXPECT_TRUE(std::regex_match(keys.out, std::regex(R"(\{\n  "deviceKey": "[0-9a-f]{64}",\n  "personKey": "[0-9a-f]{64}"\n\}\n)")))
      << keys.out;
  const Out text = Run("A", {"person-key", "--verbose"});
  EXPECT_TRUE(std::regex_match(text.out, std::regex("person [0-9a-f]{64}\n"))) << text.out;
  const Out ignored = Run("A", {"person-key", "--json", "/nowhere"});
  EXPECT_EQ(ignored.out, keys.out);

  // The backup (person.key exists now) needs no project; its line goes to standard error.
  const Out backup = Run("", {"identity", "backup", abs, "--output=" + dir_ / "id.tgz"});
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(backup.err, "identity backup " + dir_ / "id.tgz" + "\n");
  EXPECT_TRUE(base::Exists(dir_ / "id.tgz"));

}

TEST_F(MultiplayerCLI, TwoProjectsShareAFolder) {
  StartHub();
  Project("A", false);
  Project("B", true);
  Project("C", false);

  const Out created = Run("A", {"create", "--bind", "@photos", "--hub", hubURL_});
  ASSERT_EQ(created.code, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.out, m, std::regex("room ([0-9a-f]+)  volume photos  hub (.*)\n")))
      << created.out;
  const std::string room = m[1];
  EXPECT_EQ(m[2], hubURL_);
  EXPECT_NE(Config("A").find("[[multiplayer.bindings]]"), std::string::npos);
  EXPECT_NE(Config("A").find("hub = \"" + hubURL_ + "\""), std::string::npos);
  EXPECT_NE(Config("A").find(dir_ / "xdg/zar/identity"), std::string::npos);

  std::string escaped = std::regex_replace(hubURL_, std::regex("/"), "%2F");
  const Out invite = Run("A", {"invite", "create", "--bind", "@photos", "--ttl", " 7 "});
  ASSERT_EQ(invite.code, 0) << invite.err;
  EXPECT_TRUE(std::regex_match(invite.out, std::regex("zar://join/" + escaped + "/invite/[0-9a-f]{32}\n")))
      << invite.out;
  const std::string link = invite.out.substr(0, invite.out.size() - 1);

  const Out joined = Run("B", {link, "--bind", "@photos"});
  EXPECT_EQ(joined.code, 2);  // a link is no command word
  const Out join = Run("B", {"join", link, "--bind", "@photos"});
  ASSERT_EQ(join.code, 0) << join.err;
  EXPECT_EQ(join.out, "joined room " + room + "  volume photos  hub " + hubURL_ + "\n");

  // Joining by room id needs an identity folder and leaves the hub setting alone.
  const Out noid = Run("C", {"join", "--hub", hubURL_, "--room", room, "--bind", "@photos"});
  EXPECT_EQ(noid.code, 1);
  EXPECT_EQ(noid.err, "zar: multiplayer: identity folder is not set; run: zar multiplayer identity DIR\n");
  EXPECT_EQ(Config("C").find("hub ="), std::string::npos);

  // Two positional words beside --hub and --room: the room is joined, the words ignored.
  const Out byRoom = Run("B", {"join", "--hub", hubURL_, "w1", "w2", "--room", room, "--bind", "@photos", "--json"});
  ASSERT_EQ(byRoom.code, 0) << byRoom.err;
  EXPECT_TRUE(std::regex_search(byRoom.out, std::regex(R"(^\{\n  "VolumeID": "photos",\n  "Subpath": "",\n  "HostPath": ".*",\n  "Hub": ".*",\n  "RoomID": ")" + room + R"(",\n  "Cursor": 0\n\}\n$)")))
      << byRoom.out;

  // invite accept: the link names the hub, the answer is the binding.
  const Out second = Run("A", {"invite", "create", "--bind", "@photos", "--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  const size_t at = second.out.find("zar://");
  ASSERT_NE(at, std::string::npos) << second.out;
  const std::string link2 = second.out.substr(at, second.out.find('"', at) - at);
  const Out accepted = Run("B", {"invite", "accept", link2, "--bind", "@photos"});
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "joined room " + room + "  volume photos  hub " + hubURL_ + "\n");
  EXPECT_EQ(Run("B", {"invite", "accept", "--bind", "@photos"}).err,
            "zar: usage: zar multiplayer invite accept INVITE --bind @VOLUME [--hub URL] [--json]\n");

  const Out bkey = Run("B", {"person-key"});
  ASSERT_EQ(bkey.code, 0);
  const std::string key = bkey.out.substr(7, 64);
  const Out access = Run("A", {"access", "--person", key, "--role", "reader"});
  EXPECT_EQ(access.code, 0) << access.err;
  EXPECT_EQ(access.out, "access changed to reader\n");

  const Out other = Run("A", {"invite", "revoke", "zar://join/http:%2F%2F127.0.0.1:1/invite/" + std::string(32, 'b')});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "zar: multiplayer: invitation hub \"http://127.0.0.1:1\" does not match binding hub \"" +
                           hubURL_ + "\"\n");
  const Out revoked = Run("A", {"invite", "revoke", link.substr(link.size() - 32), "--json"});
  EXPECT_EQ(revoked.code, 2);  // a bare token first is a folder word
  const Out revokedJson = Run("A", {"invite", "revoke", "--json", link.substr(link.size() - 32)});
  EXPECT_EQ(revokedJson.code, 0) << revokedJson.err;
  EXPECT_EQ(revokedJson.out, "{\n  \"revoked\": true\n}\n");

  const Out paused = Run("A", {"pause", "--json"});
  EXPECT_EQ(paused.code, 0) << paused.err;
  EXPECT_EQ(paused.out, "{\n  \"state\": \"pause\"\n}\n");
  EXPECT_EQ(Run("A", {"resume"}).out, "resume: local files kept\n");

  // B holds two rows now: revoke acts on the first, pause asks which.
  EXPECT_EQ(Run("B", {"pause"}).err, "zar: select a shared folder with --bind\n");
  const Out member = Run("A", {"revoke", "--person", key});
  EXPECT_EQ(member.code, 0) << member.err;
  EXPECT_EQ(member.out, "member revoked\n");

  const Out closed = Run("A", {"close"});
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_EQ(closed.out, "close: local files kept\n");
  EXPECT_NE(Config("A").find("closed = true"), std::string::npos);
  const Out left = Run("A", {"leave", "--json"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.out, "{\n  \"left\": true\n}\n");
  EXPECT_EQ(Config("A").find("[[multiplayer.bindings]]"), std::string::npos);
}

}  // namespace
}  // namespace zar::e2e

namespace zar::e2e {
namespace {

// Two projects each running `zar multiplayer watch` on one room: A's watch starts before
// A has any binding and picks up the room once it is created.
TEST_F(MultiplayerCLI, WatchKeepsTwoFoldersInStep) {
  StartHub();
  Project("A", true);
  Project("B", true);
  const Out unbound = Run("A", {"status"});
  EXPECT_EQ(unbound.code, 0) << unbound.err;
  EXPECT_EQ(unbound.out, "Folder       " + dir_ / "A" + "\nIdentity     " + dir_ / "idA" + "\nState        unbound\n");
  const Out unboundJSON = Run("A", {"status", "--json"});
  EXPECT_NE(unboundJSON.out.find("\"bindings\": null"), std::string::npos) << unboundJSON.out;

  platform::Child a = StartWatch(dir_, "A", 0);
  const Out created = Run("A", {"create", "--bind", "@photos", "--hub", hubURL_});
  ASSERT_EQ(created.code, 0) << created.err;
  const Out invite = Run("A", {"invite", "create", "--bind", "@photos"});
  ASSERT_EQ(invite.code, 0) << invite.err;
  const Out join = Run("B", {"join", invite.out.substr(0, invite.out.size() - 1), "--bind", "@photos"});
  ASSERT_EQ(join.code, 0) << join.err;
  platform::Child b = StartWatch(dir_, "B", 0);

  dir_.Write("A-photos/docs/a.md", "# from A\n");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/docs/a.md") == "# from A\n"; }))
      << ReadFile(dir_ / "watch-B-0.err");
  dir_.Write("B-photos/b.txt", "from B");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "A-photos/b.txt") == "from B"; }))
      << ReadFile(dir_ / "watch-A-0.err");
  // Both cursors reach revision 2 (one revision each way, none sent back).
  ASSERT_TRUE(Eventually([&] { return Config("A").find("cursor = 2") != std::string::npos; })) << Config("A");
  ASSERT_TRUE(Eventually([&] { return Config("B").find("cursor = 2") != std::string::npos; })) << Config("B");

  EXPECT_EQ(StopWatch(a, SIGINT), 0) << ReadFile(dir_ / "watch-A-0.err");
  EXPECT_EQ(StopWatch(b, SIGTERM), 0) << ReadFile(dir_ / "watch-B-0.err");

  const Out status = Run("A", {"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nBind         @photos\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nRevision     2\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("\nSync "), std::string::npos) << status.out;

  EXPECT_EQ(Run("A", {"pull", "--volume", "photos"}).out, "cursor 2\n");
  EXPECT_EQ(Run("A", {"pull", "--volume", "photos", "--json"}).out, "{\n  \"cursor\": 2\n}\n");
  dir_.Write("A-photos/docs/c.txt", "pushed");
  const Out pushed = Run("A", {"push", "--volume", "photos", "--path", "\\docs\\c.txt"});
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "revision 3\n");
  const Out at = Run("A", {"push", "--volume", "@photos", "--path", "docs/c.txt"});
  EXPECT_EQ(at.code, 1);
  EXPECT_EQ(at.err, "zar: multiplayer: no binding for volume \"@photos\"\n");
  EXPECT_EQ(Run("B", {"pull", "--volume", "photos"}).out, "cursor 3\n");
  EXPECT_EQ(ReadFile(dir_ / "B-photos/docs/c.txt"), "pushed");
}

// B has a link esc -> a folder outside; A makes an ordinary folder esc/ with a file,
// then another file: B writes nothing through the link, passes the operation over,
// says so in status, and still receives what comes after.
TEST_F(MultiplayerCLI, AMemberSLinkDoesNotStallItsSync) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  ASSERT_TRUE(base::MkdirAll(dir_ / "outside"));
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "B-photos/esc").c_str()), 0);
  platform::Child a = StartWatch(dir_, "A", 2);
  platform::Child b = StartWatch(dir_, "B", 2);
  dir_.Write("A-photos/esc/pwn.txt", "pwn");
  ASSERT_TRUE(Eventually([&] { return Config("A").find("cursor = 1") != std::string::npos; })) << Config("A");
  dir_.Write("A-photos/after.txt", "after");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/after.txt") == "after"; }))
      << ReadFile(dir_ / "watch-B-2.err");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
  const Out status = Run("B", {"status"});
  EXPECT_NE(status.out.find("\nError        revision 1: \"esc/pwn.txt\" not applied: "), std::string::npos)
      << status.out;
  EXPECT_EQ(StopWatch(a, SIGINT), 0);
  EXPECT_EQ(StopWatch(b, SIGINT), 0);
  EXPECT_NE(ReadFile(dir_ / "B/.zevarizov/log/zar.log").find("multiplayer.inbound.skipped"), std::string::npos);
}

// The one-shot pull says which operation it passed over before its cursor line.
TEST_F(MultiplayerCLI, OneShotPullNamesWhatItPassedOver) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  ASSERT_TRUE(base::MkdirAll(dir_ / "outside"));
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "B-photos/esc").c_str()), 0);
  dir_.Write("A-photos/esc/pwn.txt", "pwn");
  ASSERT_EQ(Run("A", {"push", "--volume", "photos", "--path", "esc/pwn.txt"}).out, "revision 1\n");
  dir_.Write("A-photos/after.txt", "after");
  ASSERT_EQ(Run("A", {"push", "--volume", "photos", "--path", "after.txt"}).out, "revision 2\n");
  const Out pulled = Run("B", {"pull", "--volume", "photos"});
  EXPECT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "cursor 2\n");
  // The pull opens the project's engine, whose first start in a project tells of the
  // included plugins it installs on the lines before.
  const std::string skipped = "zar: revision 1: \"esc/pwn.txt\" not applied: ";
  EXPECT_TRUE(pulled.err.starts_with(skipped) || pulled.err.find("\n" + skipped) != std::string::npos) << pulled.err;
  EXPECT_EQ(ReadFile(dir_ / "B-photos/after.txt"), "after");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
}

// Two, then three watching members edit one file at the same moment: once all have
// settled, each losing version exists at most once in every folder, no copy is a copy of
// a copy, and the folders hold the same files.
TEST_F(MultiplayerCLI, SimultaneousEditsLeaveOneCopyOfEachLosingVersion) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  Project("C", true);
  const Out invite = Run("A", {"invite", "create", "--bind", "@photos"});
  ASSERT_EQ(invite.code, 0) << invite.err;
  ASSERT_EQ(Run("C", {"join", invite.out.substr(0, invite.out.size() - 1), "--bind", "@photos"}).code, 0);

  auto tree = [&](const std::string& p) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / (p + "-photos"))) {
      if (e.is_regular_file()) out[e.path().filename().string()] = ReadFile(e.path().string());
    }
    return out;
  };
  // At the hub's revision with nothing queued; -1 while not.
  auto cursor = [&](const std::string& p) -> int64_t {
    auto v = json::Parse(Run(p, {"status", "--json"}).out);
    if (!v || !v->Get("bindings") || v->Get("bindings")->Size() != 1) return -1;
    const json::Value& b0 = (*v->Get("bindings"))[0];
    if (b0.Get("outboundPending") || !b0.Get("cursor") || !b0.Get("hubRevision")) return -1;
    const int64_t c = b0.Get("cursor")->AsInt64().value_or(-1);
    return c == b0.Get("hubRevision")->AsInt64().value_or(-2) ? c : -1;
  };
  int n = 0;
  for (const std::vector<std::string>& members :
       {std::vector<std::string>{"A", "B"}, std::vector<std::string>{"A", "B", "C"}}) {
    SCOPED_TRACE(members.size());
    const std::string file = "same" + std::to_string(++n) + ".txt";
    std::vector<platform::Child> watches;
    for (const std::string& p : members) watches.push_back(StartWatch(dir_, p, 2 + n));
    dir_.Write("A-photos/" + file, "base\n");
    for (const std::string& p : members) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / (p + "-photos/" + file)) == "base\n"; })) << p;
    }
    for (const std::string& p : members) dir_.Write(p + "-photos/" + file, p + " edit\n");
    auto settled = [&] {
      const int64_t c = cursor(members[0]);
      if (c < 0) return false;
      for (const std::string& p : members) {
        if (cursor(p) != c || tree(p) != tree(members[0])) return false;
      }
      return true;
    };
    ASSERT_TRUE(Eventually(settled));
    std::set<std::string> versions;
    for (const auto& [name, content] : tree("A")) {
      if (!name.starts_with("same" + std::to_string(n) + " (conflict ")) continue;
      EXPECT_EQ(name.find(" (conflict "), name.rfind(" (conflict ")) << "a copy of a copy: " << name;
      EXPECT_NE(content, ReadFile(dir_ / ("A-photos/" + file))) << name;
      EXPECT_TRUE(versions.insert(content).second) << "a second copy of " << content;
    }
    EXPECT_LE(versions.size(), members.size() - 1);
    for (platform::Child& w : watches) EXPECT_EQ(StopWatch(w, SIGINT), 0);
  }
}

// B's watch killed (SIGKILL) while it downloads a 20 MiB file, then started again: the
// file arrives whole, nothing half-written is left, and B sends nothing back.
TEST_F(MultiplayerCLI, WatchKilledWhileDownloadingFinishesTheFile) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  platform::Child a = StartWatch(dir_, "A", 0);
  platform::Child b = StartWatch(dir_, "B", 0);

  std::string big(20 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  dir_.Write("A-photos/big.bin", big);
  ASSERT_TRUE(Eventually([&] { return Config("A").find("cursor = 1") != std::string::npos; })) << Config("A");
  // Killed at the first sight of the download (or at once, should it already be done).
  auto names = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "B-photos", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& n : names()) {
      if (n.find(".zar-mp-tmp-") != std::string::npos || n == "big.bin") return true;
    }
    return false;
  }));
  (void)b.Kill(SIGKILL);
  (void)b.Wait();
  // No half file under the real name, whatever moment the kill met.
  const std::string early = ReadFile(dir_ / "B-photos/big.bin");
  EXPECT_TRUE(early.empty() || early == big) << early.size();

  b = StartWatch(dir_, "B", 1);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/big.bin") == big; }))
      << base::JoinStrings(names(), " ") << "\n" << ReadFile(dir_ / "watch-B-1.err") << Config("B");
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& n : names()) {
      if (n.find(".zar-mp-tmp-") != std::string::npos) return false;
    }
    return true;
  })) << base::JoinStrings(names(), " ");
  EXPECT_EQ(names(), std::vector<std::string>{"big.bin"});
  ASSERT_TRUE(Eventually([&] { return Config("B").find("cursor = 1") != std::string::npos; })) << Config("B");
  EXPECT_EQ(StopWatch(b, SIGINT), 0) << ReadFile(dir_ / "watch-B-1.err");
  EXPECT_EQ(StopWatch(a, SIGINT), 0) << ReadFile(dir_ / "watch-A-0.err");
  // B sent nothing: the room is still at A's one revision.
  const Out status = Run("A", {"status"});
  EXPECT_NE(status.out.find("\nRevision     1\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("\nHub revision 2"), std::string::npos) << status.out;
}

// Both sides edit one file while B is paused: after resume both hold the same file and
// one conflict copy named after B's person key (the hub's rebase of B's stale change).
TEST_F(MultiplayerCLI, PausedEditsConflictOnResume) {
  StartHub();
  Project("A", true);
  Project("B", true);
  dir_.Write("A-photos/a.md", "base\n");
  ASSERT_EQ(Run("A", {"create", "--bind", "@photos", "--hub", hubURL_}).code, 0);
  ASSERT_EQ(Run("A", {"push", "--volume", "photos", "--path", "a.md"}).out, "revision 1\n");
  const Out invite = Run("A", {"invite", "create", "--bind", "@photos"});
  ASSERT_EQ(Run("B", {"join", invite.out.substr(0, invite.out.size() - 1), "--bind", "@photos"}).code, 0);
  ASSERT_EQ(Run("B", {"pull", "--volume", "photos"}).out, "cursor 1\n");
  ASSERT_EQ(ReadFile(dir_ / "B-photos/a.md"), "base\n");
  const Out bkey = Run("B", {"person-key"});
  ASSERT_EQ(bkey.code, 0);
  const std::string key = bkey.out.substr(std::string("person ").size(), 8);

  ASSERT_EQ(Run("B", {"pause"}).code, 0);
  platform::Child a = StartWatch(dir_, "A", 1);
  platform::Child b = StartWatch(dir_, "B", 1);
  dir_.Write("B-photos/a.md", "from B\n");
  dir_.Write("A-photos/a.md", "from A\n");
  ASSERT_TRUE(Eventually([&] { return Config("A").find("cursor = 2") != std::string::npos; })) << Config("A");
  // B's edit waits in its queue while paused.
  ASSERT_TRUE(Eventually([&] { return Run("B", {"status"}).out.find("Outbound     1") != std::string::npos; }));
  ASSERT_EQ(Run("B", {"resume"}).code, 0);
  const std::regex copy("a \\(conflict " + key + " [0-9]{4}-[0-9]{2}-[0-9]{2}\\)\\.md");
  // Every copy counts, whoever named it: a second copy of the losing version is a fault.
  auto copies = [&](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / folder)) {
      const std::string name = e.path().filename().string();
      if (name.find(" (conflict ") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  auto one = [&](const std::string& folder) {
    const std::vector<std::string> names = copies(folder);
    return names.size() == 1 && std::regex_match(names[0], copy);
  };
  ASSERT_TRUE(Eventually([&] { return one("A-photos") && one("B-photos"); }))
      << ::testing::PrintToString(copies("A-photos")) << ::testing::PrintToString(copies("B-photos"))
      << ReadFile(dir_ / "watch-B-1.err");
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir_ / "A-photos/a.md") == ReadFile(dir_ / "B-photos/a.md"); }));
  EXPECT_TRUE(one("A-photos") && one("B-photos"));
  EXPECT_EQ(StopWatch(a, SIGINT), 0);
  EXPECT_EQ(StopWatch(b, SIGINT), 0);
}

// The one-shot pull leaves the index as it left the folder: search finds the file
// without a scan.
TEST_F(MultiplayerCLI, OneShotPullIndexesWhatItWrote) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  ASSERT_EQ(Zar("B", {"scan"}).code, 0);
  dir_.Write("A-photos/notes/found.md", "# Found\nquokkazebra\n");
  ASSERT_EQ(Run("A", {"push", "--volume", "photos", "--path", "notes/found.md"}).out, "revision 1\n");
  const Out pulled = Run("B", {"pull", "--volume", "photos"});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "cursor 1\n");
  const Out found = Zar("B", {"search", "quokkazebra"});
  EXPECT_NE(found.out.find("found.md"), std::string::npos) << found.out << found.err;
}

// Under the workspace server a pulled file is indexed at once: search finds it.
TEST_F(MultiplayerCLI, ServePullsIntoTheIndex) {
  ASSERT_NO_FATAL_FAILURE(SharedRoom());
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const Out up = Zar("B", {"serve", "-d", "--port", std::to_string(port)});
  ASSERT_EQ(up.code, 0) << up.err;
  dir_.Write("A-photos/notes/found.md", "# Found\nquokkazebra\n");
  const Out pushed = Run("A", {"push", "--volume", "photos", "--path", "notes/found.md"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/notes/found.md") == "# Found\nquokkazebra\n"; }));
  Out found;
  EXPECT_TRUE(Eventually([&] {
    found = Zar("B", {"search", "quokkazebra"});
    return found.out.find("found.md") != std::string::npos;
  })) << found.out << found.err;
  EXPECT_EQ(Zar("B", {"serve", "stop"}).code, 0);
}

// A hub that cannot be reached at all fails push with the unreachable text.
TEST_F(MultiplayerCLI, PushWithTheHubUnreachable) {
  StartHub();
  Project("A", true);
  ASSERT_EQ(Run("A", {"create", "--bind", "@photos", "--hub", hubURL_}).code, 0);
  ASSERT_TRUE(hub_.Terminate(10s));
  hub_ = platform::Child();
  dir_.Write("A-photos/a.txt", "x");
  const Out pushed = Run("A", {"push", "--volume", "photos", "--path", "a.txt"});
  EXPECT_EQ(pushed.code, 1);
  EXPECT_NE(pushed.err.find("hub unreachable"), std::string::npos) << pushed.err;
}

}  // namespace
}  // namespace zar::e2e
