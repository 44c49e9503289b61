// The UI extension routes through a real `zar serve`: packages made with zip, uploaded,
// installed and served to curl with conditional and ranged requests, the upload limits
// before and inside the handler, the write guard's log, a read-only server that refuses
// every change, and a signed-in user who may read but not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

const std::string kManifest =
    R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"Notes","version":"1.0","main":"main.mjs"})";

// The changes of the family, each with a body that would pass its decoding.
struct Change {
  std::string method, target, body;
};
const std::vector<Change> kChanges = {
    {"POST", "/api/v1/extensions/stages", "PK"},
    {"POST", "/api/v1/extensions/notes/install", "{}"},
    {"POST", "/api/v1/extensions/notes/enable", ""},
    {"POST", "/api/v1/extensions/notes/disable", ""},
    {"POST", "/api/v1/extensions/notes/network/grants", R"({"origins":[]})"},
    {"POST", "/api/v1/extensions/notes/network/bytes", R"({"url":"https://feeds.example/a"})"},
    {"POST", "/api/v1/extensions/notes/network/file", R"({"url":"https://feeds.example/a","path":"a.bin"})"},
    {"PUT", "/api/v1/extensions/notes/data/state", R"({"schemaVersion":1,"value":1,"expectedVersion":""})"},
    {"DELETE", "/api/v1/extensions/notes/data/cache", ""},
    {"DELETE", "/api/v1/extensions/notes", ""},
};
// Reads, each with the status it answers in the fixture's project.
const std::vector<std::pair<std::string, int>> kReads = {
    {"/api/v1/extensions", 200},
    {"/api/v1/extensions/development", 200},
    {"/api/v1/extensions/packages", 200},
    {"/api/v1/extensions/stages/stg-0", 404},
    {"/api/v1/extensions/notes/data/state", 200},
    {"/runtime/extensions/notes/main.mjs", 200},
};

class ExtensionAPIServed : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    if (IsSkipped()) return;
    dir_.Write("_zar/extensions/notes/manifest.json", kManifest);
    dir_.Write("_zar/extensions/notes/main.mjs", "export default 1;\n");
    dir_.Write("_zar/extensions/notes/lib/core.wasm", std::string("\0asm\1\0\0\0", 8));
    dir_.Write(".zevarizov/extensions/registry.json",
               R"({"schema":"zar.extension.registry/v1","extensions":[{"id":"notes","enabled":true}]})");
  }
  Reply Call(const Change& c, const Headers& h = {}) { return Http(port_, c.method, c.target, h, c.body); }
};

