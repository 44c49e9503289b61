// The /api/v1/multiplayer/ routes of real `zar serve` runs: two projects sharing the
// path volume "photos" through a real `zar hub serve`, the guards in front of the
// routes, the status codes of the refusals and what they leave behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/tempdir.h"
#include "base/json.h"
#include "base/strings.h"
#include "hub_client.h"
#include "net/url.h"
#include "platform/process.h"
#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zar::testing::ReadFile;
using zar::testing::TempDir;
using zar::testing::WriteFile;

// Every write route, each with its method.
const std::vector<std::pair<std::string, std::string>> kWriteRoutes = {
    {"PUT", "/api/v1/multiplayer/identity"},      {"PUT", "/api/v1/multiplayer/display-name"},
    {"POST", "/api/v1/multiplayer/create"},       {"POST", "/api/v1/multiplayer/join"},
    {"POST", "/api/v1/multiplayer/invite"},       {"DELETE", "/api/v1/multiplayer/invite/abc"},
    {"DELETE", "/api/v1/multiplayer/member"},     {"PUT", "/api/v1/multiplayer/member"},
    {"POST", "/api/v1/multiplayer/close"},        {"POST", "/api/v1/multiplayer/pause"},
    {"POST", "/api/v1/multiplayer/leave"}};

// Polls until ready() or about 60 s have passed.
bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

std::string Member(const std::string& json, const std::string& key) {
  auto v = json::Parse(json);
  if (!v || !v->Get(key)) return "<none>";
  const json::Value* m = v->Get(key);
  if (m->IsString()) return m->AsString();
  return "<other>";
}

// The text member key of the first binding of a status answer; "<none>" when absent.
std::string BindingMember(const std::string& status, const std::string& key) {
  auto v = json::Parse(status);
  if (!v || !v->Get("bindings")) return "<none>";
  const json::Value* m = (*v->Get("bindings"))[0].Get(key);
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : "<other>";
}

// A server's event stream, read as the browser reads it, kept whole.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(Connect(port)) {
    if (fd_ >= 0) SendAll(fd_, RequestText(port, "GET", "/api/v1/events", {{"Accept", "text/event-stream"}}, ""));
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until a "livedoc" event holding every one of parts arrives, or about 60 s
  // have passed; the event's data, or "".
  std::string WaitForLiveDoc(const std::vector<std::string>& parts) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (size_t at = 0; (at = text_.find("event: livedoc\n", at)) != std::string::npos; ++at) {
        const size_t end = text_.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string ev = text_.substr(at, end - at);
        bool all = true;
        for (const std::string& p : parts) all = all && ev.find(p) != std::string::npos;
        if (all) return ev;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      text_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string text_;
};

// One served project: <dir>/<name> with the path volume photos at <dir>/<name>-photos.
struct Project {
  std::string name;
  std::string root;
  int port = 0;
  std::map<std::string, std::string> cookies;  // account name -> cookie
};

class MultiplayerAPI : public ::testing::Test {
 protected:
  TempDir dir_{"zar-mp-api-"};
  const std::string hubAddr_ = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<hubclient::RunningHub> hub_;
  std::vector<std::string> served_;  // the roots to stop
  int runs_ = 0;

