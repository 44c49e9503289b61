// The data-scope and network routes of UI extensions against a real engine: the error
// record, request bodies and their bounds, the version checks as statuses, the bytes
// route's framing and the save route's progress lines, fetched from the loopback HTTPS
// feed peer standing in for a public host.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../netfetch/feed_peer.h"
#include "../support/tempdir.h"
#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "base/json.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/extensions/extension_network.h"
#include "server/api/extensions/extension_state.h"
#include "server/api/extensions/extensions.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace api::extensions;
using Handler = void (*)(Server&, app::Engine&, net::ResponseWriter&, net::Request&);
using netfetch::testpeer::FeedPeer;

class ExtensionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zar::testing::WriteFile(dir_ / "_zar/extensions/notes/manifest.json",
                            R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N","version":"1.0",)"
                            R"("main":"main.js","network_origins":["https://feeds.test"]})");
    zar::testing::WriteFile(dir_ / "_zar/extensions/notes/main.js", "export default 1;\n");
    zar::testing::WriteFile(dir_ / "downloads/kept.txt", "mine\n");
    auto engine = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
    enable(true);
  }
  void TearDown() override {
    net::testseam::Reset();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }
  void enable(bool on) {
    auto st = engine_->Extensions().SetExtensionEnabledWithOrigins(
        "notes", on, on ? std::vector<std::string>{"https://feeds.test"} : std::vector<std::string>{}, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  net::Recorder Call(Handler h, const std::string& method, const std::string& scope, std::string body = {},
                     bool declared = true) {
    net::Recorder w;
    net::Request r = testing::Req(method, "/api/v1/extensions/notes/data/" + scope, std::move(body));
    if (!declared) r.ContentLength = -1;
    r.SetPathValue("id", "notes");
    r.SetPathValue("scope", scope);
    h(*server_, *engine_, w, r);
    return w;
  }
  net::Recorder Fetch(Handler h, std::string body) {
    net::Recorder w;
    net::Request r = testing::Req("POST", "/api/v1/extensions/notes/network/bytes", std::move(body));
    r.SetPathValue("id", "notes");
    h(*server_, *engine_, w, r);
    return w;
  }
  static std::string Member(const std::string& body, std::string_view name) {
    auto v = json::Parse(body);
    const json::Value* m = v ? v->Get(name) : nullptr;
    if (!m) return "<none>";
    return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
  }
  // The error record's members, checking it holds exactly the three.
  static void ExpectRecord(net::Recorder w, int status, const std::string& code, const std::string& detail) {
    EXPECT_EQ(w.Code(), status) << w.Body();
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
    auto v = json::Parse(w.Body());
    ASSERT_TRUE(v) << w.Body();
    EXPECT_EQ(v->Members().size(), 3u) << w.Body();
    EXPECT_EQ(Member(w.Body(), "schema"), "zar.extension.http.error/v1");
    EXPECT_EQ(Member(w.Body(), "code"), code);
    EXPECT_EQ(Member(w.Body(), "detail"), detail);
  }
  static std::string WriteBody(const std::string& value, const std::string& expected, int version = 1) {
    return R"({"schemaVersion":)" + std::to_string(version) + R"(,"value":)" + value + R"(,"expectedVersion":")" +
           expected + "\"}";
  }

  zar::testing::TempDir dir_{"zar-extapi-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(ExtensionRoutes, TheFamilyServesItsFiveDataAndNetworkRows) {
  std::vector<std::string_view> ids;
  for (const api::Binding& b : Table().Handlers) ids.push_back(b.Handler);
  for (std::string_view id : {"handleExtensionNetworkBytes", "handleExtensionNetworkFile", "handleExtensionDataRead",
                              "handleExtensionDataWrite", "handleExtensionDataClearCache"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
}

TEST_F(ExtensionRoutes, ReadWriteAndTheirStatuses) {
  net::Recorder empty = Call(handleExtensionDataRead, "GET", "state");
  EXPECT_EQ(empty.Code(), 200);
  EXPECT_EQ(empty.Headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(empty.Body(),
            R"({"schema":"zar.extension.data/v1","scope":"state","schemaVersion":1,"value":null,"version":""})"
            "\n");

  const std::string given = "{ \"a\" : \"<b>\",\n \"n\" : [1, 2] }";
  net::Recorder wrote = Call(handleExtensionDataWrite, "PUT", "state", WriteBody(given, ""));
  ASSERT_EQ(wrote.Code(), 200) << wrote.Body();
  EXPECT_EQ(wrote.Headers().Get("Cache-Control"), "no-store");
  const std::string version = Member(wrote.Body(), "version");
  EXPECT_TRUE(version.starts_with("sha256:")) << wrote.Body();
  net::Recorder again = Call(handleExtensionDataRead, "GET", "state");
  EXPECT_EQ(Member(again.Body(), "version"), version);
  EXPECT_NE(again.Body().find(R"("value":{"a":"\u003cb\u003e","n":[1,2]})"), std::string::npos) << again.Body();

  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", WriteBody("1", "")), 409, "Conflict",
               "extension data changed; read it again");
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", WriteBody("1", version, 0)), 409, "Conflict",
               "extension data schema does not match the enabled release");
  ExpectRecord(Call(handleExtensionDataRead, "GET", "x"), 400, "Bad Request",
               "extension data request is invalid: scope");
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", WriteBody("1", version) + " {}"), 400, "Bad Request",
               "request must contain one JSON document");
  EXPECT_EQ(Call(handleExtensionDataWrite, "PUT", "state", WriteBody("2", version) + " \n\t").Code(), 200);
  net::Recorder other = Call(handleExtensionDataWrite, "PUT", "state", R"({"schemaVersion":1,"extra":1})");
  EXPECT_EQ(other.Code(), 400);
  EXPECT_NE(Member(other.Body(), "detail").find("extra"), std::string::npos) << other.Body();
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", ""), 400, "Bad Request", "EOF");
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", R"({"schemaVersion":1,"expectedVersion":""})"), 400,
               "Bad Request", "extension data request is invalid: value must be valid JSON");

  const std::string big = "\"" + std::string(1048576, 's') + "\"";
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "settings", WriteBody(big, "")), 413,
               "Request Entity Too Large", "extension data exceeds its byte limit");
}