TEST_F(ExtensionAPIServed, PackagesAssetsAndUploadLimitsWithCurl) {
  Serve();
  // A package made with zip, staged, installed over the folder and enabled.
  const std::string pkg = dir_ / "pkg";
  zar::testing::WriteFile(pkg + "/manifest.json", R"({"schema":"zar.extension.manifest/v1","id":"boxed",)"
                                                  R"("name":"Boxed","version":"2.0","main":"main.js"})");
  zar::testing::WriteFile(pkg + "/main.js", "export const boxed = true;\n");
  int zipped = -1;
  Tool({"/usr/bin/sh", "-c", "cd pkg && /usr/bin/zip -q -X ../boxed.zyrextension manifest.json main.js"}, &zipped);
  ASSERT_EQ(zipped, 0) << zar::testing::ReadFile(dir_ / "tool.err");
  std::string staged = Curl({"-X", "POST", "-H", "Content-Type: application/vnd.zar.extension+zip",
                             "--data-binary", "@boxed.zyrextension"},
                            "/api/v1/extensions/stages");
  ASSERT_TRUE(staged.starts_with("HTTP/1.1 200")) << staged;
  const std::string body = BodyOf(staged);
  size_t at = body.find("\"stage_token\":\"");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string token = body.substr(at + 15, 40);
  EXPECT_TRUE(token.starts_with("stg-")) << token;
  Reply looked = Get("/api/v1/extensions/stages/" + token);
  EXPECT_EQ(looked.status, 200) << looked.body;
  Reply installed = Post("/api/v1/extensions/boxed/install", R"({"stage_token":")" + token + "\"}");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_NE(installed.body.find(R"("id":"boxed")"), std::string::npos) << installed.body;
  Reply enabled = Post("/api/v1/extensions/boxed/enable", "");
  EXPECT_EQ(enabled.body, R"({"schema":"zar.extension.http.mutation/v1","id":"boxed","enabled":true})"
                          "\n");
  std::string first = Curl({}, "/runtime/extensions/boxed/main.js");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_EQ(BodyOf(first), "export const boxed = true;\n");
  EXPECT_EQ(HeaderOf(first, "content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderOf(first, "x-content-type-options"), "nosniff");
  EXPECT_EQ(HeaderOf(first, "cache-control"), "no-cache");
  const std::string since = HeaderOf(first, "last-modified");
  std::string again = Curl({"-H", "If-Modified-Since: " + since}, "/runtime/extensions/boxed/main.js");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 304")) << again;
  std::string part = Curl({"-r", "1-3"}, "/runtime/extensions/notes/lib/core.wasm");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
  EXPECT_EQ(HeaderOf(part, "content-range"), "bytes 1-3/8");
  EXPECT_EQ(BodyOf(part), "asm");
  std::string folder = Curl({}, "/runtime/extensions/notes/lib");
  EXPECT_TRUE(folder.starts_with("HTTP/1.1 404")) << folder;
  EXPECT_EQ(BodyOf(folder),
            R"({"schema":"zar.extension.http.error/v1","code":"Not Found","detail":"extension asset is a directory"})");

  // Declared past the limit, the core refuses before routing; sent chunked, the handler does.
  const std::string over(33554433, 'z');
  zar::testing::WriteFile(dir_ / "over.bin", over);
  const std::string refusal =
      R"({"schema":"zar.extension.http.error/v1","code":"Request Entity Too Large","detail":"compressed upload exceeds 33554432 bytes"})";
  for (bool chunked : {false, true}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/zip", "--data-binary", "@over.bin"};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked", "-H", "Expect:"});
    std::string big = Curl(args, "/api/v1/extensions/stages");
    EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << chunked << ": " << big.substr(0, 300);
    EXPECT_EQ(BodyOf(big), refusal) << chunked;
  }
  std::string text = Curl({"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "@boxed.zyrextension"},
                          "/api/v1/extensions/stages");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 400")) << text;
  EXPECT_NE(BodyOf(text).find("Content-Type must be application/vnd.zar.extension+zip or application/zip"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / ".zevarizov/extensions/staging"));

  // Each change the guard let through is a "write" event of the project log.
  Reply removed = Http(port_, "DELETE", "/api/v1/extensions/boxed");
  EXPECT_EQ(removed.body, R"({"schema":"zar.extension.http.mutation/v1","id":"boxed","removed":true})"
                          "\n");
  for (std::string path : {"/api/v1/extensions/stages", "/api/v1/extensions/boxed/install",
                           "/api/v1/extensions/boxed/enable", "/api/v1/extensions/boxed"}) {
    const std::string line = LogLine("path=" + path + " ");
    ASSERT_FALSE(line.empty()) << path;
    EXPECT_NE(line.find("write"), std::string::npos) << line;
  }
}

TEST_F(ExtensionAPIServed, AReadOnlyServerRefusesEveryChangeAndStillReads) {
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  port_ = FreePort();
  Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  for (const Change& c : kChanges) {
    Reply got = Call(c);
    EXPECT_EQ(got.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(got.body, "server is read-only\n") << c.target;
    EXPECT_EQ(got.Header("content-type"), "text/plain; charset=utf-8");
  }
  for (const auto& [target, status] : kReads) EXPECT_EQ(Get(target).status, status) << target;
}

TEST_F(ExtensionAPIServed, AReaderMayReadButNotChange) {
  const std::string pw = dir_ / "pw.txt";
  zar::testing::WriteFile(pw, "correct horse\n");
  ASSERT_EQ(RunIn(dir_, {"user", "add", "reader", "--allow", "read", "--password-stdin"}, pw).code, 0);
  Serve();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  Reply login = Http(port_, "POST", "/api/v1/login", {{"Origin", origin}, {"Content-Type", "application/json"}},
                     R"({"name":"reader","password":"correct horse"})");
  ASSERT_EQ(login.status, 204) << login.body;
  const std::string cookie = login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));
  EXPECT_EQ(Get("/api/v1/extensions").body.find("\"extensions\""), std::string::npos);  // signed out: refused
  for (const Change& c : kChanges) {
    Reply got = Call(c, {{"Cookie", cookie}});
    EXPECT_EQ(got.status, 403) << c.target;
    EXPECT_EQ(got.body, "forbidden: missing capability write\n") << c.target;
  }
  for (const auto& [target, status] : kReads) EXPECT_EQ(Get(target, {{"Cookie", cookie}}).status, status) << target;
}

}  // namespace
}  // namespace zar::e2e