  void SetUp() override {
    if (!fs::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    StartHub();
  }
  void TearDown() override {
    for (const std::string& root : served_) Zar(Project{"", root}, {"serve", "stop"});
  }
  void StartHub() {
    hub_ = std::make_unique<hubclient::RunningHub>(dir_, dir_ / "hub-data", hubAddr_);
    ASSERT_TRUE(hub_->ok);
  }
  std::string HubURL() const { return "http://" + hubAddr_; }

  // zar args in the project's folder, with the user folders inside the test's folder.
  Ran Zar(const Project& p, std::vector<std::string> args, const std::string& stdin_path = "") {
    std::vector<std::string> argv = {kServedZar};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string err = dir_ / ("err-" + std::to_string(runs_++));
    platform::SpawnOptions opts{argv,
                                {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + dir_ / "xdg",
                                 "XDG_CACHE_HOME=" + dir_ / "cache", "HOME=" + dir_ / "home"},
                                p.root,
                                stdin_path.empty() ? platform::Stdio::Null() : platform::Stdio::File(stdin_path),
                                platform::Stdio::Null(),
                                platform::Stdio::File(err)};
    Ran r;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return r;
    auto st = child->Wait();
    r.code = st && st->exited ? st->code : -1;
    r.err = ReadFile(err);
    return r;
  }

  // A project with the volume photos; with identity, its identity folder <dir>/id<name>;
  // with accounts, sign-in on and the accounts reader (read) and writer (read, write).
  Project Make(const std::string& name, bool identity, bool accounts) {
    Project p{name, dir_ / name};
    fs::create_directories(p.root);
    fs::create_directories(dir_ / (name + "-photos"));
    EXPECT_EQ(Zar(p, {"init"}).code, 0);
    std::string cfg = ReadFile(p.root + "/.zevarizov/config.toml");
    cfg += "\n[[volumes]]\nid = \"photos\"\npath = \"" + dir_ / (name + "-photos") + "\"\n";
    if (identity) cfg += "\n[multiplayer]\nidentity_folder = \"" + dir_ / ("id" + name) + "\"\n";
    WriteFile(p.root + "/.zevarizov/config.toml", cfg);
    if (accounts) {
      WriteFile(dir_ / "pw.txt", "s3cret\n");
      EXPECT_EQ(Zar(p, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
      EXPECT_EQ(Zar(p, {"user", "add", "reader", "--allow", "read", "--password-stdin"}, dir_ / "pw.txt").code, 0);
      EXPECT_EQ(Zar(p, {"user", "add", "writer", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
                0);
    }
    return p;
  }
  void Serve(Project& p, bool read_only = false) {
    ASSERT_EQ(Zar(p, {"scan"}).code, 0);
    p.port = FreePort();
    ASSERT_GT(p.port, 0);
    std::vector<std::string> args = {"serve", "-d", "--port", std::to_string(p.port)};
    if (read_only) args.push_back("--read-only");
    Ran up = Zar(p, args);
    ASSERT_EQ(up.code, 0) << up.err;
    served_.push_back(p.root);
    // Without accounts sign-in is off and the login answers no cookie.
    for (const char* account : {"reader", "writer"}) {
      Reply r = Http(p.port, "POST", "/api/v1/login", {},
                     std::string("{\"name\":\"") + account + "\",\"password\":\"s3cret\"}");
      const std::string cookie = r.Header("set-cookie");
      if (!cookie.empty()) p.cookies[account] = cookie.substr(0, cookie.find(';'));
    }
  }
  // A request as account ("" for none).
  Reply Call(const Project& p, const std::string& method, const std::string& target, const std::string& body,
             const std::string& account = "") {
    Headers h;
    if (!account.empty()) h.push_back({"Cookie", p.cookies.at(account)});
    return Http(p.port, method, target, h, body);
  }
  std::string Config(const Project& p) const { return ReadFile(p.root + "/.zevarizov/config.toml"); }
  std::string Log(const Project& p) const { return ReadFile(p.root + "/.zevarizov/log/zar.log"); }
  // Waits for the project log's write event of path with status.
  bool Logged(const Project& p, const std::string& method, const std::string& path, int status) {
    const std::string want = "method=" + method + " path=" + path;
    const std::string code = "status=" + std::to_string(status);
    return Eventually([&] {
      for (const std::string& line : base::Split(Log(p), "\n")) {
        if (line.find(" write ") != std::string::npos && line.find(want + " ") != std::string::npos &&
            line.find(code) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
  // Waits until the status answer holds text; the last answer.
  std::string StatusWith(const Project& p, const std::string& text, const std::string& account = "") {
    std::string last;
    Eventually([&] {
      Reply r = Call(p, "GET", "/api/v1/multiplayer/status", "", account);
      last = r.body;
      return r.status == 200 && r.body.find(text) != std::string::npos;
    });
    return last;
  }
};

// A and B served, sharing photos through one room, and the note trip.note of A synced to
// B. Both syncs are connected.
class LiveNotesAPI : public MultiplayerAPI {
 protected:
  Project a_ = Make("A", true, false);
  Project b_ = Make("B", true, false);

  void SetUp() override {
    MultiplayerAPI::SetUp();
    if (IsSkipped()) return;
    WriteFile(dir_ / "A-photos/trip.note", R"({"title":"Trip","body":"Hello world"})");
    WriteFile(dir_ / "A-photos/plain.txt", "text\n");
    WriteFile(a_.root + "/home.note", R"({"title":"Home","body":"here"})");
    Serve(a_);
    Serve(b_);
    Reply created = Call(a_, "POST", "/api/v1/multiplayer/create",
                         R"({"hub":")" + HubURL() + R"(","bind":"@photos","name":"Trip"})");
    ASSERT_EQ(created.status, 200) << created.body;
    Reply invite = Call(a_, "POST", "/api/v1/multiplayer/invite", R"({"volumeId":"photos"})");
    ASSERT_EQ(invite.status, 200) << invite.body;
    Reply joined = Call(b_, "POST", "/api/v1/multiplayer/join",
                        R"({"bind":"@photos","invite":")" + Member(invite.body, "invite") + R"("})");
    ASSERT_EQ(joined.status, 200) << joined.body;
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/trip.note").find("Hello world") != std::string::npos; }));
    StatusWith(a_, "\"connection\":\"connected\"");
    StatusWith(b_, "\"connection\":\"connected\"");
  }
  Reply Live(const Project& p, const std::string& method, const std::string& word, const std::string& path,
             const std::string& body = "") {
    return Call(p, method, "/api/v1/multiplayer/live/notes/" + word + "/" + path, body);
  }
  // Joins path on p, waiting out the moments after a reconnection when no manager runs.
  Reply JoinLive(const Project& p, const std::string& path) {
    Reply r;
    Eventually([&] {
      r = Live(p, "POST", "join", path);
      return r.status != 503;
    });
    return r;
  }
};

TEST_F(LiveNotesAPI, EditsTravelBetweenTwoServers) {
  EventStream events_b(b_.port);
  Reply joined = JoinLive(a_, "@photos/trip.note");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.body, R"({"volumeId":"photos","roomPath":"trip.note","projectPath":"@photos/trip.note"})"
                         "\n");
  ASSERT_EQ(JoinLive(b_, "@photos/trip.note").status, 200);
  // Joining again is no change.
  EXPECT_EQ(Live(b_, "POST", "join", "@photos/trip.note").status, 200);

  Reply edit = Live(a_, "POST", "splice", "@photos/trip.note", R"({"index":3,"del":0,"insert":"x"})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(edit.body, R"({"path":"@photos/trip.note","title":"Trip","body":"Helxlo world"})"
                       "\n");
  EXPECT_NE(events_b.WaitForLiveDoc({"\"type\":\"sync\"", "Helxlo world"}), "");
  Reply exported = Live(b_, "GET", "export", "@photos/trip.note");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, R"({"body":"Helxlo world","path":"@photos/trip.note"})"
                           "\n");

  // Edits at two places at once: both end with each insertion once.
  std::thread other([&] { Live(b_, "POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"B"})"); });
  Live(a_, "POST", "splice", "@photos/trip.note", R"({"index":12,"del":0,"insert":"A"})");
  other.join();
  std::string body_a, body_b;
  ASSERT_TRUE(Eventually([&] {
    body_a = Member(Live(a_, "GET", "export", "@photos/trip.note").body, "body");
    body_b = Member(Live(b_, "GET", "export", "@photos/trip.note").body, "body");
    return body_a == body_b && body_a.size() == std::string("BHelxlo worldA").size();
  })) << body_a << " | " << body_b;
  // A's index counts the body A holds when its splice runs: B's "B" may already be in
  // it, and then the 12th place is before the last letter.
  EXPECT_TRUE(body_a == "BHelxlo worldA" || body_a == "BHelxlo worlAd") << body_a;
  const std::string merged = body_a;

  EXPECT_EQ(Live(a_, "POST", "cursor", "@photos/trip.note", R"({"anchor":2,"head":5})").status, 204);
  EXPECT_NE(events_b.WaitForLiveDoc({"\"type\":\"cursor\"", "\"anchor\":2", "\"head\":5"}), "");
  EXPECT_EQ(Live(a_, "POST", "selection", "@photos/trip.note", R"({"anchor":1,"head":4})").status, 204);
  EXPECT_NE(events_b.WaitForLiveDoc({"\"type\":\"selection\"", "\"anchor\":1", "\"head\":4"}), "");

  // A commit writes the live body to the file, which reaches B through the room.
  Reply commit = Call(a_, "POST", "/api/v1/crdt/notes/commit/@photos/trip.note", "");
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_NE(ReadFile(dir_ / "A-photos/trip.note").find(merged), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "B-photos/trip.note").find(merged) != std::string::npos; }));
  EXPECT_EQ(Member(Live(b_, "GET", "export", "@photos/trip.note").body, "body"), merged);

  EXPECT_EQ(Live(b_, "POST", "leave", "@photos/trip.note").status, 204);
  EXPECT_EQ(Live(b_, "POST", "leave", "@photos/trip.note").status, 204);
}

TEST_F(LiveNotesAPI, AKilledServerRejoinsWithTheWholeBody) {
  ASSERT_EQ(JoinLive(a_, "@photos/trip.note").status, 200);
  ASSERT_EQ(JoinLive(b_, "@photos/trip.note").status, 200);
  std::string expected = "Hello world";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Live(a_, "POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"a"})").status, 200);
    expected = "a" + expected;
    Live(b_, "POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"b"})");
  }
  // B dies without a word, in the middle of the exchange.
  const std::string pid(base::TrimSpace(ReadFile(b_.root + "/.zevarizov/serve.pid")));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Live(a_, "POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"A"})").status, 200);
  }
  const std::string a_body = Member(Live(a_, "GET", "export", "@photos/trip.note").body, "body");
  // What A typed is all there, once.
  EXPECT_EQ(std::count(a_body.begin(), a_body.end(), 'A'), 3) << a_body;
  EXPECT_EQ(std::count(a_body.begin(), a_body.end(), 'a'), 3) << a_body;
  EXPECT_NE(a_body.find("Hello world"), std::string::npos) << a_body;

  fs::remove(b_.root + "/.zevarizov/serve.pid");
  Serve(b_);
  StatusWith(b_, "\"connection\":\"connected\"");
  ASSERT_EQ(JoinLive(b_, "@photos/trip.note").status, 200);
  std::string b_body;
  EXPECT_TRUE(Eventually([&] {
    b_body = Member(Live(b_, "GET", "export", "@photos/trip.note").body, "body");
    return b_body == a_body;
  })) << b_body << " | " << a_body;
}

TEST_F(LiveNotesAPI, RefusalsAnswerTheirStatus) {
  struct Case {
    std::string method, word, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", "join", "@photos/plain.txt", "", 400, "multiplayer: live editing requires a .note path\n"},
      {"POST", "join", "home.note", "", 400, "multiplayer: path is not in a multiplayer binding\n"},
      {"POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"x"})", 400,
       "multiplayer: join live session before editing\n"},
      {"POST", "cursor", "@photos/trip.note", R"({"anchor":1,"head":1})", 400,
       "multiplayer: join live session before cursor\n"},
      {"POST", "selection", "@photos/trip.note", R"({"anchor":1,"head":1})", 400,
       "multiplayer: join live session before selection\n"},
      {"GET", "export", "@photos/trip.note", "", 500, "multiplayer: note is not in a live session\n"},
  };
  for (const Case& c : cases) {
    Reply got;
    // A manager is made once the socket is up; until then the answer is 503.
    Eventually([&] {
      got = Live(a_, c.method, c.word, c.path, c.body);
      return got.status != 503;
    });
    EXPECT_EQ(got.status, c.status) << c.word << " " << c.path << ": " << got.body;
    EXPECT_EQ(got.body, c.text) << c.word << " " << c.path;
  }
  Reply empty = Live(a_, "POST", "splice", "@photos/trip.note");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body, "");
  EXPECT_EQ(ReadFile(dir_ / "A-photos/trip.note"), R"({"title":"Trip","body":"Hello world"})");

