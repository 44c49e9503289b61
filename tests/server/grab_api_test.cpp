// The web collection routes against a real engine, their handlers called as the server
// calls them: body bounds, the engine's errors as statuses and plain text, the objects
// the handlers build, and a run started over HTTP that completes against the loopback
// HTTPS collection peer standing in for public hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "../zizozaz/collection_peer.h"
#include "app/engine.h"
#include "app/zizozaz/project_zizozaz.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/webcollections/grab.h"
#include "server/api/webcollections/webcollections.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace std::chrono_literals;
using namespace api::webcollections;
using Handler = void (*)(Server&, app::Engine&, net::ResponseWriter&, net::Request&);
using zizozaz::testpeer::CollectionPeer;


// Two rss sources, one on each test host, the first with a change log.
std::string twoSources(const std::string& schema = "zar.grab/v1", const std::string& first = "rss.xml") {
  return R"({"schema":")" + schema + R"(","name":"News","sources":[)"
         R"({"id":"news","url":"https://feeds.test/)" + first + R"(","type":"rss",)"
         R"("output":{"path":"feeds/news.json","format":"json","changes":"feeds/news.changes.jsonl"}},)"
         R"({"id":"other","url":"https://other.test/rss.xml","type":"rss",)"
         R"("output":{"path":"feeds/other.jsonl","format":"jsonl"}}]})";
}

const std::string kOrigins = R"({"origins":["https://other.test","https://feeds.test"]})";

class GrabRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new CollectionPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ok());
    peer_->Serve("rss.xml", zizozaz::testpeer::SampleRSS());
    zar::testing::WriteFile(dir_ / ".zevarizov/config.toml", "");
    auto engine = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }
  net::Recorder Call(Handler h, const std::string& method, const std::string& target, std::string body = {},
                     const std::string& id = "news", bool declared = true) {
    net::Recorder w;
    net::Request r = testing::Req(method, target, std::move(body));
    if (!declared) r.ContentLength = -1;
    r.SetPathValue("id", id);
    h(*server_, *engine_, w, r);
    return w;
  }
  // The plain-text error framing and its message.
  static void ExpectText(net::Recorder w, int status, const std::string& message) {
    EXPECT_EQ(w.Code(), status) << w.Body();
    EXPECT_EQ(w.Body(), message + "\n");
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  }
  std::string startRun() {
    net::Recorder w = Call(handleGrabRun, "POST", "/api/v1/grab/collections/news/run", kOrigins);
    EXPECT_EQ(w.Code(), 202) << w.Body();
    auto v = json::Parse(w.Body());
    const json::Value* id = v ? v->Get("id") : nullptr;
    return id ? id->AsString() : "";
  }
  json::Value awaitEnd(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      net::Recorder w = Call(handleGrabRunGet, "GET", "/api/v1/grab/runs/" + id, {}, id);
      auto v = json::Parse(w.Body());
      const json::Value* status = v ? v->Get("status") : nullptr;
      if (status && status->AsString() != "queued" && status->AsString() != "running") {
        // The slot frees just after the last record is written.
        for (int j = 0; j < 500 && engine_->Zizozaz().zizozazIsActive(id); ++j) std::this_thread::sleep_for(10ms);
        return *v;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run " << id << " did not end";
    return json::Value();
  }

  static CollectionPeer* peer_;
  zar::testing::TempDir dir_{"zar-grabapi-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
};

CollectionPeer* GrabRoutes::peer_ = nullptr;

TEST_F(GrabRoutes, TheFamilyServesItsElevenRows) {
  std::vector<std::string_view> ids;
  for (const api::Binding& b : Table().Handlers) ids.push_back(b.Handler);
  EXPECT_EQ(ids.size(), 11u);
  for (const api::Row& row : Table().Rows) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), row.Handler), ids.end()) << row.Handler;
  }
}

TEST_F(GrabRoutes, ValidateAndSaveBoundTheBodyAndWriteNothingOnFailure) {
  const std::string def = twoSources();
  const std::string exact = def + std::string(1048576 - def.size(), ' ');
  for (bool declared : {true, false}) {
    net::Recorder ok = Call(handleGrabValidate, "POST", "/api/v1/grab/validate", exact, "", declared);
    EXPECT_EQ(ok.Code(), 200) << ok.Body();
    EXPECT_EQ(ok.Body(), R"({"name":"News","schema":"zar.grab/v1","sources":2,"valid":true})"
                         "\n");
    EXPECT_EQ(ok.Headers().Get("Content-Type"), "application/json; charset=utf-8");
    ExpectText(Call(handleGrabValidate, "POST", "/api/v1/grab/validate", exact + " ", "", declared), 413,
               "definition body exceeds 1 MiB");
    ExpectText(Call(handleGrabSave, "PUT", "/api/v1/grab/collections/news", exact + " ", "news", declared), 413,
               "definition body exceeds 1 MiB");
  }
  net::Recorder schema = Call(handleGrabValidate, "POST", "/api/v1/grab/validate", twoSources("zar.grab/v2"));
  EXPECT_EQ(schema.Code(), 400);
  EXPECT_EQ(schema.Body().rfind("schema: must be", 0), 0u) << schema.Body();
  ExpectText(Call(handleGrabSave, "PUT", "/api/v1/grab/collections/News", def, "News"), 400,
             "collection ID must contain lowercase letters, digits, and hyphens");
  EXPECT_FALSE(base::Exists(dir_ / "_zizozaz"));

  net::Recorder saved = Call(handleGrabSave, "PUT", "/api/v1/grab/collections/news", def);
  EXPECT_EQ(saved.Code(), 200) << saved.Body();
  EXPECT_EQ(saved.Body(), R"({"id":"news","path":"_zizozaz/collections/news.zizozaz","name":"News","valid":true,)"
                          R"("sources":2})"
                          "\n");
  net::Recorder list = Call(handleGrabCollections, "GET", "/api/v1/grab/collections");
  EXPECT_EQ(list.Code(), 200);
  EXPECT_EQ(list.Body().rfind(R"({"collections":[{"id":"news",)", 0), 0u) << list.Body();
}

