#include <gtest/gtest.h>

#include "fake_engine.h"
#include "server/bind.h"
#include "server/origin.h"
#include "server/server.h"
#include "server/session.h"
#include "server/status_writer.h"

namespace zar::server {
namespace {

using testing::FakeEngine;
using testing::Req;

constexpr std::string_view kAdminCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' blob:; frame-src 'self' blob:; media-src 'self' blob:; frame-ancestors "
    "'none'";

std::unique_ptr<Server> makeServer(std::shared_ptr<FakeEngine> eng, bool auth = false, bool read_only = false) {
  Server::Options o;
  o.Engine = std::move(eng);
  o.Auth = auth;
  o.Key = std::string(32, 'k');
  o.ReadOnly = read_only;
  return std::make_unique<Server>(std::move(o));
}

net::Handler ok() {
  return [](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); };
}

net::Recorder serve(const net::Handler& h, net::Request r) {
  net::Recorder w;
  h(w, r);
  return w;
}

TEST(SecurityHeaders, PolicyAndFrameHeaderFollowThePathFamily) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  net::Handler h = s->securityHeaders(ok());
  const std::string digest(64, 'a');
  struct Case {
    std::string path;
    std::string_view csp;  // "" for none
    std::string_view frame;
  } cases[] = {
      {"/runtime/players/dosbox-x/index.html", kRuntimeCSP, ""},
      {"/runtime/plugins/" + digest + "/main.js", kRuntimeCSP, ""},
      {"/runtime/plugins/" + digest.substr(1) + "/main.js", "", "SAMEORIGIN"},  // 63 digits: other runtime file
      {"/runtime/players/9bad/x", "", "SAMEORIGIN"},
      {"/runtime/plugin-bootstrap/v1/frame.html", "", "SAMEORIGIN"},
      {"/runtime/anything", "", "SAMEORIGIN"},
      {"/api/v1/site", kSiteCSP, "SAMEORIGIN"},
      {"/api/v1/site/a/b.html", kSiteCSP, "SAMEORIGIN"},
      {"/api/v1/live/x", kSiteCSP, "SAMEORIGIN"},
      {"/api/v1/sites", kAdminCSP, "DENY"},
      {"/", kAdminCSP, "DENY"},
      {"/api/v1/project", kAdminCSP, "DENY"},
  };
  for (const Case& c : cases) {
    net::Recorder w = serve(h, Req("GET", c.path));
    const net::Header& got = w.SentHeaders();
    EXPECT_EQ(got.Get("Content-Security-Policy"), c.csp) << c.path;
    EXPECT_EQ(got.Get("X-Frame-Options"), c.frame) << c.path;
    EXPECT_EQ(got.Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(got.Get("Referrer-Policy"), "no-referrer") << c.path;
    EXPECT_EQ(got.Get("Cache-Control"), "no-store") << c.path;
  }
  // A handler may replace the caching rule.
  net::Handler cached = s->securityHeaders([](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Cache-Control", "private, no-cache");
    w.WriteHeader(200);
  });
  EXPECT_EQ(serve(cached, Req("GET", "/x")).SentHeaders().Get("Cache-Control"), "private, no-cache");
}

TEST(SecurityHeaders, AdminPolicyTakesMapSyncAndEditingOrigins) {
  auto eng = std::make_shared<FakeEngine>();
  config::Config cfg = config::Defaults();
  cfg.Maps.Mode = "hosted";
  cfg.Editing.Services["office"] = config::EditingService{.Enabled = true, .PublicOrigin = "HTTPS://Office.Example:9443/x"};
  cfg.Editing.Services["off"] = config::EditingService{.Enabled = false, .PublicOrigin = "https://off.example"};
  eng->SetConfig(cfg);
  eng->packs = {"https://tiles.example/a.pmtiles", "https://tiles.example/b.pmtiles", "https://cdn.example/c"};
  eng->remotes = {"https://Peer.Example/base/path", "", "https://Peer.Example/other", "ftp://x.example"};
  auto s = makeServer(eng);
  EXPECT_EQ(s->syncCSPOrigins(), std::vector<std::string>{"https://Peer.Example"});
  EXPECT_EQ(s->adminCSP(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
            "https://tiles.example https://cdn.example https://Peer.Example; connect-src 'self' "
            "https://tiles.example https://cdn.example https://Peer.Example; font-src 'self' blob:; frame-src 'self' "
            "blob: https://office.example:9443; media-src 'self' blob:; frame-ancestors 'none'");
  // The policy is kept for the same configuration, but hosted packs on disk and the
  // sync remotes are asked for every answer, and a new configuration is read at once.
  eng->packs.push_back("https://more.example/d");
  EXPECT_NE(s->adminCSP().find("connect-src 'self' https://tiles.example https://cdn.example https://more.example "),
            std::string::npos);
  config::Config packs = config::Defaults();
  packs.Maps.Mode = "packs";
  eng->SetConfig(packs);
  eng->remotes.clear();
  EXPECT_EQ(s->adminCSP(), kAdminCSP);
  EXPECT_EQ(s->adminCSP(), kAdminCSP);
  eng->remotes = {"https://new.example/x"};
  EXPECT_NE(s->adminCSP().find("connect-src 'self' https://new.example;"), std::string::npos);
  config::Config editing = packs;
  editing.Editing.Services["office"] = config::EditingService{.Enabled = true, .PublicOrigin = "https://o.example"};
  eng->SetConfig(editing);
  EXPECT_NE(s->adminCSP().find("frame-src 'self' blob: https://o.example;"), std::string::npos);
  eng->remotes_fail = true;
  eng->packs.clear();
  eng->SetConfig(config::Defaults());
  EXPECT_EQ(s->adminCSP(), kAdminCSP);
}

TEST(SecurityHeaders, OnlyBareOriginsEnterAPolicy) {
  for (const char* good : {"https://a.example", "http://127.0.0.1:7310", "https://A.example"}) {
    EXPECT_TRUE(validCSPOrigin(good)) << good;
  }
  for (const char* bad : {"", "https://a.example/", "https://a.example/p", "HTTPS://a.example", "ftp://a.example",
                          "https://u@a.example", "https://a.example;", "https://a.example 'unsafe-inline'",
                          "a.example"}) {
    EXPECT_FALSE(validCSPOrigin(bad)) << bad;
  }
  EXPECT_EQ(adminCSPWithFrames({"https://m.example", "bad origin"}, {"https://f.example", "https://f.example/x"}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
            "https://m.example; connect-src 'self' https://m.example; font-src 'self' blob:; frame-src 'self' blob: "
            "https://f.example; media-src 'self' blob:; frame-ancestors 'none'");
}

TEST(Origin, MustBeThisServersOwn) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:7310", true},
      {"http://127.0.0.1:7310", "127.0.0.1:7310", true},
      {"http://localhost:7310", "127.0.0.1:7310", false},
      {"http://127.0.0.1:7310/", "127.0.0.1:7310", false},
      {"http://127.0.0.1", "127.0.0.1:7310", false},
      {"https://127.0.0.1:7310", "127.0.0.1:7310", false},
      {"http://evil.example", "127.0.0.1:7310", false},
  };
  for (const Case& c : cases) {
    net::Request r = Req("GET", "/api/v1/x");
    r.Host = c.host;
    if (*c.origin) r.Headers.Set("Origin", c.origin);
    EXPECT_EQ(s->validOrigin(r), c.ok) << c.origin << " " << c.host;
  }
  config::Config cfg = config::Defaults();
  cfg.Server.PublicOrigin = " https://zar.example/app ";
  eng->SetConfig(cfg);
  net::Request r = Req("GET", "/api/v1/x");
  r.Headers.Set("Origin", "https://zar.example");
  EXPECT_TRUE(s->validOrigin(r));
  r.Headers.Set("Origin", "http://127.0.0.1:7310");
  EXPECT_FALSE(s->validOrigin(r));
  cfg.Server.PublicOrigin = "::not a url";
  eng->SetConfig(cfg);
  EXPECT_TRUE(s->validOrigin(r));  // an unusable public origin falls back to the host rule
}

TEST(Host, LoopbackTest) {
  for (const char* yes : {"localhost", "localhost:7310", "127.0.0.1", "127.0.0.1:7310", "127.9.8.7", "::1", "[::1]",
                          "[::1]:7310", "::ffff:127.0.0.1", "[::ffff:127.1.2.3]:80"}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "LOCALHOST", "localhost.", "0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "evil.example:7310",
                         "127.0.0.1.evil.example", "127.000.0.1", "[fe80::1]:80", "::2"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
  EXPECT_EQ(clientHost("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(clientHost("[::1]:5000"), "::1");
  EXPECT_EQ(clientHost("pipe"), "pipe");
}

TEST(Host, RebindingIsRefusedWhileBoundToLoopback) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  net::Handler h = s->chain(ok());
  auto code = [&](const char* host) {
    net::Request r = Req("GET", "/healthz");
    r.Host = host;
    return serve(h, std::move(r)).Code();
  };
  EXPECT_EQ(code("127.0.0.1:7310"), 200);
  EXPECT_EQ(code("localhost:7310"), 200);
  EXPECT_EQ(code("[::1]:7310"), 200);
  EXPECT_EQ(code("evil.example:7310"), 421);
  EXPECT_EQ(code("zar.example"), 421);
  EXPECT_EQ(code(""), 421);
  net::Request r = Req("GET", "/healthz");
  r.Host = "evil.example:7310";
  net::Recorder w = serve(h, std::move(r));
  EXPECT_EQ(w.Body(), "invalid host\n");
  EXPECT_EQ(w.SentHeaders().Get("X-Frame-Options"), "DENY");  // refusals carry the security headers

  // A proxy's public name is this server's too.
  config::Config cfg = config::Defaults();
  cfg.Server.PublicOrigin = "https://zar.example";
  eng->SetConfig(cfg);
  EXPECT_EQ(code("zar.example"), 200);
  EXPECT_EQ(code("zar.example:8443"), 421);

  s->setLoopbackOnly(false);
  EXPECT_EQ(code("evil.example:7310"), 200);
}

TEST(BodyLimits, ByMethodAndPath) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  constexpr int64_t MiB = kMiB;
  struct Case {
    const char* method;
    const char* path;
    const char* wopi_override;
    int64_t limit;
  } cases[] = {
      {"POST", "/api/v1/binary/begin", "", 256 * MiB},
      {"PUT", "/api/v1/binary/x/part", "", 256 * MiB},
      {"GET", "/api/v1/binary/x", "", MiB},
      {"POST", "/wopi/files/1/contents", "", 256 * MiB},
      {"POST", "/wopi/files/1", " put_relative ", 256 * MiB},
      {"POST", "/wopi/files/1", "LOCK", MiB},
      {"POST", "/api/v1/plugins/stages", "", 64 * MiB},
      {"POST", "/api/v1/plugins/stages/x", "", MiB},
      {"POST", "/api/v1/extensions/stages", "", 32 * MiB},
      {"PUT", "/api/v1/content/labs/run.D64IRA", "", 32 * MiB},
      {"PUT", "/api/v1/content/notes/a.md", "", 2 * MiB},
      {"POST", "/api/v1/content/notes/a.md", "", MiB},
      {"POST", "/api/v1/raster/a.png", "", 32 * MiB},
      {"PUT", "/api/v1/audio/a.wav", "", 32 * MiB},
      {"PUT", "/sync/dumb/v1/l1", "", 32 * MiB},
      {"GET", "/sync/dumb/v1/l1", "", MiB},
      {"DELETE", "/api/v1/anything", "", MiB},
      // Chosen from the path as sent, before routing, not from the row that serves it:
      // a path below a limited prefix that its row does not take (or that another row
      // takes: the WOPI file "contents") and an unclean path the multiplexer redirects
      // get the limit of what they start (or end) with.
      {"PUT", "/sync/dumb/v1/a/b", "", 32 * MiB},
      {"POST", "/wopi/files/a/b/contents", "", 256 * MiB},
      {"POST", "/wopi/files/contents", "", 256 * MiB},
      {"POST", "/wopi/files/a/b", "PUT_RELATIVE", 256 * MiB},
      {"PUT", "/api/v1/content//notes/a.md", "", 2 * MiB},
      {"PUT", "/api/v1/content/../binary/a.bin", "", 2 * MiB},
      {"PUT", "/x/../api/v1/content/a.md", "", MiB},
  };
  for (const Case& c : cases) {
    net::Request r = Req(c.method, c.path);
    if (*c.wopi_override) r.Headers.Set("X-WOPI-Override", c.wopi_override);
    EXPECT_EQ(s->requestBodyLimit(r), c.limit) << c.method << " " << c.path;
  }
  net::Request up = Req("POST", "/api/v1/binary/begin");
  for (auto [max, want] : std::initializer_list<std::pair<int64_t, int64_t>>{
           {0, 256 * MiB}, {-1, 256 * MiB}, {1024 * MiB + 1, 256 * MiB}, {1024 * MiB, 1024 * MiB}, {5, 5}}) {
    config::Config cfg = config::Defaults();
    cfg.BinaryTransactions.MaxBytes = max;
    eng->SetConfig(cfg);
    EXPECT_EQ(s->requestBodyLimit(up), want) << max;
  }
}

TEST(Guards, ProtectWithSignInOff) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  std::optional<identity> seen;
  net::Handler h = s->protect("write", [&](net::ResponseWriter& w, net::Request& r) {
    seen = identityFrom(r);
    w.WriteHeader(204);
  });
  EXPECT_EQ(serve(h, Req("POST", "/api/v1/x")).Code(), 204);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Name, "");
  EXPECT_EQ(seen->Caps.size(), 8u);