  // Paused, the binding has no socket and so no live session.
  ASSERT_EQ(Call(a_, "POST", "/api/v1/multiplayer/pause", R"({"volumeId":"photos","paused":true})").status, 204);
  Reply no_session;
  ASSERT_TRUE(Eventually([&] {
    no_session = Live(a_, "POST", "join", "@photos/trip.note");
    return no_session.status == 503;
  })) << no_session.body;
  EXPECT_EQ(no_session.body, "multiplayer: no live session for volume \"photos\"; sync loop must be connected\n");
  Reply splice = Live(a_, "POST", "splice", "@photos/trip.note", R"({"index":0,"del":0,"insert":"x"})");
  EXPECT_EQ(splice.status, 503);
  EXPECT_EQ(splice.body, "multiplayer: no live session for volume \"photos\"\n");
}

TEST_F(MultiplayerAPI, CreateInviteJoinAndAdministerARoom) {
  Project a = Make("A", false, true);
  Project b = Make("B", true, false);
  Serve(a);
  Serve(b);
  ASSERT_EQ(a.cookies.size(), 2u);

  Reply id = Call(a, "PUT", "/api/v1/multiplayer/identity", "{\"path\":\" " + dir_ / "idA" + " \"}", "writer");
  ASSERT_EQ(id.status, 200) << id.body;
  EXPECT_EQ(id.body, "{\"identityFolder\":\"" + dir_ / "idA" + "\"}\n");
  Reply name = Call(a, "PUT", "/api/v1/multiplayer/display-name", R"({"displayName":"  Ann "})", "writer");
  ASSERT_EQ(name.status, 200) << name.body;
  EXPECT_EQ(name.body, "{\"displayName\":\"Ann\"}\n");

  Reply created = Call(a, "POST", "/api/v1/multiplayer/create",
                       R"({"hub":")" + HubURL() + R"(","bind":"@photos","name":"Trip"})", "writer");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string room = Member(created.body, "RoomID");
  ASSERT_FALSE(room.empty());
  EXPECT_EQ(created.body, "{\"VolumeID\":\"photos\",\"Subpath\":\"\",\"HostPath\":\"" + dir_ / "A-photos" +
                              "\",\"Hub\":\"" + HubURL() + "\",\"RoomID\":\"" + room + "\",\"Cursor\":0}\n");
  EXPECT_NE(Config(a).find("room_id = \"" + room + "\""), std::string::npos) << Config(a);

  const std::string status = StatusWith(a, "\"connection\":\"connected\"", "reader");
  EXPECT_EQ(BindingMember(status, "role"), "owner") << status;
  EXPECT_NE(status.find("\"displayName\":\"Ann\""), std::string::npos) << status;

  Reply invite = Call(a, "POST", "/api/v1/multiplayer/invite", R"({"volumeId":"photos"})", "writer");
  ASSERT_EQ(invite.status, 200) << invite.body;
  const std::string link = Member(invite.body, "invite");
  ASSERT_TRUE(link.starts_with("zar://join/")) << invite.body;
  const std::string token = link.substr(link.rfind('/') + 1);
  // The token admits its bearer: a reader sees the invitation without it.
  const std::string for_writer = StatusWith(a, "\"invites\":", "writer");
  EXPECT_NE(for_writer.find(token), std::string::npos) << for_writer;
  EXPECT_NE(for_writer.find("\"role\":\"editor\""), std::string::npos) << for_writer;
  const std::string for_reader = StatusWith(a, "\"invites\":", "reader");
  EXPECT_EQ(for_reader.find(token), std::string::npos) << for_reader;
  EXPECT_EQ(for_reader.find("\"token\""), std::string::npos) << for_reader;
  auto parsed = json::Parse(for_reader);
  ASSERT_TRUE(parsed);
  const json::Value& shown = (*(*parsed->Get("bindings"))[0].Get("invites"))[0];
  EXPECT_EQ(shown.Get("role")->AsString(), "editor") << for_reader;
  EXPECT_GT(shown.Get("expiresAt")->AsDouble(), 0) << for_reader;

  // The invitation wins over the room.
  Reply joined = Call(b, "POST", "/api/v1/multiplayer/join",
                      R"({"hub":"","bind":"@photos","room":"no-such-room","invite":" )" + link + R"( "})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(Member(joined.body, "RoomID"), room);
  EXPECT_EQ(Member(joined.body, "Hub"), HubURL());
  EXPECT_EQ(BindingMember(StatusWith(b, "\"connection\":\"connected\""), "role"), "editor");

  // A's view of the members names B's person.
  std::string b_person;
  ASSERT_TRUE(Eventually([&] {
    auto v = json::Parse(Call(a, "GET", "/api/v1/multiplayer/status", "", "writer").body);
    const json::Value* members = v && v->Get("bindings") ? (*v->Get("bindings"))[0].Get("members") : nullptr;
    if (!members) return false;
    for (const json::Value& m : members->Elements()) {
      if (m.Get("role")->AsString() == "editor") b_person = m.Get("personKey")->AsString();
    }
    return !b_person.empty();
  }));
  const std::string member = R"({"volumeId":"photos","personKey":")" + b_person + "\"";
  Reply role = Call(a, "PUT", "/api/v1/multiplayer/member", member + R"(,"role":"reader"})", "writer");
  EXPECT_EQ(role.status, 204) << role.body;
  EXPECT_EQ(role.body, "");
  EXPECT_NE(StatusWith(b, "\"role\":\"reader\"").find(room), std::string::npos);
  Reply revoked = Call(a, "DELETE", "/api/v1/multiplayer/member", member + "}", "writer");
  EXPECT_EQ(revoked.status, 204) << revoked.body;

  // An invitation withdrawn by its escaped link; a token the hub does not know.
  Reply second = Call(a, "POST", "/api/v1/multiplayer/invite", R"({"volumeId":"photos","role":" reader "})", "writer");
  ASSERT_EQ(second.status, 200) << second.body;
  Reply withdrawn = Call(a, "DELETE", "/api/v1/multiplayer/invite/" + net::PathSegmentEscape(Member(second.body, "invite")),
                         R"({"volumeId":"photos"})", "writer");
  EXPECT_EQ(withdrawn.status, 204) << withdrawn.body;
  Reply unknown = Call(a, "DELETE", "/api/v1/multiplayer/invite/nope", R"({"volumeId":"photos"})", "writer");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "multiplayer: hub error: invitation not found\n");

  // Pause, resume, close and leave, each seen in config.toml.
  const std::string photos = R"({"volumeId":"photos")";
  Reply paused = Call(a, "POST", "/api/v1/multiplayer/pause", photos + R"(,"paused":true})", "writer");
  EXPECT_EQ(paused.status, 204) << paused.body;
  EXPECT_NE(Config(a).find("paused = true"), std::string::npos) << Config(a);
  EXPECT_EQ(Call(a, "POST", "/api/v1/multiplayer/pause", photos + "}", "writer").status, 204);
  EXPECT_EQ(Config(a).find("paused = true"), std::string::npos) << Config(a);
  Reply closed = Call(a, "POST", "/api/v1/multiplayer/close", photos + "}", "writer");
  EXPECT_EQ(closed.status, 204) << closed.body;
  EXPECT_NE(Config(a).find("closed = true"), std::string::npos) << Config(a);
  Reply left = Call(a, "POST", "/api/v1/multiplayer/leave", photos + "}", "writer");
  EXPECT_EQ(left.status, 204) << left.body;
  EXPECT_EQ(left.body, "");
  EXPECT_EQ(Config(a).find("[[multiplayer.bindings]]"), std::string::npos) << Config(a);

  for (const auto& [method, path, code] : std::vector<std::tuple<std::string, std::string, int>>{
           {"POST", "/api/v1/multiplayer/create", 200},
           {"PUT", "/api/v1/multiplayer/member", 204},
           {"DELETE", "/api/v1/multiplayer/invite/nope", 500},
           {"POST", "/api/v1/multiplayer/leave", 204}}) {
    EXPECT_TRUE(Logged(a, method, path, code)) << method << " " << path << "\n" << Log(a);
  }
}

