// Static player inspection over stored releases built by the tests' package builder:
// the report of each kind of declaration, the player manifest's check, and the release
// the inspection is allowed to look at.
#include "plugins/contrib/static_player.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/hash.h"
#include "plugins/host/host.h"
#include "runtime_fixture.h"

namespace zar::plugins::contrib {
namespace {

using runtimetest::ExpectIssue;

std::string PlayerManifest(std::string_view script) {
  return R"({"schema":"zar.plugin.static-player.manifest/v1","id":"demo-player","version":"1",)"
         R"("entry":{"html":"static-player/index.html","script":"static-player/app.js"},)"
         R"("embed_api":{"global":"Player","mount":"mount","destroy":"destroy"},"extensions":[".exe"],)"
         R"("assets":[{"path":"static-player/app.js","sha256":"sha256:)" +
         base::Sha256Hex(script) + R"("}]})";
}

struct PlayerProject {
  runtimetest::RuntimeProject project;
  std::shared_ptr<Host> host;

  // A release of demo.player whose manifest gains table and whose package gains members.
  std::string Add(std::string_view table, std::vector<std::pair<std::string, std::string>> members = {}) {
    return project
        .Add("demo.player", "",
             [&](testing::PluginPackage& p) {
               p.Manifest += std::string(table);
               for (auto& [path, bytes] : members) p.Set(path, bytes);
             })
        .Digest;
  }
  Result<std::string> Report(std::string_view digest = "") {
    if (!host) {
      auto h = Host::Load(project.dir.Path());
      EXPECT_TRUE(h.has_value()) << h.error().Message();
      if (!h) return Fail("no host");
      host = *h;
    }
    auto r = PluginStaticPlayerInspect(host.get(), " demo.player ", digest);
    if (!r) return Fail(r.error());
    return json::Encode(*r);
  }
};

TEST(StaticPlayerInspect, ReportsEachKindOfDeclaration) {
  const std::string script = "window.Player = {};";
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::pair<std::string, std::string>> members;
    std::string tail;  // the report after "content_digest"
  } cases[] = {
      {"no table", "", {}, R"("enabled":false})"},
      {"exempt",
       "\n[static_player]\nenabled = false\nexempt_reason = \"no player\"\n",
       {},
       R"("enabled":false,"root":"static-player/","manifest_path":"static-player/static-player.manifest.json",)"
       R"("exempt_reason":"no player"})"},
      {"enabled as a string", "\n[static_player]\nenabled = \"true\"\nroot = \"p/\"\n", {}, R"("enabled":false})"},
      {"enabled",
       "\n[static_player]\nenabled = true\n",
       {{"static-player/static-player.manifest.json", PlayerManifest(script)},
        {"static-player/index.html", "<html></html>"},
        {"static-player/app.js", script},
        {"static-player-other/x", "x"}},
       R"("enabled":true,"root":"static-player/","manifest_path":"static-player/static-player.manifest.json",)"
       R"("manifest":{"assets":[{"path":"static-player/app.js","sha256":"sha256:)" +
           base::Sha256Hex(script) +
           R"("}],"embed_api":{"destroy":"destroy","global":"Player","mount":"mount"},)"
           R"("entry":{"html":"static-player/index.html","script":"static-player/app.js"},"extensions":[".exe"],)"
           R"("id":"demo-player","schema":"zar.plugin.static-player.manifest/v1","version":"1"},)"
           R"("members":["static-player/app.js","static-player/index.html",)"
           R"("static-player/static-player.manifest.json"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerProject p;
    std::string digest = p.Add(c.table, c.members);
    auto report = p.Report();
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(*report, R"({"schema":"zar.plugin.cli.static-player-inspect/v1","plugin_id":"demo.player",)"
                       R"("content_digest":")" +
                           digest + "\"," + c.tail);
  }
}

TEST(StaticPlayerInspect, RefusesWhatItCannotReport) {
  {
    PlayerProject p;
    p.Add("\n[static_player]\nenabled = true\n");
    auto missing = p.Report();
    ASSERT_FALSE(missing);  // the member reader's own error, and no report
    EXPECT_NE(missing.error().Message().find("static-player.manifest.json"), std::string::npos)
        << missing.error().Message();
  }
  {
    PlayerProject p;
    p.Add("\n[static_player]\nenabled = true\n",
          {{"static-player/static-player.manifest.json", R"({"schema":"zar.plugin.static-player.manifest/v1"})"}});
    auto invalid = p.Report();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().As<plugincontract::PackageIssue>()->Code, "plugin.manifest_invalid");
  }
  PlayerProject p;
  const std::string older = p.Add("");
  const std::string active = p.Add("\n[static_player]\nenabled = false\n");
  ASSERT_NE(older, active);
  auto report = p.Report(active);
  ASSERT_TRUE(report) << report.error().Message();
  ExpectIssue(p.Report(older), "plugin.digest_stale", "content digest is not active");
  ExpectIssue(PluginStaticPlayerInspect(nullptr, "demo.player", ""), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginStaticPlayerInspect(p.host.get(), "  ", ""), "plugin.invalid_input", "plugin id is required");
  ExpectIssue(PluginStaticPlayerInspect(p.host.get(), "demo.none", ""), "plugin.not_found", "unknown plugin demo.none");
}