  net::Request foreign = Req("POST", "/api/v1/x");
  foreign.Headers.Set("Origin", "http://evil.example");
  net::Recorder w = serve(h, foreign);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "invalid origin\n");
  foreign.Path = foreign.RawPath = "/wopi/files/1";  // guarded routes outside /api/ skip the origin test
  EXPECT_EQ(serve(h, foreign).Code(), 204);
  EXPECT_TRUE(serve(h, Req("POST", "/api/v1/x")).SentHeaders().Values("Set-Cookie").empty());

  auto ro = makeServer(eng, false, true);
  EXPECT_EQ(ro->openIdentity().Caps, (std::vector<users::Capability>{"read", "write", "execute", "plugins.run"}));
  w = serve(ro->protect("scan", ok()), Req("POST", "/api/v1/scan"));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "forbidden: missing capability scan\n");
}

TEST(Guards, MutateRefusesOnReadOnlyAndLogsWrites) {
  auto eng = std::make_shared<FakeEngine>();
  auto ro = makeServer(eng, false, true);
  bool ran = false;
  net::Handler inner = [&](net::ResponseWriter& w, net::Request&) {
    ran = true;
    w.WriteHeader(201);
  };
  net::Recorder w = serve(ro->protect("write", ro->mutate(inner)), Req("PUT", "/api/v1/content/a.md"));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "server is read-only\n");
  EXPECT_FALSE(ran);
  // protect runs first: a caller without the capability hears about that instead.
  w = serve(ro->protect("scan", ro->mutate(inner)), Req("POST", "/api/v1/scan"));
  EXPECT_EQ(w.Body(), "forbidden: missing capability scan\n");

  auto s = makeServer(eng);
  net::Request r = Req("PUT", "/api/v1/content/notes/a.md");
  r.SetPathValue("path", "notes/a.md");
  EXPECT_EQ(serve(s->protect("write", s->mutate(inner)), std::move(r)).Code(), 201);
  EXPECT_TRUE(ran);
  // Without a guard there is no identity (user "-"); no status means 200.
  serve(s->mutate([](net::ResponseWriter&, net::Request&) {}), Req("DELETE", "/api/v1/tags/x"));
  EXPECT_EQ(eng->Events(), (std::vector<std::string>{
                               "info write method=PUT path=notes/a.md user=- status=201",
                               "info write method=DELETE path=/api/v1/tags/x user=- status=200",
                           }));
}