TEST_F(MultiplayerAPI, RefusalsAnswerTheirStatusAndLeaveTheConfigurationAlone) {
  Project a = Make("A", true, true);
  Serve(a);
  ASSERT_EQ(a.cookies.size(), 2u);
  const std::string before = Config(a);

  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the whole answer; "multiplayer:" only checks the beginning
  };
  std::vector<Case> cases;
  for (const auto& [method, target] : kWriteRoutes) {
    cases.push_back({method, target, "", 400, "invalid json\n"});
  }
  const std::string hub = HubURL();
  cases.insert(cases.end(), {
      {"POST", "/api/v1/multiplayer/create", "1e400", 400, "request body must be a JSON object\n"},
      {"POST", "/api/v1/multiplayer/create", " null", 400, "request body must be a JSON object\n"},
      {"POST", "/api/v1/multiplayer/create", "[]", 400, "request body must be a JSON object\n"},
      {"POST", "/api/v1/multiplayer/create", "\xff\xfe", 400, "request body is not valid UTF-8\n"},
      {"POST", "/api/v1/multiplayer/create", "{\"hub\":\"\xff\",\"bind\":\"@photos\"}", 400,
       "request body is not valid UTF-8\n"},
      {"DELETE", "/api/v1/multiplayer/invite/%20", R"({"volumeId":"photos"})", 400,
       "invitation token is required\n"},
      {"POST", "/api/v1/multiplayer/create", R"({"hub":")" + hub + R"(","bind":"","name":"x"})", 500,
       "multiplayer: --bind is required\n"},
      {"POST", "/api/v1/multiplayer/create", R"({"hub":")" + hub + R"(","bind":"@home","name":"x"})", 400,
       "multiplayer: the home volume (@home) cannot be a room; bind a member volume root instead\n"},
      {"POST", "/api/v1/multiplayer/create", R"({"hub":")" + hub + R"(","bind":"@nope","name":"x"})", 400,
       "multiplayer: unknown volume \"@nope\"\n"},
      {"POST", "/api/v1/multiplayer/create", R"({"hub":"","bind":"@photos","name":"x"})", 500,
       "multiplayer: --hub URL is required\n"},
      {"POST", "/api/v1/multiplayer/create", R"({"hub":"127.0.0.1:9","bind":"@photos","name":"x"})", 500,
       "multiplayer:"},
      {"POST", "/api/v1/multiplayer/join", R"({"hub":"http://example.com","bind":"@photos","room":"r"})", 500,
       "multiplayer:"},
      {"PUT", "/api/v1/multiplayer/identity", R"({"path":"relative/id"})", 400,
       "multiplayer: identity folder \"relative/id\" must be an absolute path\n"},
      {"POST", "/api/v1/multiplayer/leave", "{}", 404, "multiplayer: no active multiplayer binding\n"},
      {"POST", "/api/v1/multiplayer/leave", R"({"volumeId":"x"})", 404, "multiplayer: no binding for volume \"x\"\n"},
      {"POST", "/api/v1/multiplayer/pause", R"({"volumeId":"photos","paused":true})", 404,
       "multiplayer: no binding for volume \"photos\"\n"},
      {"POST", "/api/v1/multiplayer/close", R"({"volumeId":"photos"})", 404,
       "multiplayer: no binding for volume \"photos\"\n"},
  });
  for (const Case& c : cases) {
    Reply got = Call(a, c.method, c.target, c.body, "writer");
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << got.body;
    if (c.text == "multiplayer:") {
      EXPECT_TRUE(got.body.starts_with("multiplayer: ")) << c.target << " " << c.body << ": " << got.body;
    } else {
      EXPECT_EQ(got.body, c.text) << c.method << " " << c.target << " " << c.body;
    }
  }
  // The reader is refused before the engine is reached, and may still read.
  Reply refused = Call(a, "POST", "/api/v1/multiplayer/pause", R"({"volumeId":"photos","paused":true})", "reader");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden: missing capability write\n");
  Reply status = Call(a, "GET", "/api/v1/multiplayer/status", "", "reader");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"bindings\":null"), std::string::npos) << status.body;
  EXPECT_EQ(Call(a, "GET", "/api/v1/multiplayer/status", "").status, 401);

  EXPECT_EQ(Config(a), before);
  EXPECT_TRUE(Logged(a, "POST", "/api/v1/multiplayer/pause", 404)) << Log(a);
  EXPECT_TRUE(Logged(a, "POST", "/api/v1/multiplayer/create", 500)) << Log(a);
  EXPECT_TRUE(Logged(a, "DELETE", "/api/v1/multiplayer/invite/abc", 400)) << Log(a);
}

