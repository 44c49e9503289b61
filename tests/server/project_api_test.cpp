// The project API's shared request helpers, the content save against a real engine
// where an external editor holds the file, and the framing rules of file content.
#include <gtest/gtest.h>

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "app/core/editing_state.h"
#include "app/editing/project_editing.h"
#include "app/engine.h"
#include "app/save/project_saves.h"
#include "app/sync/project_sync.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "../net/testclient.h"
#include "loopback_server.h"
#include "users/users.h"
#include "server/api/project/browse.h"
#include "server/api/project/content.h"
#include "server/api/project/conventions.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace api::project;

TEST(ProjectAPIHelpers, IfMatchPreconditions) {
  struct Case {
    const char* header;
    bool usable;
    bool present;
    int64_t ns, size;
  };
  const Case cases[] = {
      {"", true, false, 0, 0},
      {"  *  ", true, false, 0, 0},
      {"\"1700000000000000001-42\"", true, true, 1700000000000000001, 42},
      {"W/\"5-6\"", true, true, 5, 6},
      {"\"1-2-3-4\"", false, false, 0, 0},  // a content tag is no version
      {"\"-5-6\"", false, false, 0, 0},     // split at the first hyphen
      {"\"nohyphen\"", false, false, 0, 0},
      {"\"a-6\"", false, false, 0, 0},
      {"\"99999999999999999999-1\"", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    app::Precondition pre;
    EXPECT_EQ(precondition(c.header, pre), c.usable) << c.header;
    EXPECT_EQ(pre.Present, c.present) << c.header;
    if (c.present) {
      EXPECT_EQ(pre.Modified.UnixNano(), c.ns) << c.header;
      EXPECT_EQ(pre.Size, c.size) << c.header;
    }
  }
}

TEST(ProjectAPIHelpers, QueryNumbersAndFirstJSONValue) {
  EXPECT_EQ(queryInt64("word"), 0);
  EXPECT_EQ(queryInt64("-5"), -5);
  EXPECT_EQ(queryInt64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(queryInt64("-99999999999999999999"), INT64_MIN);
  for (const char* v : {"", "0", "-5", "word", "101", "1.5"}) EXPECT_EQ(browseLimit(v), 100) << v;
  EXPECT_EQ(browseLimit("1"), 1);
  EXPECT_EQ(browseLimit("100"), 100);

  EXPECT_EQ(firstJSONValue(" {\"a\":\"}\"} trailing"), " {\"a\":\"}\"}");
  EXPECT_EQ(firstJSONValue("[1,[2]]{}"), "[1,[2]]");
  EXPECT_EQ(firstJSONValue("true false"), "true");
  EXPECT_EQ(firstJSONValue("{\"open\":"), "{\"open\":");  // nothing ends: decoding reports it

  // A body longer than the cap whose first value ends inside it still decodes.
  struct Body {
    std::string Name;
    static constexpr auto JsonFields() { return json::Fields(json::Field("name", &Body::Name)); }
  };
  std::string inside = "{\"NAME\":\"x\",\"other\":1}" + std::string(kJSONBodyCap, ' ');
  Body b;
  net::Request r = testing::Req("POST", "/x", inside);
  EXPECT_TRUE(decodeJSON(r, b));
  EXPECT_EQ(b.Name, "x");
  std::string past = "{\"name\":\"" + std::string(kJSONBodyCap, 'x') + "\"}";
  net::Request r2 = testing::Req("POST", "/x", past);
  EXPECT_FALSE(decodeJSON(r2, b));
  net::Request r3 = testing::Req("POST", "/x", "");
  EXPECT_FALSE(decodeJSON(r3, b));
}

TEST(ProjectAPIContent, SaveOfALeasedFileIsAConflict) {
  zar::testing::TempDir dir{"zar-lease-"};
  zar::testing::WriteFile(dir / ".zevarizov/config.toml",
                          "[editing.services.office]\nenabled = true\npublicOrigin = \"https://office.example\"\n");
  zar::testing::WriteFile(dir / "docs/report.docx", "old");
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  auto session = (*engine)->Editing().CreateEditingSession(base::Context::Background(), "alice", "office", true, true,
                                                           "docs/report.docx", app::EditingScope{true, true, false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE((*engine)->Editing().AcquireEditingLease(session->first, "alice", "office", true, true, "lock-1"));

  Server s(Server::Options{.Engine = std::make_shared<EngineAdapter>(*engine)});
  net::Recorder w;
  net::Request r = testing::Req("PUT", "/api/v1/content/docs/report.docx", "new");
  r.SetPathValue("path", "docs/report.docx");
  handleSaveContent(s, **engine, w, r);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(w.Body(), "file is leased by an external editor: @home/docs/report.docx\n");
  EXPECT_EQ(zar::testing::ReadFile(dir / "docs/report.docx"), "old");
  EXPECT_TRUE((*engine)->Close());
}

// File content is framed by the interface's own pages; a document that can carry
// script is sandboxed wherever it opens, while a PDF or a recording is not (a sandboxed
// PDF shows no viewer). A refusal keeps the ordinary headers.
TEST(ProjectAPIContent, ContentMayBeFramedByItsOwnOriginAndMarkupRunsNoScript) {
  zar::testing::TempDir dir{"zar-frames-"};
  for (const char* name : {"page.html", "pic.svg", "doc.pdf", "tone.wav", "notes.txt"})
    zar::testing::WriteFile(dir / name, "x");
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  Server s(Server::Options{.Engine = std::make_shared<EngineAdapter>(*engine)});
  net::Handler h = s.securityHeaders([&](net::ResponseWriter& w, net::Request& r) { handleContent(s, **engine, w, r); });
  struct Case {
    const char* path;
    const char* frame;
    bool sandbox;
  } cases[] = {
      {"page.html", "SAMEORIGIN", true}, {"pic.svg", "SAMEORIGIN", true},  {"doc.pdf", "SAMEORIGIN", false},
      {"tone.wav", "SAMEORIGIN", false}, {"notes.txt", "SAMEORIGIN", false}, {"gone.html", "DENY", false},
  };
  for (const Case& c : cases) {
    net::Recorder w;
    net::Request r = testing::Req("GET", std::string("/api/v1/content/") + c.path);
    r.SetPathValue("path", c.path);
    h(w, r);
    const net::Header& got = w.SentHeaders();
    std::string csp = got.Get("Content-Security-Policy");
    EXPECT_EQ(got.Get("X-Frame-Options"), c.frame) << c.path;
    bool framed = std::string_view(c.frame) == "SAMEORIGIN";
    EXPECT_NE(csp.find(framed ? "frame-ancestors 'self'" : "frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(base::HasSuffix(csp, "; sandbox allow-same-origin"), c.sandbox) << c.path << ": " << csp;
  }
  EXPECT_TRUE((*engine)->Close());
}

// The policy every answer carries is kept between answers; a change another process
// makes to what it is built from (the configuration, the sync store) shows in the
// very next answer, and an unchanged one gives the same bytes.
TEST(ProjectAPIPolicy, EachAnswersPolicyFollowsWritesOfAnotherProcess) {
  zar::testing::TempDir dir{"zar-policy-"};
  zar::testing::TempDir outside{"zar-policy-remote-"};
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  auto remote = (*engine)->Sync().AddRemote({.Name = "disk", .Provider = "folder", .Endpoint = outside.Path()});
  ASSERT_TRUE(remote) << remote.error().Message();
  Server s(Server::Options{.Engine = std::make_shared<EngineAdapter>(*engine)});
  net::Handler h = s.securityHeaders([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(204); });
  auto policy = [&] {
    net::Recorder w;
    net::Request r = testing::Req("GET", "/api/v1/project");
    h(w, r);
    return w.SentHeaders().Get("Content-Security-Policy");
  };
  const std::string plain = policy();
  EXPECT_EQ(plain.find("example"), std::string::npos) << plain;
  EXPECT_EQ(policy(), plain);
  const std::string db = dir / ".zevarizov/db/sync.sqlite";
  const std::string config = dir / ".zevarizov/config.toml";
  struct Step {
    const char* what;
    std::string command;
    std::vector<std::string> shows;
  } steps[] = {
      {"a remote's public base set", "sqlite3 -cmd '.timeout 30000' '" + db +
                                         "' \"UPDATE remotes SET public_base = 'https://cdn.example/files/'\"",
       {"connect-src 'self' https://cdn.example;"}},
      {"an editing service added", "printf '\\n[editing.services.office]\\nenabled = true\\npublicOrigin = \"https://office.example\"\\n' >> '" + config + "'",
       {"connect-src 'self' https://cdn.example;", "frame-src 'self' blob: https://office.example;"}},
      {"the public base changed", "sqlite3 -cmd '.timeout 30000' '" + db +
                                      "' \"UPDATE remotes SET public_base = 'https://other.example/'\"",
       {"connect-src 'self' https://other.example;", "frame-src 'self' blob: https://office.example;"}},
      {"the public base cleared", "sqlite3 -cmd '.timeout 30000' '" + db + "' \"UPDATE remotes SET public_base = ''\"",
       {"connect-src 'self';", "frame-src 'self' blob: https://office.example;"}},
  };
  for (const Step& step : steps) {
    zar::testing::ShellOutput(step.command);
    for (int round = 0; round < 2; ++round) {
      const std::string got = policy();
      for (const std::string& part : step.shows) EXPECT_NE(got.find(part), std::string::npos) << step.what << ": " << got;
    }
  }
  EXPECT_TRUE((*engine)->Close());
}

// Over a real socket, through the whole chain: each answer of the routes whose checks
// share one look of the project folder shows a write another process made just before
// it (the configuration, the account file, the sync store, a scan), the first time and
// again.
TEST(ProjectAPIServed, HealthAndListingShowWritesOfAnotherProcessAtOnce) {
  zar::testing::TempDir dir{"zar-served-"};
  zar::testing::TempDir outside{"zar-served-remote-"};
  zar::testing::TempDir elsewhere{"zar-served-accounts-"};
  ASSERT_TRUE(base::MkdirAll(dir / "docs"));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "docs/a.txt", "a"));
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  ASSERT_TRUE((*engine)->Index().ScanVolumeWithOptions(base::Context::Background(), "home").second);
  auto remote = (*engine)->Sync().AddRemote({.Name = "disk", .Provider = "folder", .Endpoint = outside.Path()});
  ASSERT_TRUE(remote) << remote.error().Message();
  ASSERT_TRUE(base::MkdirAll(elsewhere / ".zevarizov"));
  ASSERT_TRUE(users::WriteAdmin(elsewhere.Path(), "pw1"));
  testing::LoopbackServer served;
  ASSERT_TRUE(served.Start(*engine));
  auto get = [&](const std::string& target) {
    net::testing::Client c(served.Addr());
    c.Send(net::testing::Req("GET", target));
    auto reply = c.Read();
    EXPECT_TRUE(reply) << target;
    return reply.value_or(net::testing::Reply{});
  };
  const std::string config = dir / ".zevarizov/config.toml";
  const std::string db = dir / ".zevarizov/db/sync.sqlite";
  const std::string accounts = dir / ".zevarizov/users.json";
  struct Step {
    const char* what;
    std::string command;
    std::string health;  // in the /healthz body
    std::string policy;  // in both routes' policy
    int listing;         // the listing's status
  } steps[] = {
      {"the project named", "printf 'version = 1\\n\\n[project]\\nname = \"renamed\"\\n' > '" + config + "'", "\"name\":\"renamed\"",
       "connect-src 'self';", 200},
      {"an editing service added",
       "printf '\\n[editing.services.office]\\nenabled = true\\npublicOrigin = \"https://office.example\"\\n' >> '" +
           config + "'",
       "\"name\":\"renamed\"", "frame-src 'self' blob: https://office.example;", 200},
      {"a remote's public base set",
       "sqlite3 -cmd '.timeout 30000' '" + db + "' \"UPDATE remotes SET public_base = 'https://cdn.example/f/'\"",
       "\"auth\":false", "connect-src 'self' https://cdn.example;", 200},
      {"an account with a password", "cp '" + (elsewhere / ".zevarizov/users.json") + "' '" + accounts + "'",
       "{\"ok\":true,\"auth\":true}", "connect-src 'self' https://cdn.example;", 401},
      {"the accounts removed", "rm '" + accounts + "'", "\"name\":\"renamed\"", "connect-src 'self' https://cdn.example;",
       200},
  };
  // Kept answers to begin with, which each write must replace.
  EXPECT_EQ(get("/healthz").body.find("renamed"), std::string::npos);
  EXPECT_EQ(get("/api/v1/browse?dir=docs").status, 200);
  for (const Step& step : steps) {
    zar::testing::ShellOutput(step.command);
    for (int round = 0; round < 2; ++round) {
      auto health = get("/healthz");
      EXPECT_NE(health.body.find(step.health), std::string::npos) << step.what << ": " << health.body;
      EXPECT_NE(health.Header("content-security-policy").find(step.policy), std::string::npos) << step.what;
      auto listing = get("/api/v1/browse?dir=docs");
      EXPECT_EQ(listing.status, step.listing) << step.what << ": " << listing.body;
      if (step.listing == 200) {
        EXPECT_NE(listing.body.find("\"a.txt\""), std::string::npos) << step.what;
      }
      EXPECT_NE(listing.Header("content-security-policy").find(step.policy), std::string::npos) << step.what;
    }
  }
  // A scan's new state shows in the next probe, as the files it found in the listing.
  EXPECT_NE(get("/healthz").body.find("\"files\":1,"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "docs/b.txt", "b"));
  ASSERT_TRUE((*engine)->Index().ScanVolumeWithOptions(base::Context::Background(), "home").second);
  for (int round = 0; round < 2; ++round) {
    const std::string health = get("/healthz").body;
    EXPECT_NE(health.find("\"files\":2,"), std::string::npos) << health;
    EXPECT_NE(get("/api/v1/browse?dir=docs").body.find("\"b.txt\""), std::string::npos);
  }
  EXPECT_TRUE((*engine)->Close());
}

}  // namespace
}  // namespace zar::server