TEST(Guards, RequireFeatureHidesSwitchedOffRoutes) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  config::Config cfg = config::Defaults();
  cfg.Features.Tags = false;
  cfg.Features.Convert = true;
  eng->SetConfig(cfg);
  net::Recorder w = serve(s->requireFeature("tags", ok()), Req("GET", "/api/v1/tags"));
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(serve(s->requireFeature("convert", ok()), Req("GET", "/x")).Body(), "ok");
  EXPECT_EQ(serve(s->requireFeature("unknown", ok()), Req("GET", "/x")).Body(), "ok");
  cfg.Features.Tags = true;  // read per request: a changed configuration counts at once
  eng->SetConfig(cfg);
  EXPECT_EQ(serve(s->requireFeature("tags", ok()), Req("GET", "/api/v1/tags")).Body(), "ok");
}

TEST(Middleware, LogHTTPRecordsServerErrorsOnly) {
  auto eng = std::make_shared<FakeEngine>();
  auto s = makeServer(eng);
  auto with = [](int status) {
    return [status](net::ResponseWriter& w, net::Request&) {
      if (status) w.WriteHeader(status);
    };
  };
  for (int st : {0, 101, 200, 404, 499}) serve(s->logHTTP(with(st)), Req("GET", "/a"));
  serve(s->logHTTP(with(503)), Req("POST", "/api/v1/x?secret=1"));
  serve(s->logHTTP([](net::ResponseWriter& w, net::Request&) {
          net::HttpError(w, "boom", 500);
          w.WriteHeader(200);  // later statuses do not change what was recorded
        }),
        Req("GET", "/b"));
  EXPECT_EQ(eng->Events(), (std::vector<std::string>{"error http status=503 method=POST path=/api/v1/x",
                                                     "error http status=500 method=GET path=/b"}));
}