TEST_F(MultiplayerAPI, AReadOnlyServerRefusesEveryChangeAndStillReports) {
  Project a = Make("A", true, false);
  Serve(a, true);
  const std::string before = Config(a);
  for (const auto& [method, target] : kWriteRoutes) {
    Reply got = Call(a, method, target, R"({"hub":")" + HubURL() + R"(","bind":"@photos","volumeId":"photos"})");
    EXPECT_EQ(got.status, 403) << method << " " << target;
    EXPECT_EQ(got.body, "server is read-only\n") << method << " " << target;
  }
  for (const std::string word : {"join", "leave", "splice", "cursor", "selection"}) {
    Reply got = Call(a, "POST", "/api/v1/multiplayer/live/notes/" + word + "/@photos/a.note", "{}");
    EXPECT_EQ(got.status, 403) << word;
    EXPECT_EQ(got.body, "server is read-only\n") << word;
  }
  // Reading a live body is no change: the engine answers (here, no binding).
  Reply exported = Call(a, "GET", "/api/v1/multiplayer/live/notes/export/@photos/a.note", "");
  EXPECT_EQ(exported.status, 400) << exported.body;
  EXPECT_EQ(exported.body, "multiplayer: path is not in a multiplayer binding\n");
  Reply status = Call(a, "GET", "/api/v1/multiplayer/status", "");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Member(status.body, "identityFolder"), dir_ / "idA");
  EXPECT_EQ(Config(a), before);
}

