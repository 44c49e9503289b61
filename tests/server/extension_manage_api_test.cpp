// The management and asset routes of UI extensions against a real engine: the list and
// the development links by the caller's address, staging with its media types and
// limits, install, enable and grant bodies with the status chosen from the refusal's
// words, removal, and assets with their types, caching headers, ranges and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "base/json.h"
#include "extensions/development.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/extensions/extension_assets.h"
#include "server/api/extensions/extension_manage.h"
#include "server/api/extensions/extensions.h"
#include "server/engine_adapter.h"
#include "server/origin.h"
#include "server/server.h"
#include "server/ui.h"

namespace zar::server {
namespace {

using namespace api::extensions;
using Handler = void (*)(Server&, app::Engine&, net::ResponseWriter&, net::Request&);

constexpr std::string_view kRemote = "192.0.2.10:40000";

std::string manifestOf(const std::string& id, const std::string& extra = "") {
  return R"({"schema":"zar.extension.manifest/v1","id":")" + id + R"(","name":"N","version":"1.0","main":"main.js")" +
         extra + "}";
}

std::string packageBytes(const std::string& id) {
  zar::testing::ZipWriter z;
  z.Add({.name = "manifest.json", .data = manifestOf(id)});
  z.Add({.name = "main.js", .data = "export default 1;\n", .method = 8});
  return z.Finish();
}

std::string member(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

// The error record, checking it holds exactly its three members.
void expectRecord(net::Recorder w, int status, const std::string& detail) {
  EXPECT_EQ(w.Code(), status) << w.Body();
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::Parse(w.Body());
  ASSERT_TRUE(v) << w.Body();
  EXPECT_EQ(v->Members().size(), 3u) << w.Body();
  EXPECT_EQ(member(w.Body(), "schema"), "zar.extension.http.error/v1");
  EXPECT_EQ(member(w.Body(), "code"), net::StatusText(status));
  if (!detail.empty()) {
    EXPECT_EQ(member(w.Body(), "detail"), detail);
  }
}

void expectPlain(net::Recorder w, int status, const std::string& text) {
  EXPECT_EQ(w.Code(), status) << w.Body();
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), text + "\n");
}

class ExtensionManage : public ::testing::Test {
 protected:
  void SetUp() override {
    zar::testing::WriteFile(dir_ / "_zar/extensions/notes/manifest.json", manifestOf("notes"));
    zar::testing::WriteFile(dir_ / "_zar/extensions/notes/main.js", "export default 1;\n");
    zar::testing::WriteFile(dir_ / "_zar/extensions/notes/lib/core.wasm", std::string("\0asm\1\0\0\0", 8));
    zar::testing::WriteFile(dir_ / "_zar/extensions/hosts/manifest.json",
                            manifestOf("hosts", R"(,"network_origins":["https://feeds.test"])"));
    zar::testing::WriteFile(dir_ / "_zar/extensions/hosts/main.js", "export default 2;\n");
    zar::testing::WriteFile(dev_ / "manifest.json", manifestOf("live"));
    zar::testing::WriteFile(dev_ / "main.js", "export default 3;\n");
    auto engine = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
    auto linked = ::zar::extensions::LinkDevelopment(dir_.Path(), dev_.Path());
    ASSERT_TRUE(linked) << linked.error().Message();
    auto st = engine_->Extensions().SetExtensionEnabledWithOrigins("notes", true, {}, true);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }
  net::Recorder Call(Handler h, const std::string& method, const std::string& target, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> values = {}, std::string_view remote = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}, bool declared = true) {
    net::Recorder w;
    net::Request r = testing::Req(method, target, std::move(body));
    if (!declared) r.ContentLength = -1;
    if (!remote.empty()) r.RemoteAddr = std::string(remote);
    for (auto& [k, v] : values) r.SetPathValue(k, v);
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    h(*server_, *engine_, w, r);
    return w;
  }
  net::Recorder Mutate(Handler h, const std::string& id, const std::string& verb, std::string body) {
    return Call(h, "POST", "/api/v1/extensions/" + id + "/" + verb, std::move(body), {{"id", id}});
  }
  net::Recorder Asset(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view remote = {}) {
    return Call(handleExtensionAsset, "GET", "/runtime/extensions/notes/" + path, {},
                {{"id", path.starts_with("__dev/") ? "live" : "notes"}, {"path", path}}, remote, std::move(headers));
  }
  std::string devRevision() {
    auto dev = engine_->Extensions().ExtensionDevelopment();
    EXPECT_TRUE(dev && dev->size() == 1 && (*dev)[0].Development);
    return dev && !dev->empty() && (*dev)[0].Development ? (*dev)[0].Development->Revision : "";
  }
  net::Recorder Stage(std::string body, std::string type = "application/zip", bool declared = true) {
    return Call(handleExtensionStage, "POST", "/api/v1/extensions/stages", std::move(body), {}, {},
                {{"Content-Type", type}}, declared);
  }

  zar::testing::TempDir dir_{"zar-extmanage-"};
  zar::testing::TempDir dev_{"zar-extdev-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(ExtensionManage, TheFamilyServesAllEighteenRows) {
  EXPECT_EQ(Table().Handlers.size(), 18u);
  EXPECT_EQ(Table().Handlers.size(), Table().Rows.size());
}

TEST_F(ExtensionManage, DevelopmentLinksAreForLocalCallersAlone) {
  net::Recorder local = Call(handleExtensionsList, "GET", "/api/v1/extensions");
  ASSERT_EQ(local.Code(), 200) << local.Body();
  EXPECT_TRUE(local.Body().starts_with(R"({"schema":"zar.extension.http.list/v1","extensions":[)")) << local.Body();
  EXPECT_NE(local.Body().find(R"("source":"development")"), std::string::npos) << local.Body();
  net::Recorder remote = Call(handleExtensionsList, "GET", "/api/v1/extensions", {}, {}, kRemote);
  ASSERT_EQ(remote.Code(), 200);
  EXPECT_EQ(remote.Body().find("development"), std::string::npos) << remote.Body();
  EXPECT_NE(remote.Body().find(R"("id":"notes")"), std::string::npos) << remote.Body();

  net::Recorder dev = Call(handleExtensionDevelopment, "GET", "/api/v1/extensions/development");
  ASSERT_EQ(dev.Code(), 200);
  EXPECT_EQ(dev.Headers().Get("Cache-Control"), "no-store");
  EXPECT_TRUE(dev.Body().starts_with(R"({"schema":"zar.extension.development/v1","extensions":[{"schema")"))
      << dev.Body();
  EXPECT_NE(dev.Body().find(R"("id":"live")"), std::string::npos);

  for (std::string_view addr : {kRemote, std::string_view("[2001:db8::1]:80"), std::string_view("127.0.0.1"),
                                std::string_view("::1:80"), std::string_view("localhost:80")}) {
    expectPlain(Call(handleExtensionDevelopment, "GET", "/api/v1/extensions/development", {}, {}, addr), 403,
                "extension development is local-only");
  }
  for (std::string_view addr : {"[::1]:5000", "127.8.0.1:5000", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(extensionDevelopmentLocal(addr)) << addr;
  }

  const std::string rev = devRevision();
  for (std::string path : {"__dev/" + rev + "/main.js", "./__dev/" + rev + "/main.js", "__dev\\" + rev + "\\main.js",
                           "x/../__dev/" + rev + "/main.js"}) {
    net::Recorder w = Call(handleExtensionAsset, "GET", "/runtime/extensions/live/x", {}, {{"id", "live"}, {"path", path}},
                           kRemote);
    expectPlain(w, 403, "extension development is local-only");
    EXPECT_EQ(Call(handleExtensionAsset, "GET", "/runtime/extensions/live/x", {}, {{"id", "live"}, {"path", path}})
                  .Body(),
              "export default 3;\n")
        << path;
  }
  EXPECT_EQ(Asset("main.js", {}, kRemote).Code(), 200);
}

TEST_F(ExtensionManage, DevelopmentLinksAreAddedAndRemovedByLocalCallers) {
  zar::testing::TempDir other{"zar-extdev-other-"};
  zar::testing::WriteFile(other / "manifest.json", manifestOf("draft"));
  zar::testing::WriteFile(other / "main.js", "export default 4;\n");
  zar::testing::TempDir bare{"zar-extdev-bare-"};
  zar::testing::WriteFile(bare / "main.js", "export default 5;\n");
  auto attach = [&](std::string body, std::string_view remote = {}) {
    return Call(handleExtensionDevelopmentAttach, "POST", "/api/v1/extensions/development", std::move(body), {}, remote);
  };
  auto listed = [&] {
    auto dev = engine_->Extensions().ExtensionDevelopment();
    std::vector<std::string> ids;
    for (const auto& rec : dev ? *dev : std::vector<::zar::extensions::Record>{}) ids.push_back(rec.ID);
    return ids;
  };

  struct Refusal {
    std::string body;
    std::string detail;  // a prefix of the record's detail
  };
  for (const Refusal& c : std::vector<Refusal>{
           {R"({"source":")" + bare.Path() + R"("})", "manifest: "},
           {"", "invalid development link request: EOF"},
           {"{}", "invalid development link request: source is required"},
           {R"({"source":"/x","other":1})", "invalid development link request: "},
           {R"({"source":"/x"} {})", "invalid development link request: development link request must contain one"},
       }) {
    net::Recorder w = attach(c.body);
    expectRecord(w, 400, "");
    EXPECT_TRUE(member(w.Body(), "detail").starts_with(c.detail)) << c.body << " -> " << w.Body();
  }
  expectPlain(attach(R"({"source":")" + other.Path() + R"("})", kRemote), 403, "extension development is local-only");
  EXPECT_EQ(listed(), std::vector<std::string>{"live"});

  net::Recorder ok = attach(R"({"source":")" + other.Path() + R"("})");
  ASSERT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(ok.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"draft","attached":true})" "\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft", "live"}));

  auto detach = [&](const std::string& id, std::string_view remote = {}) {
    return Call(handleExtensionDevelopmentDetach, "DELETE", "/api/v1/extensions/development/" + id, {}, {{"id", id}},
                remote);
  };
  expectPlain(detach("draft", kRemote), 403, "extension development is local-only");
  expectRecord(detach("../x"), 400, "");
  net::Recorder gone = detach("draft");
  ASSERT_EQ(gone.Code(), 200) << gone.Body();
  EXPECT_EQ(gone.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"draft","removed":true})" "\n");
  EXPECT_EQ(listed(), std::vector<std::string>{"live"});
  // The folder itself stays where it was.
  EXPECT_TRUE(std::filesystem::exists(other / "manifest.json"));
}

TEST_F(ExtensionManage, StageUploads) {
  const std::string zip = packageBytes("pkg");
  for (std::string type : {"application/zip; charset=binary", "APPLICATION/ZIP", "application/octet-stream",
                           "application/vnd.zar.extension+zip"}) {
    net::Recorder w = Stage(zip, type);
    EXPECT_EQ(w.Code(), 200) << type << ": " << w.Body();
  }
  for (std::string type : {"text/plain", "", "application/zip; charset", "application/", "application/zip;a=\"b"}) {
    expectRecord(Stage(zip, type), 400, "Content-Type must be application/vnd.zar.extension+zip or application/zip");
  }

  net::Recorder good = Stage(zip);
  ASSERT_EQ(good.Code(), 200) << good.Body();
  const std::string token = member(good.Body(), "stage_token");
  EXPECT_TRUE(good.Body().starts_with(R"({"schema":"zar.extension.http.stage/v1","stage_token":"stg-)"));
  EXPECT_EQ(token.size(), 40u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), std::string::npos) << token;
  EXPECT_TRUE(member(good.Body(), "archive_digest").starts_with("sha256:"));
  const std::string expires = member(good.Body(), "expires_at");
  EXPECT_EQ(expires.size(), 20u) << expires;  // 2026-01-02T03:04:05Z
  EXPECT_TRUE(expires.ends_with("Z"));
  EXPECT_NE(good.Body().find(R"("state":"staged")"), std::string::npos) << good.Body();

  net::Recorder found = Call(handleExtensionStageGet, "GET", "/api/v1/extensions/stages/" + token, {}, {{"token", token}});
  EXPECT_EQ(found.Code(), 200);
  EXPECT_EQ(member(found.Body(), "stage_token"), token);
  expectRecord(Call(handleExtensionStageGet, "GET", "/x", {}, {{"token", "stg-0"}}), 404, "");

  const std::string too_large = "compressed upload exceeds 33554432 bytes";
  net::Request declared = testing::Req("POST", "/api/v1/extensions/stages", "x");
  declared.ContentLength = 33554433;
  declared.Headers.Set("Content-Type", "application/zip");
  net::Recorder w;
  handleExtensionStage(*server_, *engine_, w, declared);
  expectRecord(w, 413, too_large);
  // An undeclared body is cut one byte past the limit; exactly the limit is read whole.
  expectRecord(Stage(std::string(33554433, 'z'), "application/zip", false), 413, too_large);
  net::Recorder at_limit = Stage(std::string(33554432, 'z'), "application/zip", false);
  EXPECT_EQ(at_limit.Code(), 400);
  EXPECT_NE(member(at_limit.Body(), "detail"), too_large);
  expectRecord(Stage("not a zip"), 400, "");
}

TEST_F(ExtensionManage, InstallEnableGrantsAndRemove) {
  for (std::string body : {"", " ", "{", "[1]", R"({"stage_token":1})"}) {
    net::Recorder w = Mutate(handleExtensionInstall, "pkg", "install", body);
    expectRecord(w, 400, "");
    EXPECT_TRUE(member(w.Body(), "detail").starts_with("invalid install request: ")) << body << ": " << w.Body();
  }
  expectRecord(Mutate(handleExtensionInstall, "pkg", "install", "{}"), 400,
               "extension package: stage_token or package is required");
  const std::string token = member(Stage(packageBytes("pkg")).Body(), "stage_token");
  net::Recorder installed =
      Mutate(handleExtensionInstall, "pkg", "install", R"({"stage_token":")" + token + R"(","other":1} trailing)");
  ASSERT_EQ(installed.Code(), 200) << installed.Body();
  EXPECT_TRUE(installed.Body().starts_with(R"({"schema":"zar.extension.http.stage/v1","info":{)")) << installed.Body();
  EXPECT_EQ(installed.Body().find("stage_token"), std::string::npos);

  net::Recorder on = Mutate(handleExtensionEnable, "pkg", "enable", "");
  EXPECT_EQ(on.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"pkg","enabled":true})"
                       "\n");
  net::Recorder off = Mutate(handleExtensionDisable, "pkg", "disable", R"({"origins":[]})");
  EXPECT_EQ(off.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"pkg","enabled":false})"
                        "\n");
  struct Refusal {
    Handler h;
    std::string id, verb, body;
    int status;
    std::string detail;
  } refusals[] = {
      {handleExtensionEnable, "pkg", "enable", R"({"origins":[],"x":1})", 400, "json: unknown field \"x\""},
      {handleExtensionEnable, "pkg", "enable", R"({"origins":[]} {})", 400,
       "grant request must contain one JSON document"},
      {handleExtensionEnable, "hosts", "enable", "", 400,
       "extension \"hosts\" requires approval of its declared HTTPS hosts"},
      {handleExtensionEnable, "hosts", "enable", R"({"origins":["https://other.test","https://feeds.test"]})", 400,
       "approve the complete declared host list before enabling the Extension"},
      {handleExtensionEnable, "gone", "enable", "", 400, ""},
      {handleExtensionDisable, "pkg", "disable", R"({"origins":["https://feeds.test"]})", 400,
       "cannot approve hosts while disabling an Extension"},
      {handleExtensionGrants, "pkg", "network/grants", R"({"origins":[)" + std::string(16384, ' ') + "]}", 400,
       "http: request body too large"},
      {handleExtensionGrants, "pkg", "network/grants", R"({"origins":[]}x)", 400,
       "grant request must contain one JSON document"},
      {handleExtensionGrants, "pkg", "network/grants", "", 400, "extension \"pkg\" is not enabled"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.id + " " + c.verb + " " + c.body.substr(0, 60));
    expectRecord(Mutate(c.h, c.id, c.verb, c.body), c.status, c.detail);
  }

  net::Recorder granted = Mutate(handleExtensionGrants, "notes", "network/grants", "");
  EXPECT_EQ(granted.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"notes","origins":null})"
                            "\n");
  granted = Mutate(handleExtensionGrants, "notes", "network/grants", R"({"origins":[]})");
  EXPECT_EQ(member(granted.Body(), "origins"), "[]");

  net::Recorder removed = Mutate(handleExtensionRemove, "pkg", "", "");
  EXPECT_EQ(removed.Body(), R"({"schema":"zar.extension.http.mutation/v1","id":"pkg","removed":true})"
                            "\n");
  net::Recorder packages = Call(handleExtensionPackages, "GET", "/api/v1/extensions/packages");
  EXPECT_EQ(packages.Body(), R"({"schema":"zar.extension.http.packages/v1","packages":[]})"
                             "\n");
}

