#include "server/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "fake_engine.h"
#include "server/server.h"
#include "users/users.h"

namespace zar::server {
namespace {

using testing::FakeEngine;
using testing::Req;

const std::string kKey(32, 'k');
constexpr int64_t kNow = 1'800'000'000;

std::string b64(std::string_view s) { return base::Base64RawUrlEncode(s); }

TEST(Session, SignedValueRoundTrips) {
  auto v = signSession(kKey, 1, "ana", kNow + 10, "0123456789abcdef");
  ASSERT_TRUE(v);
  auto parts = base::Split(*v, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "v1");
  EXPECT_EQ(base::Base64RawUrlDecode(parts[1]).value_or(""),
            R"({"v":1,"n":"ana","e":1800000010,"f":"0123456789abcdef"})");
  EXPECT_EQ(parts[2].size(), 43u);
  auto p = parseSession(kKey, *v, kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->N, "ana");
  EXPECT_EQ(p->F, "0123456789abcdef");
  EXPECT_EQ(p->E, kNow + 10);
}

TEST(Session, RefusesEveryMalformedOrForeignValue) {
  auto sign = [](std::string_view json) { return "v1." + b64(json) + "." + b64(base::HmacSha256(kKey, json)); };
  std::string good = sign(R"({"v":1,"n":"ana","e":1800000010,"f":"fp"})");
  ASSERT_TRUE(parseSession(kKey, good, kNow));
  std::string body = base::Split(good, ".")[1], tag = base::Split(good, ".")[2];
  const std::string bad[] = {
      "v1." + body,                                             // two parts
      good + ".x",                                              // four parts
      "v2." + body + "." + tag,                                 // other version tag
      "v1." + body + "=." + tag,                                // padding
      "v1." + body + "." + tag + "=",                           // padding on the tag
      "v1." + body + "." + tag.substr(1),                       // truncated tag
      sign(R"({"v":2,"n":"ana","e":1800000010,"f":"fp"})"),    // payload version
      sign(R"({"v":1,"n":"","e":1800000010,"f":"fp"})"),       // empty name
      sign(R"({"v":1,"n":"ana","e":1800000010,"f":""})"),      // empty fingerprint
      sign(R"({"v":1,"n":"ana","e":1800000000,"f":"fp"})"),    // expires this very second
      sign(R"({"v":"1","n":"ana","e":1800000010,"f":"fp"})"),  // wrong type
      sign("not json"),
      "",
  };
  for (const std::string& v : bad) EXPECT_FALSE(parseSession(kKey, v, kNow)) << v;
  EXPECT_FALSE(parseSession(std::string(32, 'x'), good, kNow));  // another project's key
}

TEST(Session, CookieValueIsTheFirstValidOne) {
  net::Request r = Req("GET", "/");
  r.Headers.Add("Cookie", "a=1; zar_session=\"first\"; zar_session=second");
  r.Headers.Add("Cookie", "zar_session=third");
  EXPECT_EQ(sessionCookieValue(r), "first");
  net::Request r2 = Req("GET", "/");
  r2.Headers.Add("Cookie", "zar_sessionx=1; zar_session=bad\\value");
  r2.Headers.Add("Cookie", "zar_session=v1.a.b");
  EXPECT_EQ(sessionCookieValue(r2), "v1.a.b");
  EXPECT_EQ(sessionCookieValue(Req("GET", "/")), "");

  net::Recorder w;
  setSessionCookie(w, kKey, "ana", "fp");
  clearSessionCookie(w);
  w.WriteHeader(204);
  auto cookies = w.SentHeaders().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(cookies[0], "zar_session=v1.")) << cookies[0];
  EXPECT_TRUE(base::HasSuffix(cookies[0], "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict")) << cookies[0];
  EXPECT_EQ(cookies[1], "zar_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(Session, LimiterAllowsFiveAttemptsPerMinutePerHost) {
  auto now = loginLimiter::Clock::time_point{} + std::chrono::hours(1);
  loginLimiter lim([&] { return now; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(lim.allow("10.0.0.1")) << i;
    now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(lim.allow("10.0.0.1"));
  EXPECT_TRUE(lim.allow("10.0.0.2"));
  now += std::chrono::seconds(55);  // the first attempt is now exactly 60 s old
  EXPECT_TRUE(lim.allow("10.0.0.1"));
  EXPECT_FALSE(lim.allow("10.0.0.1"));  // refused attempts are not recorded, but this window is full again
  // Many distinct hosts do not keep the stale ones forever.
  now += std::chrono::minutes(5);
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(lim.allow("h" + std::to_string(i)));
}

// A project with sign-in on: the administrator "admin" with password "pw1".
struct SignedIn : ::testing::Test {
  std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> s;

  void SetUp() override {
    ASSERT_TRUE(users::WriteAdmin(eng->Root(), "pw1"));
    auto made = Server::New(eng);
    ASSERT_TRUE(made) << made.error().Message();
    s = std::move(*made);
    ASSERT_TRUE(s->auth());
  }

  net::Recorder login(std::string_view body, std::string_view remote = "127.0.0.1:50000") {
    net::Request r = Req("POST", "/api/v1/login", std::string(body));
    r.RemoteAddr = std::string(remote);
    net::Recorder w;
    s->handleLogin(w, r);
    return w;
  }
  // The cookie pair of a reply's first Set-Cookie ("zar_session=...").
  static std::string cookieOf(const net::Recorder& w) {
    std::string c = w.SentHeaders().Get("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  int guarded(const std::string& cookie, std::string_view cap = "read") {
    net::Request r = Req("GET", "/api/v1/project");
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    net::Recorder w;
    s->protect(std::string(cap), [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); })(w, r);
    return w.Code();
  }
};

TEST_F(SignedIn, LoginIssuesACookieTheGuardsAccept) {
  net::Recorder w = login(R"({"name":"admin","password":"pw1","extra":1})");
  ASSERT_EQ(w.Code(), 204);
  EXPECT_EQ(w.Body(), "");
  std::string cookie = cookieOf(w);
  EXPECT_EQ(guarded(cookie), 200);
  EXPECT_EQ(guarded(""), 401);
  EXPECT_EQ(guarded("zar_session=v1.forged.value"), 401);

  // Every guarded reply renews the cookie.
  net::Request r = Req("GET", "/api/v1/project");
  r.Headers.Set("Cookie", cookie);
  net::Recorder g;
  s->protect("read", [](net::ResponseWriter& w, net::Request& r) {
    auto id = identityFrom(r);
    (void)w.Write(id ? id->Name : "none");
  })(g, r);
  EXPECT_EQ(g.Body(), "admin");
  EXPECT_EQ(g.SentHeaders().Values("Set-Cookie").size(), 1u);

  // A new password ends the old sessions; a new key ends all of them.
  auto f = users::Load(eng->Root());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->SetPassword("admin", "pw2"));
  ASSERT_TRUE(users::Save(eng->Root(), *f));
  EXPECT_EQ(guarded(cookie), 401);
  std::string fresh = cookieOf(login(R"({"name":"admin","password":"pw2"})"));
  EXPECT_EQ(guarded(fresh), 200);
  ASSERT_TRUE(base::WriteFileAtomic(users::KeyPath(eng->Root()), std::string(32, 'z'), 0600));
  auto restarted = Server::New(eng);
  ASSERT_TRUE(restarted);
  s = std::move(*restarted);
  EXPECT_EQ(guarded(fresh), 401);

  auto events = eng->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "info login user=admin addr=127.0.0.1");
}

// The accounts are read once and again only when the file changes: bytes replaced
// in place under the same modification time are not seen, a new time (or a save)
// is seen at the next request.
TEST_F(SignedIn, AccountsAreReadAgainWhenTheFileChanges) {
  std::string cookie = cookieOf(login(R"({"name":"admin","password":"pw1"})"));
  ASSERT_EQ(guarded(cookie), 200);
  const std::string path = users::Path(eng->Root());
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string junk(static_cast<size_t>(before.st_size), ' ');
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }
  timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  EXPECT_EQ(guarded(cookie), 200);  // the file as read before
  timespec later[2] = {before.st_atim, before.st_mtim};
  later[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(guarded(cookie), 401);  // blank: no accounts
}

// users.json as a link: a change of its target, which its folder never sees, still
// shows at the next request.
TEST_F(SignedIn, AccountsBehindALinkAreReadAgainWhenTheTargetChanges) {
  std::string cookie = cookieOf(login(R"({"name":"admin","password":"pw1"})"));
  ASSERT_EQ(guarded(cookie), 200);
  const std::string path = users::Path(eng->Root());
  const std::string target = base::Join(eng->Root(), "accounts-elsewhere.json");
  ASSERT_EQ(::rename(path.c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(guarded(cookie), 200);
  EXPECT_EQ(guarded(cookie), 200);
  {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{broken", 7), 7);
    ::close(fd);
  }
  EXPECT_EQ(guarded(cookie), 401);  // unreadable: sign-in stays on, with no account to match
}

TEST_F(SignedIn, LoginRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      {"", 400, "invalid json\n"},
      {"{\"name\":", 400, "invalid json\n"},
      {R"({"name":"admin","password":"nope"})", 401, "unauthorized: sign in\n"},
      {R"({"name":"nobody","password":"pw1"})", 401, "unauthorized: sign in\n"},
  };
  for (const Case& c : cases) {
    net::Recorder w = login(c.body, "192.0.2.7:1");
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.text) << c.body;
    EXPECT_TRUE(w.SentHeaders().Values("Set-Cookie").empty());
  }
  EXPECT_EQ(eng->Events().back(), "warn login user=nobody addr=192.0.2.7 ok=false");
  // Four attempts so far from that host: one more is allowed, the sixth is refused even when right.
  EXPECT_EQ(login(R"({"name":"admin","password":"pw1"})", "192.0.2.7:2").Code(), 204);
  net::Recorder w = login(R"({"name":"admin","password":"pw1"})", "192.0.2.7:3");
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(w.Body(), "too many login attempts\n");
  EXPECT_EQ(login(R"({"name":"admin","password":"pw1"})", "192.0.2.8:1").Code(), 204);

  net::Request foreign = Req("POST", "/api/v1/login", R"({"name":"admin","password":"pw1"})");
  foreign.Headers.Set("Origin", "http://evil.example");
  net::Recorder f;
  s->handleLogin(f, foreign);
  EXPECT_EQ(f.Code(), 403);
  EXPECT_EQ(f.Body(), "invalid origin\n");
}

TEST_F(SignedIn, LogoutClearsTheCookie) {
  std::string cookie = cookieOf(login(R"({"name":"admin","password":"pw1"})"));
  for (const std::string& c : {cookie, std::string()}) {
    net::Request r = Req("POST", "/api/v1/logout");
    if (!c.empty()) r.Headers.Set("Cookie", c);
    net::Recorder w;
    s->handleLogout(w, r);
    EXPECT_EQ(w.Code(), 204);
    EXPECT_EQ(w.SentHeaders().Get("Set-Cookie"), "zar_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  auto events = eng->Events();
  EXPECT_EQ(events[events.size() - 2], "info logout user=admin");
  EXPECT_EQ(events.back(), "info logout user=-");
}

TEST(SignedOut, LoginIsDisabledAndGuardsUseTheOpenIdentity) {
  auto eng = std::make_shared<FakeEngine>();
  auto made = Server::New(eng);
  ASSERT_TRUE(made) << made.error().Message();
  Server& s = **made;
  EXPECT_FALSE(s.auth());
  EXPECT_FALSE(base::Exists(users::KeyPath(eng->Root())));  // no key is made while sign-in is off
  net::Request r = Req("POST", "/api/v1/login", R"({"name":"admin","password":"x"})");
  net::Recorder w;
  s.handleLogin(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "authentication is disabled\n");
  EXPECT_FALSE(identityFrom(Req("GET", "/")));

  // A broken account file never opens the project.
  ASSERT_TRUE(base::WriteFileAtomic(users::Path(eng->Root()), "{broken", 0600));
  EXPECT_FALSE(Server::New(eng));
}

}  // namespace
}  // namespace zar::server
