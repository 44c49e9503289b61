// The data-scope and network routes of UI extensions through a real `zar serve`: the
// declared-length refusal before routing, an undeclared cache body above it, the write
// guard's log, and fetch refusals that never leave the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "served.h"

namespace zar::e2e {
namespace {

class ExtensionDataServed : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    if (IsSkipped()) return;
    dir_.Write("_zar/extensions/notes/manifest.json",
               R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N","version":"1.0","main":"main.js",)"
               R"("network_origins":["https://feeds.example"]})");
    dir_.Write("_zar/extensions/notes/main.js", "export default 1;\n");
    dir_.Write("_zar/extensions/quiet/manifest.json",
               R"({"schema":"zar.extension.manifest/v1","id":"quiet","name":"Q","version":"1.0","main":"main.js"})");
    dir_.Write("_zar/extensions/quiet/main.js", "export default 1;\n");
    // Enabled without its host approved; "quiet" stays disabled.
    dir_.Write(".zevarizov/extensions/registry.json",
               R"({"schema":"zar.extension.registry/v1","extensions":[{"id":"notes","enabled":true}]})");
    Serve();
  }
  Reply Put(const std::string& target, const std::string& body, const Headers& h = {}) {
    return Http(port_, "PUT", target, h, body);
  }
  static std::string Chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 65536) {
      std::string piece = body.substr(at, 65536);
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
      out += head + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
};

TEST_F(ExtensionDataServed, DataScopesOverHTTP) {
  Reply empty = Get("/api/v1/extensions/notes/data/settings");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Header("cache-control"), "no-store");
  EXPECT_EQ(empty.body,
            R"({"schema":"zar.extension.data/v1","scope":"settings","schemaVersion":1,"value":null,"version":""})"
            "\n");

  Reply wrote = Put("/api/v1/extensions/notes/data/settings", R"({"schemaVersion":1,"value":{"theme":"dark"},"expectedVersion":""})");
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  Reply again = Put("/api/v1/extensions/notes/data/settings", R"({"schemaVersion":1,"value":1,"expectedVersion":""})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"schema":"zar.extension.http.error/v1","code":"Conflict","detail":"extension data changed; read it again"})");

  // A declared length above 1 MiB never reaches the handler.
  const std::string big = R"({"schemaVersion":1,"value":")" + std::string(2 << 20, 'c') + R"(","expectedVersion":""})";
  Reply declared = Put("/api/v1/extensions/notes/data/cache", big);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(declared.body, "request body too large\n");
  EXPECT_NE(Get("/api/v1/extensions/notes/data/cache").body.find("\"version\":\"\""), std::string::npos);
  // Sent chunked, the same body is the handler's to bound, and the cache takes it.
  Reply chunked = Put("/api/v1/extensions/notes/data/cache", Chunked(big), {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.status, 200) << chunked.body.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(dir_ / ".zevarizov/cache/extensions/notes/cache.json"),
            std::string(R"({"schema":"zar.extension.data/v1","schemaVersion":1,"value":""})").size() + (2 << 20));

  Reply cleared = Http(port_, "DELETE", "/api/v1/extensions/notes/data/cache");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".zevarizov/cache/extensions/notes/cache.json"));
  Reply state = Http(port_, "DELETE", "/api/v1/extensions/notes/data/state");
  EXPECT_EQ(state.status, 400);
  EXPECT_EQ(state.body, R"({"schema":"zar.extension.http.error/v1","code":"Bad Request","detail":"only disposable cache data can be cleared"})");

  Reply disabled = Get("/api/v1/extensions/quiet/data/state");
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(disabled.body, R"({"schema":"zar.extension.http.error/v1","code":"Not Found","detail":"extension is not enabled"})");

  // Every write is logged by the write guard.
  const std::string want = "path=/api/v1/extensions/notes/data/settings";
  std::string log;
  for (int i = 0; i < 500 && log.find(want) == std::string::npos; ++i) {
    log = zar::testing::ReadFile(dir_ / ".zevarizov/log/zar.log");
    if (log.find(want) == std::string::npos) ::usleep(20000);
  }
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(ExtensionDataServed, FetchRefusalsStayOnThisMachine) {
  Reply token = Post("/api/v1/extensions/notes/network/bytes", R"({"url":"https://feeds.example/?Token=1"})");
  EXPECT_EQ(token.status, 400);
  EXPECT_EQ(token.body, "URL query parameter \"Token\" is not supported for public fetches\n");
  // Declared, never approved: the grant check refuses before any lookup or connection.
  Reply ungranted = Post("/api/v1/extensions/notes/network/bytes", R"({"url":"https://feeds.example/a"})");
  EXPECT_EQ(ungranted.status, 400);
  EXPECT_NE(ungranted.body.find("feeds.example"), std::string::npos) << ungranted.body;
  Reply save = Post("/api/v1/extensions/notes/network/file", R"({"url":"https://feeds.example/a","path":"a.bin"})");
  EXPECT_EQ(save.status, 200);
  EXPECT_TRUE(save.body.starts_with("{\"id\":\"\",\"phase\":\"connecting\",\"received\":0}\n")) << save.body;
  EXPECT_NE(save.body.find("\"phase\":\"failed\""), std::string::npos) << save.body;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.bin"));
  Reply path = Post("/api/v1/extensions/notes/network/bytes", R"({"url":"https://feeds.example/a","path":"a.bin"})");
  EXPECT_EQ(path.status, 400);
  EXPECT_EQ(path.body, "read requires a URL only\n");
}

}  // namespace
}  // namespace zar::e2e