TEST_F(ExtensionManage, ARegistryThatCannotBeWrittenIs500) {
  // The registry is a folder: a file-system failure that names no refusal.
  std::filesystem::remove(dir_ / ".zevarizov/extensions/registry.json");
  std::filesystem::create_directories(dir_ / ".zevarizov/extensions/registry.json/x");
  net::Recorder w = Mutate(handleExtensionEnable, "notes", "enable", "");
  expectRecord(w, 500, "");
  EXPECT_NE(member(w.Body(), "detail").find("directory"), std::string::npos) << w.Body();
  expectRecord(Call(handleExtensionsList, "GET", "/api/v1/extensions"), 500, "");
  expectRecord(Call(handleExtensionPackages, "GET", "/api/v1/extensions/packages"), 500, "");
}

TEST_F(ExtensionManage, Assets) {
  net::Recorder first = Asset("main.js");
  ASSERT_EQ(first.Code(), 200) << first.Body();
  EXPECT_EQ(first.Body(), "export default 1;\n");
  EXPECT_EQ(first.Headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(first.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.Headers().Get("Cache-Control"), "no-cache");
  const std::string since = first.Headers().Get("Last-Modified");
  ASSERT_FALSE(since.empty());
  net::Recorder again = Asset("main.js", {{"If-Modified-Since", since}});
  EXPECT_EQ(again.Code(), 304);
  EXPECT_EQ(again.Body(), "");

  net::Recorder part = Asset("lib/core.wasm", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.Code(), 206);
  EXPECT_EQ(part.Body(), "asm");
  EXPECT_EQ(part.Headers().Get("Content-Range"), "bytes 1-3/8");
  EXPECT_EQ(part.Headers().Get("Content-Type"), "application/wasm");
  EXPECT_EQ(part.Headers().Get("X-Content-Type-Options"), "nosniff");

  const std::string dev = "__dev/" + devRevision() + "/main.js";
  net::Recorder d1 = Asset(dev);
  ASSERT_EQ(d1.Code(), 200) << d1.Body();
  EXPECT_EQ(d1.Body(), "export default 3;\n");
  EXPECT_EQ(d1.Headers().Get("Cache-Control"), "no-store");
  net::Recorder d2 = Asset(dev, {{"If-Modified-Since", d1.Headers().Get("Last-Modified")}, {"If-None-Match", "*"}});
  EXPECT_EQ(d2.Code(), 200);
  EXPECT_EQ(d2.Body(), "export default 3;\n");

  expectRecord(Asset("lib"), 404, "extension asset is a directory");
  expectRecord(Asset("missing.js"), 404, "");
  expectRecord(Asset("../hosts/main.js"), 400, "invalid extension asset path");
  std::filesystem::create_symlink(dir_ / "_zar/extensions/hosts/main.js", dir_ / "_zar/extensions/notes/out.js");
  expectRecord(Asset("out.js"), 400, "extension asset escapes extension root");
  net::Recorder off = Call(handleExtensionAsset, "GET", "/runtime/extensions/hosts/main.js", {},
                           {{"id", "hosts"}, {"path", "main.js"}});
  expectRecord(off, 404, "extension \"hosts\" is disabled");
}

TEST(ExtensionMediaTypes, TheKindsABrowserModuleLoads) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/main.js", "text/javascript; charset=utf-8"}, {"main.MJS", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},          {"index.html", "text/html; charset=utf-8"},
      {"data.json", "application/json"},               {"icon.svg", "image/svg+xml"},
      {"a.png", "image/png"},                          {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},                        {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},                        {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff", "font/woff"},                         {"f.woff2", "font/woff2"},
      {"lib/core.wasm", "application/wasm"},           {"dir.js/noext", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

}  // namespace
}  // namespace zar::server
