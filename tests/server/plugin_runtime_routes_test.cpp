// The plugin runtime files through a real server on a loopback port over a real engine:
// the embedded bootstrap files and the frame that inlines the bootstrap, admin assets,
// bridge sessions and the bridge's message limit, package runtimes extracted from a real
// release into the cache, and operator players from the project's player folder. What
// cannot be served is a plain-text 404 that ends with a line feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "plugin_project_server.h"
#include "plugincontract/bridge/iframe.h"
#include "plugins/contrib/package_runtimes.h"
#include "server/origin.h"
#include "users/users.h"

namespace zar::server::plugin_runtime_routes_test {
namespace {

using net::testing::Reply;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNotFound = "404 page not found\n";

std::string member(const std::string& body, std::string_view name) { return testing::JSONMember(body, name); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void expectNotFound(const Reply& r) {
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, kNotFound);
}

std::string executable(std::string_view id, std::string_view profile, std::string_view extra) {
  return "\n[[contributions.executable]]\nid = \"" + std::string(id) +
         "\"\naccept = { extensions = [\".pkg\"] }\ninspect_entrypoint = \"exinspect\"\nextract_entrypoint = "
         "\"exextract\"\nruntime_profile = \"" + std::string(profile) + "\"\n" + std::string(extra);
}

class PluginRuntimeRoutes : public testing::PluginProjectServer {
 protected:
  // A release of id whose executable contribution is extra; a unique marker keeps its
  // digest apart from every other test's, so no process-wide slot outlives its archive.
  plugins::runtimetest::Release Add(const std::string& id, const std::string& contribution,
                                    const std::vector<std::pair<std::string, std::string>>& members = {}) {
    auto r = proj_.Add(id, plugins::runtimetest::Guest("echo"), [&](zar::testing::PluginPackage& p) {
      for (const auto& [path, bytes] : members) p.Set(path, bytes);
      p.Set("web/marker.txt", proj_.dir.Path());
      p.Manifest += contribution + "\n[[requests]]\ncapability = \"project.files.read-selected\"\n";
    });
    proj_.Entry(id).Grants->Grants.push_back(plugins::RegistryGrant{"project.files.read-selected", {}});
    proj_.Save();
    return r;
  }
};

TEST_F(PluginRuntimeRoutes, BootstrapFilesServeWithPluginsSwitchedOff) {
  Serve("[features]\nplugins = false\n");
  const std::string script(plugincontract::bridge::BootstrapBytes("").value());
  const std::string digest = plugincontract::bridge::BootstrapSHA256Hex("").value();
  const std::string csp = plugincontract::bridge::FrozenIframeCSP(digest).value();

  Reply frame = Do("GET", "/runtime/plugin-bootstrap/v1/frame.html");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.body, "<!DOCTYPE html><html><head></head><body><script>" + script + "</script></body></html>");
  EXPECT_EQ(frame.Header("content-type"), "text/html; charset=utf-8");
  for (const std::string& target :
       {std::string("/runtime/plugin-bootstrap/v1/frame.html"), "/runtime/plugin-bootstrap/v1/" + digest + "/frame.html"}) {
    SCOPED_TRACE(target);
    Reply head = Do("HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-security-policy"), csp);
    EXPECT_EQ(head.Header("cache-control"), kImmutable);
    EXPECT_EQ(head.Header("x-frame-options"), "SAMEORIGIN");
  }
  expectNotFound(Do("GET", "/runtime/plugin-bootstrap/v1/" + std::string(64, '0') + "/frame.html"));

  Reply current = Do("GET", "/runtime/plugin-bootstrap/v1/" + digest + "/bootstrap.js");
  EXPECT_EQ(current.body, script);
  EXPECT_EQ(current.Header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(current.Header("cache-control"), kImmutable);
  EXPECT_EQ(Do("GET", "/runtime/plugin-bootstrap/v1/bootstrap.js").Header("cache-control"), kImmutable);
  // An older digest still gets today's script, but never cached under that address.
  Reply stale = Do("GET", "/runtime/plugin-bootstrap/v1/0123/bootstrap.js");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, script);
  EXPECT_EQ(stale.Header("cache-control"), "no-cache");