// A package-runtime plugin whose player plays .tune files, beside a plugin that is not
// one and declares a player all the same.
TEST(StaticPlayerOffers, OffersPlayersOfContributingPackageRuntimesAndServesOnlyTheirFiles) {
  runtimetest::RuntimeProject project;
  const std::string script = "window.Tunes = {};";
  const std::string core = std::string("core\0bytes", 10);
  const std::string player =
      R"({"schema":"zar.plugin.static-player.manifest/v1","id":"tunes","version":"2","title":"Tune player",)"
      R"("entry":{"html":"static-player/index.html","script":"static-player/app.js"},)"
      R"("embed_api":{"global":"Tunes","mount":"start","destroy":"stop"},"extensions":[".TUNE"],)"
      R"("assets":[{"path":"static-player/app.js","sha256":"sha256:)" +
      base::Sha256Hex(script) + R"("},{"path":"static-player/core.bin","sha256":"sha256:)" + base::Sha256Hex(core) +
      R"("}]})";
  auto add = [&](const std::string& id, bool package_runtime) {
    std::string digest = project
                             .Add(id, "",
                                  [&](testing::PluginPackage& p) {
                                    if (package_runtime) {
                                      p.Manifest +=
                                          "\n[[contributions.executable]]\nid = \"tune\"\ntitle = \"Tune\"\n"
                                          "accept = { extensions = [\".tune\"] }\ninspect_entrypoint = \"i\"\n"
                                          "extract_entrypoint = \"x\"\nruntime_profile = \"package-runtime\"\n"
                                          "runtime_root = \"web/\"\n"
                                          "\n[[requests]]\ncapability = \"project.files.read-selected\"\n"
                                          "scope = { extensions = [\".tune\"] }\n";
                                      p.Set("web/index.html", "<html></html>");
                                    }
                                    p.Manifest += "\n[static_player]\nenabled = true\n";
                                    p.Set("static-player/static-player.manifest.json", player);
                                    p.Set("static-player/index.html", "<html></html>");
                                    p.Set("static-player/app.js", script);
                                    p.Set("static-player/core.bin", core);
                                  })
                             .Digest;
    if (package_runtime) project.Entry(id).Grants->Grants.push_back(RegistryGrant{"project.files.read-selected", {}});
    project.Save();
    return digest;
  };
  const std::string digest = add("demo.tunes", true);
  add("demo.plain", false);
  auto host = Host::Load(project.dir.Path());
  ASSERT_TRUE(host) << host.error().Message();

  files::Record tune;
  tune.Extension = ".tune";
  auto offers = StaticPlayersForFile(host->get(), tune);
  ASSERT_TRUE(offers) << offers.error().Message();
  ASSERT_EQ(offers->size(), 1u);
  const StaticPlayerOffer& o = offers->front();
  EXPECT_EQ(o.PluginID, "demo.tunes");
  EXPECT_EQ(o.ContentDigest, digest);
  EXPECT_EQ(o.URLDigest, digest.substr(7));
  EXPECT_EQ(o.Title, "Tune player");
  EXPECT_EQ(o.EntryScript, "static-player/app.js");
  EXPECT_EQ((std::vector<std::string>{o.Global, o.Mount, o.Destroy}), (std::vector<std::string>{"Tunes", "start", "stop"}));
  files::Record text;
  text.Extension = ".txt";
  EXPECT_TRUE(StaticPlayersForFile(host->get(), text).value().empty());

  // Addressed by the digest in any case; only what the player declares is served.
  std::string upper = o.URLDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ReadStaticPlayerFile(host->get(), upper, "static-player/app.js").value_or("?"), script);
  EXPECT_EQ(ReadStaticPlayerFile(host->get(), o.URLDigest, "static-player/core.bin").value_or("?"), core);
  EXPECT_EQ(ReadStaticPlayerFile(host->get(), o.URLDigest, "static-player/index.html").value_or("?"), "<html></html>");
  for (const char* undeclared : {"static-player/static-player.manifest.json", "zar-plugin.toml", "web/index.html", ""}) {
    SCOPED_TRACE(undeclared);
    ExpectIssue(ReadStaticPlayerFile(host->get(), o.URLDigest, undeclared), "plugin.not_found",
                "unknown static player file");
  }
  ExpectIssue(ReadStaticPlayerFile(host->get(), o.URLDigest.substr(1), "static-player/app.js"), "plugin.not_found",
              "unknown static player");

  // A disabled plugin's player is neither offered nor served.
  project.Entry("demo.tunes").Enabled = false;
  project.Save();
  EXPECT_TRUE(StaticPlayersForFile(host->get(), tune).value().empty());
  ExpectIssue(ResolveStaticPlayer(host->get(), o.URLDigest), "plugin.not_found", "unknown static player");
  ExpectIssue(StaticPlayersForFile(nullptr, tune), "plugin.not_found", "plugins not loaded");
}

}  // namespace
}  // namespace zar::plugins::contrib