TEST_F(ExtensionRoutes, CacheBodiesAndClearing) {
  // An undeclared body above 1 MiB reaches the handler and is stored up to the cache's limit.
  const std::string two_mib = "\"" + std::string(2 << 20, 'c') + "\"";
  net::Recorder stored = Call(handleExtensionDataWrite, "PUT", "cache", WriteBody(two_mib, ""), false);
  EXPECT_EQ(stored.Code(), 200) << stored.Body().substr(0, 200);
  const std::string past = "\"" + std::string(kExtensionDataBodyCap, 'c') + "\"";
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "cache", WriteBody(past, ""), false), 413,
               "Request Entity Too Large", "http: request body too large");

  ExpectRecord(Call(handleExtensionDataClearCache, "DELETE", "state"), 400, "Bad Request",
               "only disposable cache data can be cleared");
  net::Recorder cleared = Call(handleExtensionDataClearCache, "DELETE", "cache");
  EXPECT_EQ(cleared.Code(), 204);
  EXPECT_EQ(cleared.Body(), "");
  EXPECT_EQ(Call(handleExtensionDataClearCache, "DELETE", "cache").Code(), 204);  // nothing left: still 204

  enable(false);
  ExpectRecord(Call(handleExtensionDataRead, "GET", "cache"), 404, "Not Found", "extension is not enabled");
  ExpectRecord(Call(handleExtensionDataWrite, "PUT", "state", WriteBody("1", "")), 404, "Not Found",
               "extension is not enabled");
  ExpectRecord(Call(handleExtensionDataClearCache, "DELETE", "cache"), 404, "Not Found", "extension is not enabled");
}