TEST_F(GrabRoutes, RunStartCancelAndStatusAnswers) {
  ASSERT_EQ(Call(handleGrabSave, "PUT", "/api/v1/grab/collections/news", twoSources("zar.grab/v1", "gate/hold/rss.xml"))
                .Code(),
            200);
  for (const std::string& body : {std::string(), std::string(R"({"origins":[]})"),
                                  std::string(R"({"origins":["https://feeds.test"],"also":1})"),
                                  std::string(R"({"origins":"https://feeds.test"})"), std::string("[")}) {
    ExpectText(Call(handleGrabRun, "POST", "/api/v1/grab/collections/news/run", body), 400,
               "run requires the confirmed source origin list");
  }
  ExpectText(Call(handleGrabRun, "POST", "/api/v1/grab/collections/news/run", std::string(16385, ' '), "news", false),
             413, "origin confirmation exceeds 16 KiB");
  ExpectText(Call(handleGrabRun, "POST", "/api/v1/grab/collections/news/run", R"({"origins":["https://feeds.test"]})"),
             400, "collection origins changed after confirmation; review and confirm again");

  const std::string id = startRun();
  ASSERT_FALSE(id.empty());
  ExpectText(Call(handleGrabRun, "POST", "/api/v1/grab/collections/news/run", kOrigins), 409,
             "an Zizozaz collection is already running");
  ExpectText(Call(handleGrabRunCancel, "POST", "/api/v1/grab/runs/x/cancel", {}, id + "0"), 409,
             "Zizozaz run is not active");
  net::Recorder canceled = Call(handleGrabRunCancel, "POST", "/api/v1/grab/runs/" + id + "/cancel", {}, id);
  EXPECT_EQ(canceled.Code(), 202);
  EXPECT_EQ(canceled.Body(), R"({"canceled":true,"id":")" + id + "\"}\n");
  EXPECT_EQ(canceled.Headers().Get("Content-Type"), "application/json; charset=utf-8");
  const json::Value ended = awaitEnd(id);
  ASSERT_TRUE(ended.Get("status"));
  EXPECT_EQ(ended.Get("status")->AsString(), "canceled");

  ExpectText(Call(handleGrabRunGet, "GET", "/api/v1/grab/runs/x", {}, "20270101T000000.000000000Z-ABCDEF"), 400,
             "invalid run ID");
  ExpectText(Call(handleGrabRunGet, "GET", "/api/v1/grab/runs/x", {}, "20270101T000000.000000000Z-0000000000000000"),
             404, "404 page not found");
  net::Recorder runs = Call(handleGrabRuns, "GET", "/api/v1/grab/runs");
  EXPECT_EQ(runs.Code(), 200);
  EXPECT_EQ(runs.Body().rfind(R"({"runs":[{"id":")" + id + "\"", 0), 0u) << runs.Body();
}

TEST_F(GrabRoutes, ScheduleRoutes) {
  ExpectText(Call(handleGrabSchedulePause, "POST", "/api/v1/grab/collections/news/schedule/pause"), 404,
             "404 page not found");
  ExpectText(Call(handleGrabScheduleResume, "POST", "/api/v1/grab/collections/news/schedule/resume"), 404,
             "404 page not found");
  net::Recorder removed = Call(handleGrabScheduleRemove, "DELETE", "/api/v1/grab/collections/news/schedule");
  EXPECT_EQ(removed.Code(), 200);
  EXPECT_EQ(removed.Body(), R"({"collectionId":"news","removed":true})"
                            "\n");
  ExpectText(Call(handleGrabScheduleEnable, "PUT", "/api/v1/grab/collections/Bad/schedule", {}, "Bad"), 400,
             "invalid collection ID");
  ASSERT_EQ(Call(handleGrabSave, "PUT", "/api/v1/grab/collections/news", twoSources()).Code(), 200);
  ExpectText(Call(handleGrabScheduleEnable, "PUT", "/api/v1/grab/collections/news/schedule"), 400,
             "collection has no schedule interval");
}

TEST_F(GrabRoutes, ARunStartedOverHTTPCompletesOnDisk) {
  ASSERT_EQ(Call(handleGrabSave, "PUT", "/api/v1/grab/collections/news", twoSources()).Code(), 200);
  const std::string id = startRun();
  ASSERT_FALSE(id.empty());
  const json::Value ended = awaitEnd(id);
  ASSERT_TRUE(ended.Get("status"));
  EXPECT_EQ(ended.Get("status")->AsString(), "complete");
  EXPECT_TRUE(base::Exists(dir_ / "feeds/news.json"));
  EXPECT_TRUE(base::Exists(dir_ / "feeds/news.changes.jsonl"));
  EXPECT_TRUE(base::Exists(dir_ / "feeds/other.jsonl"));
  EXPECT_TRUE(base::Exists(dir_ / ".zevarizov/zizozaz/services.json"));
  auto states = base::ReadDirNames(dir_ / ".zevarizov/zizozaz/state");
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 2u);
  for (const std::string& name : *states) EXPECT_EQ(name.size(), 64u + 5u) << name;
}

}  // namespace
}  // namespace zar::server