TEST_F(MultiplayerAPI, CloseRefusesWhileChangesHaveNotReachedTheHub) {
  Project a = Make("A", true, false);
  Serve(a);
  Reply created =
      Call(a, "POST", "/api/v1/multiplayer/create", R"({"hub":")" + HubURL() + R"(","bind":"@photos","name":"T"})");
  ASSERT_EQ(created.status, 200) << created.body;
  StatusWith(a, "\"connection\":\"connected\"");
  const std::string close = R"({"volumeId":"photos"})";

  // With the hub gone, an edit waits in the outbound queue.
  hub_->Kill(SIGKILL);
  WriteFile(dir_ / "A-photos/queued.txt", "queued\n");
  const std::string queue = a.root + "/.zevarizov/multiplayer/outbound/photos.json";
  ASSERT_TRUE(Eventually([&] { return ReadFile(queue).find("queued.txt") != std::string::npos; }));
  Reply waiting = Call(a, "POST", "/api/v1/multiplayer/close", close);
  EXPECT_EQ(waiting.status, 409) << waiting.body;
  EXPECT_EQ(waiting.body,
            "multiplayer: 1 local change batches have not reached the hub; reconnect and wait for sync before "
            "stopping sharing\n");
  EXPECT_EQ(Config(a).find("closed = true"), std::string::npos);

  // Back online the queue drains. A binding marked closed by hand stops its sync, so a
  // new file stays unsent: closing then is refused by the file check.
  StartHub();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(queue); })) << ReadFile(queue);
  // The drained batch comes back as a revision whose cursor the server then writes into
  // config.toml, over a hand edit made in between: the edit is made again until it holds.
  ASSERT_TRUE(Eventually([&] {
    std::string cfg = Config(a);
    if (cfg.find("closed = true") == std::string::npos) {
      const size_t row = cfg.find("room_id = ");
      if (row == std::string::npos) return false;
      cfg.insert(cfg.find('\n', row) + 1, "closed = true\n");
      WriteFile(a.root + "/.zevarizov/config.toml", cfg);
    }
    Reply r = Call(a, "GET", "/api/v1/multiplayer/status", "");
    return BindingMember(r.body, "state") == "closed" && BindingMember(r.body, "connection") == "<none>";
  }));
  WriteFile(dir_ / "A-photos/unsent.txt", "unsent\n");
  // Until the drained batch's cursor is in config.toml the check counts queued.txt too;
  // it is asked again until the cursor has caught up.
  const std::string one = "multiplayer: 1 local file changes have not reached the hub; resume sharing and wait for sync\n";
  Reply unsent;
  ASSERT_TRUE(Eventually([&] {
    unsent = Call(a, "POST", "/api/v1/multiplayer/close", close);
    return unsent.body == one;
  })) << unsent.body;
  EXPECT_EQ(unsent.status, 500) << unsent.body;
  EXPECT_TRUE(Logged(a, "POST", "/api/v1/multiplayer/close", 409)) << Log(a);
}

}  // namespace
}  // namespace zar::e2e