TEST_F(ExtensionRoutes, NetworkRequestBodies) {
  struct Case {
    Handler h;
    std::string body;
    std::string want;
  } cases[] = {
      {handleExtensionNetworkBytes, R"({"url":"https://feeds.test/x","path":"a.bin"})", "read requires a URL only"},
      {handleExtensionNetworkBytes, R"({"url":""})", "read requires a URL only"},
      {handleExtensionNetworkBytes, R"({"url":"https://feeds.test/x","other":1})", "read requires a URL only"},
      {handleExtensionNetworkBytes, R"({"url":"https://feeds.test/x"}{})", "read requires a URL only"},
      {handleExtensionNetworkBytes, "", "read requires a URL only"},
      {handleExtensionNetworkBytes, R"({"url":")" + std::string(16384, 'a') + "\"}", "read requires a URL only"},
      {handleExtensionNetworkFile, R"({"url":"https://feeds.test/x"})", "save requires a URL and path"},
      {handleExtensionNetworkFile, R"({"path":"a.bin"})", "save requires a URL and path"},
      {handleExtensionNetworkBytes, R"({"url":"https://feeds.test/?Token=1"})",
       "URL query parameter \"Token\" is not supported for public fetches"},
  };
  for (const Case& c : cases) {
    net::Recorder w = Fetch(c.h, c.body);
    EXPECT_EQ(w.Code(), 400) << c.body.substr(0, 80);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body(), c.want + "\n") << c.body.substr(0, 80);
  }
}

class ExtensionNetworkRoutes : public ExtensionRoutes {
 protected:
  static void SetUpTestSuite() { peer_ = new FeedPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ok());
    peer_->Install();
    ExtensionRoutes::SetUp();
  }
  // The save route's lines, each parsed.
  static std::vector<json::Value> Lines(const std::string& body) {
    std::vector<json::Value> out;
    for (const std::string& line : base::Split(body, "\n")) {
      if (line.empty()) continue;
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  static FeedPeer* peer_;
};

FeedPeer* ExtensionNetworkRoutes::peer_ = nullptr;

TEST_F(ExtensionNetworkRoutes, BytesRoute) {
  net::Recorder w = Fetch(handleExtensionNetworkBytes, R"({"url":"https://feeds.test/redirect/1/chunked/5000"})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.Headers().Get("Content-Disposition"), "attachment");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.Headers().Get("Content-Length"), "5000");
  EXPECT_EQ(w.Headers().Get("X-Zar-Source-Type"), "text/plain");
  EXPECT_EQ(w.Headers().Get("X-Zar-Final-URL"), "https://feeds.test/redirect/0/chunked/5000");
  EXPECT_EQ(w.Body().size(), 5000u);

  net::Recorder refused = Fetch(handleExtensionNetworkBytes, R"({"url":"https://feeds.test/status/203"})");
  EXPECT_EQ(refused.Code(), 400);
  EXPECT_EQ(refused.Body(), "source returned HTTP 203\n");
}

TEST_F(ExtensionNetworkRoutes, SaveRouteProgressLines) {
  net::Recorder w = Fetch(handleExtensionNetworkFile, R"({"url":"https://feeds.test/feed/4000","path":"downloads/a.bin"})");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-store");
  EXPECT_TRUE(w.Body().starts_with("{\"id\":\"\",\"phase\":\"connecting\",\"received\":0}\n")) << w.Body();
  std::vector<json::Value> lines = Lines(w.Body());
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(Member(json::Encode(lines[i]).value_or(""), "total"), "4000") << i;
  }
  const std::string last = json::Encode(lines.back()).value_or("");
  EXPECT_EQ(Member(last, "phase"), "complete");
  EXPECT_NE(last.find("\"size\":4000"), std::string::npos) << last;
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "downloads/a.bin").size(), 4000u);

  net::Recorder chunked =
      Fetch(handleExtensionNetworkFile, R"({"url":"https://feeds.test/chunked/4000","path":"downloads/b.bin"})");
  std::vector<json::Value> clines = Lines(chunked.Body());
  for (size_t i = 0; i + 1 < clines.size(); ++i) {
    if (Member(json::Encode(clines[i]).value_or(""), "phase") == "receiving") {
      EXPECT_EQ(clines[i].Get("total"), nullptr) << i;
    }
  }

  // Once the first line is out, a failure is the last line and the status stays 200.
  net::Recorder exists =
      Fetch(handleExtensionNetworkFile, R"({"url":"https://feeds.test/feed/10","path":"downloads/kept.txt"})");
  EXPECT_EQ(exists.Code(), 200);
  std::vector<json::Value> elines = Lines(exists.Body());
  ASSERT_FALSE(elines.empty());
  const std::string failed = json::Encode(elines.back()).value_or("");
  EXPECT_EQ(failed, R"({"error":"destination already exists","phase":"failed"})");
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "downloads/kept.txt"), "mine\n");

  net::Recorder status = Fetch(handleExtensionNetworkFile, R"({"url":"https://feeds.test/status/203","path":"s.bin"})");
  EXPECT_TRUE(status.Body().ends_with("{\"phase\":\"failed\",\"error\":\"public download returned HTTP 203\"}\n"))
      << status.Body();
}

}  // namespace
}  // namespace zar::server