TEST(Middleware, StatusWriterPassesThrough) {
  net::Recorder inner;
  statusWriter sw(inner);
  EXPECT_EQ(sw.status(), 0);
  EXPECT_EQ(sw.Unwrap(), &inner);
  sw.Headers().Set("X-A", "1");
  ASSERT_TRUE(sw.Write("hi"));
  EXPECT_EQ(sw.status(), 200);
  sw.WriteHeader(500);
  EXPECT_EQ(sw.status(), 200);
  ASSERT_TRUE(sw.Flush());
  EXPECT_TRUE(inner.Flushed());
  ASSERT_TRUE(sw.SetWriteDeadline(std::nullopt));
  EXPECT_TRUE(inner.WriteDeadlineLifted());
  EXPECT_EQ(inner.SentHeaders().Get("X-A"), "1");
  EXPECT_EQ(inner.Body(), "hi");
}

TEST(Bind, RulesForHostsAndAddresses) {
  EXPECT_TRUE(bindRule("127.0.0.1", false, false));
  EXPECT_TRUE(bindRule("", false, false));
  EXPECT_TRUE(bindRule("localhost", false, false));
  auto st = bindRule("0.0.0.0", false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "binding to 0.0.0.0 requires --allow-remote");
  st = bindRule("0.0.0.0", true, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("zar user passwd admin"), std::string::npos);
  EXPECT_TRUE(bindRule("0.0.0.0", true, true));

  EXPECT_EQ(listenAddr("::1", 7310), "[::1]:7310");
  EXPECT_EQ(listenAddr("127.0.0.1", 0), "127.0.0.1:7310");
  EXPECT_EQ(listenAddr("", 8080), "127.0.0.1:8080");

  EXPECT_EQ(profileListenAddr(":6060", false).value_or(""), "127.0.0.1:6060");
  EXPECT_EQ(profileListenAddr("localhost:6060", false).value_or(""), "localhost:6060");
  EXPECT_EQ(profileListenAddr("[::1]:6060", false).value_or(""), "[::1]:6060");
  EXPECT_FALSE(profileListenAddr("0.0.0.0:6060", false));
  EXPECT_EQ(profileListenAddr("0.0.0.0:6060", true).value_or(""), "0.0.0.0:6060");
  EXPECT_FALSE(profileListenAddr("6060", false));
}

}  // namespace
}  // namespace zar::server