  Reply css = Do("GET", "/runtime/plugin-bootstrap/v1/plugin-chrome.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, std::string(plugincontract::bridge::BrowserChromeCSSBytes("").value()));
  Reply theme = Do("GET", "/runtime/plugin-bootstrap/v1/occupancy-theme.js");
  EXPECT_EQ(theme.status, 200);
  EXPECT_EQ(theme.body, std::string(plugincontract::bridge::OccupancyThemeBytes("").value()));

  // The guarded routes of the same family are gone.
  EXPECT_EQ(Do("GET", "/api/v1/plugins/bridge/info").status, 404);
}

TEST_F(PluginRuntimeRoutes, BridgeSessionsMessagesAndAdminAssets) {
  Serve();
  Reply info = Do("GET", "/api/v1/plugins/bridge/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_TRUE(info.body.starts_with(R"({"bootstrap_sha256":")")) << info.body;
  EXPECT_EQ(member(info.body, "schema"), "zar.plugin.http.plugins-bridge-info/v1");
  EXPECT_EQ(member(info.body, "label"), "zar-browser-plugin-bootstrap/v1");

  Reply missing = Do("POST", "/api/v1/plugins/bridge/sessions", R"({"plugin_id":"a.b","content_digest":"sha256:x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(member(missing.body, "detail"), "plugin_id, content_digest, and contribution_id are required");
  EXPECT_EQ(Do("POST", "/api/v1/plugins/bridge/sessions",
               R"({"plugin_id":"a.b","content_digest":"sha256:x","contribution_id":"v","more":1})")
                .status,
            400);
  Reply opened = Do("POST", "/api/v1/plugins/bridge/sessions",
                    R"({"plugin_id":"a.b","content_digest":"sha256:x","contribution_id":"v"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = member(opened.body, "session_id");
  ASSERT_FALSE(session.empty());

  // Exactly the limit reaches the host, which answers in its own terms; one byte more
  // is the route's refusal.
  const std::string head = R"({"schema":"zar.browser-bridge/v1","pad":")";
  std::string at_limit = head + std::string(1048576 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 1048576u);
  Reply reached = Do("POST", "/api/v1/plugins/bridge/sessions/" + session + "/messages", at_limit);
  EXPECT_NE(member(reached.body, "detail"), "message too large") << reached.body.substr(0, 300);
  EXPECT_NE(reached.status, 413);
  Reply over = Do("POST", "/api/v1/plugins/bridge/sessions/" + session + "/messages", at_limit + " ");
  EXPECT_EQ(over.status, 422) << over.body.substr(0, 300);
  EXPECT_EQ(member(over.body, "code"), "plugin.bridge_limit_exceeded");
  EXPECT_EQ(member(over.body, "detail"), "message too large");

  Reply gone = Do("DELETE", "/api/v1/plugins/bridge/sessions/never-made");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/plugins/bridge/sessions/" + session).status, 204);

  Reply view = Do("GET", "/api/v1/plugins/contributions");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_TRUE(view.body.starts_with(R"({"schema":"zar.plugin.http.plugins-contributions/v1","viewers":)")) << view.body;
  ASSERT_FALSE(view.Header("etag").empty());
  EXPECT_EQ(Do("GET", "/api/v1/plugins/contributions", "", "If-None-Match: " + view.Header("etag") + "\r\n").status,
            304);
  Reply no_path = Do("GET", "/api/v1/plugins/contributions/viewers?path=%20");
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(member(no_path.body, "detail"), "path query is required");
  Reply gone_file = Do("GET", "/api/v1/plugins/contributions/viewers?path=nowhere.txt");
  EXPECT_EQ(gone_file.status, 500) << gone_file.body;
  EXPECT_EQ(member(gone_file.body, "code"), "plugin.internal");

  for (const char* target : {"/runtime/plugin-admin/a.b/sha256:x/browser/admin/app.JS",
                             "/runtime/plugin-admin/a.b/sha256:x/browser/other/app.js",
                             "/runtime/plugin-admin/a.b/md5:x/browser/admin/app.js",
                             "/runtime/plugin-admin/a.b/sha256:x/browser/admin/app.js"}) {
    SCOPED_TRACE(target);
    expectNotFound(Do("GET", target));
  }
}

TEST_F(PluginRuntimeRoutes, PackageRuntimeFilesComeFromTheMaterialisedCache) {
  auto bundle = Add("demo.rt", executable("rt", "package-runtime",
                                          "runtime_root = \"web\"\nruntime_transport = \"bundle-channel\"\n"),
                    {{"web/index.html", "<!doctype html><p>runtime</p>"},
                     {"web/cores/nes-wasm.data", "core"},
                     {"web/cores/reports/own.json", R"({"own":true})"},
                     {"web/app.JS", "x"}});
  auto plain = Add("demo.plain", executable("rt", "package-runtime", "runtime_root = \"web\"\n"),
                   {{"web/index.html", "plain"}});
  Serve("[features]\nplugins = false\n");
  const std::string hex = bundle.Digest.substr(7);
  const std::string base = "/runtime/plugins/" + hex + "/";

  Reply ranged = Do("GET", base + "index.html", "", "Range: bytes=0-9\r\n");
  EXPECT_EQ(ranged.status, 206) << ranged.body;
  EXPECT_EQ(ranged.body, "<!doctype ");
  EXPECT_EQ(ranged.Header("cache-control"), kImmutable);
  EXPECT_EQ(ranged.Header("content-security-policy"), kRuntimeCSP);
  EXPECT_EQ(ranged.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(ranged.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(ranged.Header("last-modified").empty());
  const std::string cache = plugins::contrib::PackageRuntimeCacheDir(proj_.dir.Path(), bundle.Digest);
  EXPECT_EQ(base::TrimSpace(zar::testing::ReadFile(base::Join(cache, ".zar-materialized"))), bundle.Digest);
  EXPECT_EQ(Do("GET", base).body, "<!doctype html><p>runtime</p>");
  EXPECT_EQ(Do("GET", base + "app.JS").Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Do("GET", base + "cores/reports/own.json").body, R"({"own":true})");

  Reply other = Do("GET", "/runtime/plugins/" + plain.Digest.substr(7) + "/");
  EXPECT_EQ(other.body, "plain");
  EXPECT_EQ(other.Header("access-control-allow-origin"), "");

  // A core without its own report gets a stand-in report, dated by its data file when there is one.
  auto data = base::Stat(base::Join(cache, "cores/nes-wasm.data"));
  ASSERT_TRUE(data);
  const std::string stamp = base::FormatRfc3339(base::Time::FromUnixNano(data->mtime_ns));
  Reply standin = Do("GET", base + "cores/reports/nes.json");
  EXPECT_EQ(standin.status, 200);
  EXPECT_EQ(standin.Header("content-type"), "application/json");
  EXPECT_EQ(standin.Header("cache-control"), "no-store");
  EXPECT_EQ(standin.body, R"({"buildEnd":")" + stamp + R"(","buildStart":")" + stamp +
                           R"(","core":"nes","options":{"supportsMouse":true}})");
  Reply nodata = Do("GET", base + "cores/reports/snes.json");
  EXPECT_EQ(nodata.body, R"({"buildEnd":"zar-stub","buildStart":"zar-stub","core":"snes","options":{"supportsMouse":true}})");
  Reply head = Do("HEAD", base + "cores/reports/snes.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(nodata.body.size()));
  EXPECT_TRUE(head.body.empty());

  for (const std::string& target :
       {base + "cores/reports/deep/nes.json", base + "cores/reports/.json", base + "missing.html",
        "/runtime/plugins/" + upper(hex) + "/index.html", "/runtime/plugins/" + hex.substr(1) + "/index.html",
        "/runtime/plugins/" + std::string(64, 'e') + "/index.html"}) {
    SCOPED_TRACE(target);
    expectNotFound(Do("GET", target));
  }
  Reply post = Do("POST", base + "index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
}

// The page a static player plays in is made from its manifest's words, so they reach it
// as text, never as markup.
TEST_F(PluginRuntimeRoutes, StaticPlayersPlayInTheirOwnPageAndServeOnlyWhatTheyDeclare) {
  const std::string script = "window.Tunes = {};";
  const std::string player =
      R"({"schema":"zar.plugin.static-player.manifest/v1","id":"tunes","version":"1","title":"<b>Tunes</b>",)"
      R"("entry":{"html":"static-player/index.html","script":"static-player/my app.js"},)"
      R"("embed_api":{"global":"Tunes\"x","mount":"start","destroy":"stop"},"extensions":[".pkg"],)"
      R"("assets":[{"path":"static-player/my app.js","sha256":"sha256:)" +
      base::Sha256Hex(script) + R"("}]})";
  auto release = Add("demo.tunes", executable("rt", "package-runtime", "runtime_root = \"web\"\n") + "\n[static_player]\nenabled = true\n",
                     {{"web/index.html", "runtime"},
                      {"static-player/static-player.manifest.json", player},
                      {"static-player/index.html", "<html></html>"},
                      {"static-player/my app.js", script}});
  Serve();
  const std::string base = "/runtime/static-players/" + release.Digest.substr(7) + "/";

  Reply page = Do("GET", base + "embed");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("content-security-policy"), kRuntimeCSP);
  EXPECT_EQ(page.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_NE(page.body.find("<title>&lt;b&gt;Tunes&lt;/b&gt;</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(<script src="/assets/player-static.js" data-script=")" + base +
                           R"(files/static-player/my%20app.js" data-global="Tunes&#34;x" data-mount="start" )"
                           R"(data-destroy="stop"></script>)"),
            std::string::npos)
      << page.body;

  Reply file = Do("GET", base + "files/static-player/my%20app.js");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, script);
  EXPECT_EQ(file.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(file.Header("cache-control"), kImmutable);
  EXPECT_EQ(file.Header("content-security-policy"), kRuntimeCSP);
  Reply head = Do("HEAD", base + "files/static-player/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "13");
  EXPECT_TRUE(head.body.empty());

  for (const std::string& target :
       {base + "files/static-player/static-player.manifest.json", base + "files/zar-plugin.toml",
        base + "files/web/index.html", "/runtime/static-players/" + std::string(64, 'e') + "/embed",
        "/runtime/static-players/" + std::string(64, 'e') + "/files/static-player/my%20app.js"}) {
    SCOPED_TRACE(target);
    expectNotFound(Do("GET", target));
  }
  EXPECT_EQ(Do("POST", base + "embed").status, 405);
}

TEST_F(PluginRuntimeRoutes, OperatorPlayersServeOnlyCompleteSlotsInsideTheirFolder) {
  Add("demo.player", executable("emu", "operator-player",
                                "player_id = \"emu\"\nplayer_checklist = { files = [\"rom.bin\"] }\n") +
                         executable("bare", "operator-player", "player_id = \"bare\"\n"));
  proj_.dir.Write("_zar/players/emu/index.html", "<p>emu</p>");
  proj_.dir.Write("_zar/players/emu/Main.MJS", "m");
  proj_.dir.Write("_zar/players/emu/Page.HTML", "p");
  proj_.dir.Write("_zar/players/bare/index.html", "<p>bare</p>");
  proj_.dir.Write("secret.txt", "secret");
  ASSERT_EQ(::symlink(proj_.dir.Path("secret.txt").c_str(), proj_.dir.Path("_zar/players/emu/out.txt").c_str()), 0);
  Serve("[features]\nplugins = false\n");

  // The checklist's dump is missing: nothing of the player is served, nor empty.
  expectNotFound(Do("GET", "/runtime/players/emu/index.html"));
  proj_.dir.Write("_zar/players/emu/rom.bin", "");
  expectNotFound(Do("GET", "/runtime/players/emu/"));
  proj_.dir.Write("_zar/players/emu/rom.bin", "rom");

  Reply index = Do("GET", "/runtime/players/emu/");
  EXPECT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.body, "<p>emu</p>");
  EXPECT_EQ(index.Header("cache-control"), "no-store");
  EXPECT_EQ(index.Header("content-security-policy"), kRuntimeCSP);
  EXPECT_EQ(Do("GET", "/runtime/players/emu/Main.MJS").Header("content-type"), "application/octet-stream");
  EXPECT_EQ(Do("GET", "/runtime/players/emu/Page.HTML").Header("content-type"), "text/html; charset=utf-8");
  expectNotFound(Do("GET", "/runtime/players/emu/out.txt"));
  EXPECT_NE(Do("GET", "/runtime/players/emu/%2e%2e/%2e%2e/secret.txt").body, "secret");
  // A contribution that lists no checklist files is never complete.
  expectNotFound(Do("GET", "/runtime/players/bare/index.html"));
  expectNotFound(Do("GET", "/runtime/players/nobody/index.html"));
  expectNotFound(Do("GET", "/runtime/players/Emu/index.html"));
  Reply post = Do("POST", "/runtime/players/emu/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
}

TEST_F(PluginRuntimeRoutes, PlayersNeedASessionWhenSignInIsOn) {
  Add("demo.player", executable("emu", "operator-player",
                                "player_id = \"emu\"\nplayer_checklist = { files = [\"rom.bin\"] }\n"));
  proj_.dir.Write("_zar/players/emu/index.html", "<p>emu</p>");
  proj_.dir.Write("_zar/players/emu/rom.bin", "rom");
  auto bundle = Add("demo.rt", executable("rt", "package-runtime", "runtime_root = \"web\"\n"),
                    {{"web/index.html", "open"}});
  users::File f;
  ASSERT_TRUE(f.Add(users::User{.Name = "admin", .Hash = *users::HashPassword("pw"), .Role = "admin"}));
  ASSERT_TRUE(f.Add(users::User{.Name = "reader", .Hash = *users::HashPassword("pw"), .Allow = {"read"}}));
  ASSERT_TRUE(users::Save(proj_.dir.Path(), f));
  Serve();
  Reply refused = Do("GET", "/runtime/players/emu/");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body, "<p>emu</p>");
  // The player's files are the operator's own, so reading them is all a session needs.
  Reply login = Do("POST", "/api/v1/login", R"({"name":"reader","password":"pw"})");
  ASSERT_EQ(login.status, 204) << login.body;
  std::string cookie = login.Header("set-cookie");
  Reply served = Do("GET", "/runtime/players/emu/", "", "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "<p>emu</p>");
  // Digest-addressed files stay open, as a sandboxed frame fetches them without cookies.
  Reply runtime = Do("GET", "/runtime/plugins/" + bundle.Digest.substr(7) + "/");
  EXPECT_EQ(runtime.status, 200);
  EXPECT_EQ(runtime.body, "open");
  EXPECT_EQ(Do("GET", "/runtime/plugin-bootstrap/v1/frame.html").status, 200);
}

}  // namespace
}  // namespace zar::server::plugin_runtime_routes_test
