#include <gtest/gtest.h>

#include "app/reads.h"
#include "base/json.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server {
namespace {

using testing::FakeEngine;
using testing::Req;

struct Caller {
  const char* name;
  bool read_only_server;
  std::optional<std::vector<std::string>> caps;  // no identity when unset
  bool want_read_only;
  std::vector<std::string> want_caps;
};

TEST(Project, RecordIsSeenThroughTheCallersView) {
  auto caps = [](std::vector<std::string> names) {
    auto parsed = users::ParseCaps(names);
    EXPECT_TRUE(parsed);
    return parsed.value_or(std::vector<users::Capability>{});
  };
  const std::vector<Caller> cases = {
      {"no identity keeps the engine's flags", false, std::nullopt, false, {}},
      {"writer", false, std::vector<std::string>{"read", "write", "scan"}, false, {"read", "write", "scan"}},
      {"reader without write", false, std::vector<std::string>{"read", "scan"}, true, {"read", "scan"}},
      {"read-only server withholds", true, std::vector<std::string>{"read", "write", "scan", "models", "vectors"},
       true, {"read", "write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto eng = std::make_shared<FakeEngine>();
    Server::Options o;
    o.Engine = eng;
    o.ReadOnly = c.read_only_server;
    Server s(std::move(o));
    net::Request r = Req("GET", "/api/v1/project");
    if (c.caps) r.SetContext(withIdentity(r.Context(), identity{"ann", caps(*c.caps), "fp"}));
    net::Recorder w;
    s.handleProject(w, r);
    ASSERT_EQ(w.Code(), 200);
    auto v = json::Parse(w.Body());
    ASSERT_TRUE(v) << w.Body();
    EXPECT_FALSE(v->Get("auth")->AsBool());
    EXPECT_EQ(v->Get("readOnly")->AsBool(), c.want_read_only);
    if (!c.caps) {
      EXPECT_EQ(v->Get("user"), nullptr);
      EXPECT_EQ(v->Get("capabilities"), nullptr);
      continue;
    }
    EXPECT_EQ(v->Get("user")->AsString(), "ann");
    std::vector<std::string> got;
    for (const auto& e : v->Get("capabilities")->Elements()) got.push_back(e.AsString());
    EXPECT_EQ(got, c.want_caps);
  }
}

TEST(Project, EngineErrorIsAnsweredPlain) {
  auto eng = std::make_shared<FakeEngine>();
  eng->info_error = Error("index not ready");
  Server::Options o;
  o.Engine = eng;
  Server s(std::move(o));
  net::Recorder w;
  net::Request r = Req("GET", "/api/v1/project");
  s.handleProject(w, r);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "index not ready\n");
}

TEST(SyncDumbWire, NeedsAKeyAndLogsFailedUploads) {
  auto eng = std::make_shared<FakeEngine>();
  Server::Options o;
  o.Engine = eng;
  Server s(std::move(o));
  for (const char* key : {"", "  \t"}) {
    net::Request r = Req("GET", "/sync/dumb/v1/l1");
    if (*key) r.Headers.Set("X-Zar-Sync-Key", key);
    net::Recorder w;
    s.handleSyncDumbWire(w, r);
    EXPECT_EQ(w.Code(), 401);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), R"({"error":"unauthorized"})");
  }
  // No listener exists yet, so a keyed upload fails and is logged; a keyed read is not.
  net::Request put = Req("PUT", "/sync/dumb/v1/l1?op=file&path=a%20b.txt", "data");
  put.SetPathValue("id", "l1");
  put.Headers.Set("X-Zar-Sync-Key", "k");
  net::Recorder w;
  s.handleSyncDumbWire(w, put);
  EXPECT_EQ(w.Code(), 404);
  net::Request get = Req("GET", "/sync/dumb/v1/l1?op=file");
  get.Headers.Set("X-Zar-Sync-Key", "k");
  net::Recorder g;
  s.handleSyncDumbWire(g, get);
  EXPECT_EQ(eng->Events(), std::vector<std::string>{"warn sync_dumb_put listener=l1 status=404 path=a b.txt"});
}

}  // namespace
}  // namespace zar::server
