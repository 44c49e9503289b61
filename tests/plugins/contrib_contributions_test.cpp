// The contributions view over real stored releases: its lists and their order, the
// lenient manifest reading, the enablement rule, the snapshot and its copies, the
// preview occupant of one file, granted widgets, new-file starters and host openers
// (one started as a real program).
#include "plugins/contrib/contributions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>

#include "base/fsutil.h"
#include "../support/tempdir.h"
#include <functional>

#include "host_fixtures.h"
#include "plugins/host/paths.h"
#include "base/json_record.h"
#include "contrib_fixture.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/contrib/widgets.h"

namespace zar::plugins::contrib {
// Apart from the suites the unity build compiles beside this one.
namespace contributionstest {
namespace {

using contribtest::ContribProject;
using contribtest::GrantOf;
using contribtest::ListScope;
using runtimetest::ExpectIssue;

const std::string kBrowser = "\n[browser]\nentry = \"browser/main.js\"\n";
const std::string kBridgeRequest = "\n[[requests]]\ncapability = \"browser.bridge\"\n";

std::string Viewer(const std::string& id, const std::string& extra) {
  return "\n[[contributions.viewers]]\nid = \"" + id + "\"\n" + extra;
}

std::string Encoded(const ContributionsView& v) {
  auto text = json::Encode(v);
  return text ? *text : text.error().Message();
}

std::vector<std::string> ViewerIDs(const std::vector<ViewerContribution>& viewers) {
  std::vector<std::string> out;
  for (const ViewerContribution& v : viewers) out.push_back(v.PluginID + "/" + v.ContributionID);
  return out;
}

TEST(PluginContributions, EmptyProjectHasEmptyListsAndNoNewFiles) {
  ContribProject p;
  ::unlink(RegistryPath(p.Root()).c_str());
  auto view = PluginContributions(&p.Open());
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(Encoded(*view), R"({"viewers":[],"panels":[],"admins":[],"widgets":[]})");
  ExpectIssue(PluginContributions(nullptr), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginContributionsForFile(nullptr, {}), "plugin.not_found", "plugins not loaded");
}

TEST(PluginContributions, ViewersPanelsAndAdminsAreReadLenientlyAndSorted) {
  ContribProject p;
  p.Add("demo.b",
        kBrowser + Viewer("low", "priority = 2.9\ntitle = \"\"\n") + Viewer("text", "priority = \"high\"\n") +
            Viewer("top", "priority = 10\nbrowser_entry = \"own.js\"\nbridge_operations = [\"\", \"file.read\"]\n"
                          "prepare_entrypoint = \"prep\"\noccupies_host_viewer = \"pdf\"\noccupies_preview = true\n") +
            "\n[[contributions.viewers]]\ntitle = \"no id\"\n" +
            "\n[[contributions.panels]]\nid = \"side\"\ntitle = \"Side\"\nmenu_path = [\"Tools\", \"\", 3]\n" +
            "\n[admin]\nentry = \"browser/admin/index.js\"\nviews = [{ id = \"v\", title = \"V\" }, \"odd\"]\n"
            "viewers = [{ id = \"av\", extensions = [\".x\", \"\"], priority = 3 }]\n"
            "requires = [{ id = \"r\", capabilities = [\"plugin.state\"] }]\n",
        {{"browser.bridge", {}}});
  p.Add("demo.a", kBrowser + Viewer("top", "priority = 10\n") + Viewer("also", "priority = 2\n"));
  auto view = PluginContributions(&p.Open());
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(ViewerIDs(view->Viewers),
            (std::vector<std::string>{"demo.a/top", "demo.b/top", "demo.a/also", "demo.b/low", "demo.b/text"}));
  const ViewerContribution& top = view->Viewers[1];
  auto top_json = json::Encode(top);
  ASSERT_TRUE(top_json);
  EXPECT_EQ(*top_json,
            "{\"tab_id\":\"plugin:demo.b:viewer:top\",\"plugin_id\":\"demo.b\",\"contribution_id\":\"top\","
            "\"title\":\"top\",\"priority\":10,\"content_digest\":\"" +
                top.ContentDigest +
                "\",\"browser_entry\":\"own.js\",\"prepare_entrypoint\":\"prep\","
                "\"bridge_operations\":[\"file.read\"],\"occupies_host_viewer\":\"pdf\",\"occupies_preview\":true}");
  EXPECT_EQ(view->Viewers[3].Priority, 2);
  EXPECT_EQ(view->Viewers[3].Title, "low");
  EXPECT_EQ(view->Viewers[3].BrowserEntry, "browser/main.js");
  EXPECT_EQ(view->Viewers[4].Priority, 0);
  EXPECT_EQ(view->Viewers[4].BridgeOps, defaultBridgeOperations());
  EXPECT_EQ(defaultBridgeOperations(),
            (std::vector<std::string>{"file.open", "file.read", "file.close", "asset.list", "asset.read",
                                      "guest.invoke", "thumb.read", "host.open-file"}));

  ASSERT_EQ(view->Panels.size(), 1u);
  const PanelContribution& panel = view->Panels[0];
  EXPECT_EQ(panel.CatalogID, "plugin:demo.b:panel:side");
  EXPECT_EQ(panel.MenuPath, std::vector<std::string>{"Tools"});
  EXPECT_EQ(panel.Href, "/plugin-panels/demo.b/side");
  EXPECT_TRUE(panel.Available);
  EXPECT_TRUE(panel.UnavailableReason.empty());

  ASSERT_EQ(view->Admins.size(), 1u);
  auto admin_json = json::Encode(view->Admins[0]);
  ASSERT_TRUE(admin_json);
  EXPECT_EQ(*admin_json, "{\"plugin_id\":\"demo.b\",\"name\":\"Package\",\"content_digest\":\"" +
                             view->Admins[0].ContentDigest +
                             "\",\"entry\":\"browser/admin/index.js\",\"views\":[{\"id\":\"v\",\"title\":\"V\"},"
                             "{\"id\":\"\",\"title\":\"\"}],\"viewers\":[{\"id\":\"av\",\"title\":\"\",\"entry\":\"\","
                             "\"extensions\":[\".x\",\"\"],\"priority\":3}],\"requires\":[{\"id\":\"r\","
                             "\"capabilities\":[\"plugin.state\"]}]}");
}

TEST(PluginContributions, OnlyPluginsPassingTheEnablementRuleContribute) {
  ContribProject p;
  struct Case {
    const char* id;
    std::string toml;
    std::function<void(RegistryPlugin&)> change;
    bool contributes;
  } cases[] = {
      {"demo.ok", kBrowser + kBridgeRequest, [](RegistryPlugin&) {}, true},
      {"demo.stale-approval", kBrowser,
       [](RegistryPlugin& e) { e.Approval->ContentDigest = hosttest::FakeDigest('0'); }, false},
      {"demo.quarantined", kBrowser,
       [](RegistryPlugin& e) {
         e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "test", "2026-12-17T09:00:00Z", "test"};
       },
       false},
      {"demo.disabled", kBrowser, [](RegistryPlugin& e) { e.Enabled = false; }, false},
      {"demo.old-grants-requesting", kBrowser + kBridgeRequest,
       [](RegistryPlugin& e) { e.Grants->ContentDigest = hosttest::FakeDigest('1'); }, false},
      {"demo.old-grants-no-request", kBrowser,
       [](RegistryPlugin& e) { e.Grants->ContentDigest = hosttest::FakeDigest('1'); }, true},
      {"demo.ungranted", kBrowser + kBridgeRequest, [](RegistryPlugin& e) { e.Grants->Grants.clear(); }, false},
      {"demo.no-archive", kBrowser, [](RegistryPlugin&) {}, false},
  };
  for (Case& c : cases) {
    p.Add(c.id, c.toml + Viewer("v", ""), {{"browser.bridge", {}}});
    c.change(p.Entry(c.id));
  }
  // An archive that went away leaves its plugin out, not the whole view.
  for (const auto& f : std::filesystem::directory_iterator(Dir(p.Root()))) {
    if (f.path().filename().string().find("demo.no-archive") != std::string::npos) std::filesystem::remove(f.path());
  }
  p.Bump();
  auto view = PluginContributions(&p.Open());
  ASSERT_TRUE(view) << view.error().Message();
  std::vector<std::string> got = ViewerIDs(view->Viewers);
  for (const Case& c : cases) {
    bool listed = std::find(got.begin(), got.end(), std::string(c.id) + "/v") != got.end();
    EXPECT_EQ(listed, c.contributes) << c.id;
  }
}

TEST(PluginContributions, TheSnapshotServesIndependentCopiesUntilTheEtagMoves) {
  ContribProject p;
  p.Add("demo.a", kBrowser + Viewer("v", ""));
  Host& h = p.Open();
  auto first = PluginContributions(&h);
  ASSERT_TRUE(first);
  first->Viewers[0].Title = "changed";
  first->Viewers.clear();
  auto second = PluginContributions(&h);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Viewers.size(), 1u);
  EXPECT_EQ(second->Viewers[0].Title, "v");
  // A registry saved under the same etag within the lifetime is not read as a new view.
  p.Entry("demo.a").Enabled = false;
  p.project.Save();
  auto third = PluginContributions(&h);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  p.Bump();
  auto fourth = PluginContributions(&h);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->Viewers.empty());
}

TEST(PluginContributions, TheSelectedPluginsViewerOccupiesThePreview) {
  ContribProject p;
  std::string offer = "\n[[contributions.offers]]\nid = \"md\"\nslot = \"files.preview\"\n"
                      "accept = { extensions = [\".md\", \".mdx\"] }\n";
  p.Add("demo.p",
        kBrowser + offer + Viewer("md", "accept = { extensions = [\".md\", \".mdx\"] }\noccupies_preview = true\n") +
            Viewer("plain", "accept = { extensions = [\".md\", \".mdx\"] }\n") +
            Viewer("other", "accept = { extensions = [\".txt\"] }\noccupies_preview = true\n"));
  Host& h = p.Open();
  files::Record md;
  md.Path = "@home/a.md";
  md.Extension = ".md";
  auto marked = [&](const files::Record& file) {
    auto viewers = PluginContributionsForFile(&h, file);
    EXPECT_TRUE(viewers) << viewers.error().Message();
    std::vector<std::string> out;
    for (const ViewerContribution& v : viewers ? *viewers : std::vector<ViewerContribution>{}) {
      out.push_back(v.ContributionID + (v.PreviewOccupant ? "*" : ""));
    }
    return out;
  };
  // The host's own preview of .md stays without a selection.
  EXPECT_EQ(marked(md), (std::vector<std::string>{"md", "plain"}));
  ASSERT_TRUE(PluginCapabilitySelect(&h, "files.preview", "ext:.md", "demo.p"));
  EXPECT_EQ(marked(md), (std::vector<std::string>{"md*", "plain"}));
  // The only occupant of a type the host does not preview needs no selection.
  files::Record mdx;
  mdx.Path = "@home/a.mdx";
  mdx.Extension = ".mdx";
  EXPECT_EQ(marked(mdx), (std::vector<std::string>{"md*", "plain"}));
  // The cached view without a file never marks a viewer.
  auto view = PluginContributions(&h);
  ASSERT_TRUE(view);
  for (const ViewerContribution& v : view->Viewers) EXPECT_FALSE(v.PreviewOccupant);
}

TEST(PluginContributions, AFilesActionsAreThoseWhoseAcceptRuleAndSurfacesTakeIt) {
  ContribProject p;
  auto action = [](const std::string& id, const std::string& extra) {
    return "\n[[contributions.actions]]\nid = \"" + id + "\"\nentrypoint = \"run\"\n" + extra;
  };
  p.Add("demo.b", action("count", "title = \"Count words\"\naccept = { extensions = [\".txt\"] }\n"));
  p.Add("demo.a",
        action("any", "") +                                                                  // no accept rule
            action("menu-only", "accept = { extensions = [\".txt\"] }\nsurfaces = [\"menu\"]\n") +
            action("md", "accept = { extensions = [\".md\"] }\n") +
            action("file", "accept = { extensions = [\".txt\"] }\nsurfaces = [\"menu\", \"file\"]\n"));
  p.Add("demo.off", action("count", "accept = { extensions = [\".txt\"] }\n"));
  p.Entry("demo.off").Enabled = false;
  p.Bump();
  files::Record txt;
  txt.Path = "@home/a.txt";
  txt.Extension = ".txt";
  auto offers = PluginActionsForFile(&p.Open(), txt);
  ASSERT_TRUE(offers) << offers.error().Message();
  std::vector<std::string> got;
  for (const FileActionOffer& a : *offers) got.push_back(a.PluginID + "/" + a.Action + "/" + a.Title);
  EXPECT_EQ(got, (std::vector<std::string>{"demo.a/file/file", "demo.b/count/Count words"}));
  ExpectIssue(PluginActionsForFile(nullptr, txt), "plugin.not_found", "plugins not loaded");
}

TEST(PluginWidgets, OnlyWidgetsTheGrantNamesAreOffered) {
  ContribProject p;
  std::string widgets = "\n[[contributions.widgets]]\nid = \"stars\"\ntitle = \"Stars\"\nfield_kind = \"enum\"\n"
                        "description = \"Rate\"\n"
                        "\n[[contributions.widgets]]\nid = \"tags\"\n"
                        "\n[[contributions.widgets]]\nid = \"stars\"\ntitle = \"second\"\n";
  p.Add("demo.w", kBrowser + widgets, {{"project.widgets.use", ListScope("widget_ids", {"stars", "tag"})}});
  Host& h = p.Open();
  auto ids = [](const std::vector<WidgetContribution>& list) {
    std::vector<std::string> out;
    for (const WidgetContribution& w : list) out.push_back(w.CatalogID + "=" + w.Title);
    return out;
  };
  auto enabled = WidgetContributionsEnabled(&h);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(ids(*enabled), std::vector<std::string>{"plugin:demo.w:widget:stars=Stars"});
  EXPECT_EQ((*enabled)[0].FieldKind, "enum");
  EXPECT_EQ((*enabled)[0].Description, "Rate");
  EXPECT_EQ((*enabled)[0].BridgeOps, defaultBridgeOperations());

  // Naming the widget in the grant is enough; no reinstall.
  p.Entry("demo.w").Grants->Grants.back().Scope = ListScope("widget_ids", {"stars", "tags"});
  p.Bump();
  enabled = WidgetContributionsEnabled(&h);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(ids(*enabled),
            (std::vector<std::string>{"plugin:demo.w:widget:stars=Stars", "plugin:demo.w:widget:tags=tags"}));
  EXPECT_EQ((*enabled)[1].FieldKind, "string");
  auto view = PluginContributions(&h);
  ASSERT_TRUE(view);
  EXPECT_EQ(ids(view->Widgets), ids(*enabled));

  // A grant given to another release covers nothing (the plugin requests nothing, so it
  // still contributes).
  p.Entry("demo.w").Grants->ContentDigest = hosttest::FakeDigest('2');
  p.Bump();
  enabled = WidgetContributionsEnabled(&h);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->empty());
  ExpectIssue(WidgetContributionsEnabled(nullptr), "plugin.not_found", "plugins not loaded");
}

std::string Executable(const std::string& id, const std::string& exts, const std::string& title = "") {
  return "\n[[contributions.executable]]\nid = \"" + id + "\"\naccept = { extensions = [" + exts + "] }\n" +
         (title.empty() ? "" : "title = \"" + title + "\"\n");
}

TEST(PluginStarters, TheFirstAcceptingPluginWithAStarterOwnsTheNewFile) {
  ContribProject p;
  p.Add("demo.first", Executable("sid", "\".SID\", \"\"", "  "));
  p.Add("demo.second", Executable("tune", "\".sid\", \".Tune\"", " Tune player "),
        {}, {{"starter/sid.json", "{\"second\":true}"}, {"starter/tune.json", "{}"}});
  Host& h = p.Open();
  auto view = PluginContributions(&h);
  ASSERT_TRUE(view);
  auto encoded = json::Encode(view->NewFiles);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"([{"extension":".sid","label":"Tune player","plugin_id":"demo.second"},)"
                      R"({"extension":".tune","label":"Tune player","plugin_id":"demo.second"}])");
  // The first plugin that accepts .sid is asked, and its missing member is the answer.
  auto missing = StarterForExtension(&h, " .SID ");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("starter/sid.json"), std::string::npos) << missing.error().Message();
  auto tune = StarterForExtension(&h, ".TUNE");
  ASSERT_TRUE(tune) << tune.error().Message();
  ASSERT_TRUE(tune->has_value());
  EXPECT_EQ(**tune, "{}");
  for (std::string_view blank : {"", "   "}) {
    auto none = StarterForExtension(nullptr, blank);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  auto unknown = StarterForExtension(&h, ".xyz");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  p.Entry("demo.first").Enabled = false;
  p.Bump();
  auto sid = StarterForExtension(&h, " .SID ");
  ASSERT_TRUE(sid) << sid.error().Message();
  ASSERT_TRUE(sid->has_value());
  EXPECT_EQ(**sid, "{\"second\":true}");

  EXPECT_EQ(starterMemberFor(" .SID "), "starter/sid.json");
  EXPECT_EQ(starterMemberFor(" . "), "starter/playlist.json");
  EXPECT_EQ(starterMemberFor(""), "starter/playlist.json");
}

std::string Opener(const std::string& id, const std::string& body) {
  return "\n[[contributions.host_openers]]\nid = \"" + id + "\"\n" + body;
}

TEST(PluginHostOpeners, OpenersNeedNamesExtensionsAndTheBridgeGrant) {
  ContribProject p;
  std::string openers =
      Opener("pdf", "title = \"Viewer\"\nnote = \"\"\ndescription = \"Opens PDF\"\nnames = [\"\", \"zar-test-opener\"]\n"
                    "args = [\"--flag\", \"\", \"a b\"]\naccept = { extensions = [\".PDF\"] }\nfolders = true\n") +
      Opener("nonames", "accept = { extensions = [\".pdf\"] }\n") +
      Opener("noexts", "names = [\"x\"]\naccept = { extensions = [\"\"] }\n") +
      Opener("noaccept", "names = [\"x\"]\n") + Opener("pdf", "names = [\"later\"]\naccept = { extensions = [\".x\"] }\n");
  p.Add("demo.open", openers, {{"browser.bridge", {}}});
  p.Add("demo.nobridge", Opener("o", "names = [\"x\"]\naccept = { extensions = [\".x\"] }\n"));
  p.Add("demo.zlater", Opener("o", "names = [\"x\"]\naccept = { extensions = [\".x\"] }\n"),
        {{"browser.bridge", {}}});
  Host& h = p.Open();
  auto decls = HostOpenerDecls(&h);
  ASSERT_TRUE(decls) << decls.error().Message();
  ASSERT_EQ(decls->size(), 2u);
  const zar::host::PluginOpener& o = (*decls)[0];
  EXPECT_EQ((*decls)[1].ID, "plugin:demo.zlater:host:o");
  EXPECT_EQ(o.ID, "plugin:demo.open:host:pdf");
  EXPECT_EQ(o.Name, "Viewer");
  EXPECT_EQ(o.Note, "Opens PDF");
  EXPECT_EQ(o.Names, std::vector<std::string>{"zar-test-opener"});
  EXPECT_EQ(o.Args, (std::vector<std::string>{"--flag", "a b"}));
  EXPECT_EQ(o.Exts, std::vector<std::string>{".pdf"});
  EXPECT_TRUE(o.Folders);
  ExpectIssue(HostOpenerDecls(nullptr), "plugin.not_found", "plugins not loaded");

  // The bridge grant of exactly the active release, with "host.open-file" among its
  // operations when it lists any.
  RegistryPlugin entry;
  entry.Grants = RegistryGrants{};
  entry.Grants->ContentDigest = "sha256:a";
  struct Case {
    const char* name;
    std::vector<RegistryGrant> grants;
    std::string digest;
    bool allowed;
  } cases[] = {
      {"no grant", {}, "sha256:a", false},
      {"another capability", {{"plugin.state", {}}}, "sha256:a", false},
      {"bridge without scope", {{"browser.bridge", {}}}, "sha256:a", true},
      {"another release", {{"browser.bridge", {}}}, "sha256:b", false},
      {"operations without it", {{"browser.bridge", ListScope("operations", {"thumb.read"})}}, "sha256:a", false},
      {"operations naming it", {{"browser.bridge", ListScope("operations", {"host.open-file"})}}, "sha256:a", true},
      {"operations not a list", {{"browser.bridge", AnyMap{{"operations", json::Value("host.open-file")}}}}, "sha256:a",
       true},
  };
  for (Case& c : cases) {
    entry.Grants->Grants = std::move(c.grants);
    EXPECT_EQ(grantAllowsHostOpen(entry, c.digest), c.allowed) << c.name;
  }

  // The catalogue starts the one program with its arguments and the absolute path, no
  // shell between: the quotes and the substitution in the name reach it as they are.
  testing::TempDir bin;
  std::string record = bin.Path("argv.txt");
  bin.Write("zar-test-opener", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + ".tmp\nmv " +
                                   record + ".tmp " + record + "\n");
  ASSERT_EQ(::chmod(bin.Path("zar-test-opener").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.Path() + ":" + saved).c_str(), 1);
  p.project.dir.Write("docs/it's $(x) a.PDF", "%PDF");
  Status opened = zar::host::Open(p.Root(), "docs/it's $(x) a.PDF", o.ID, *decls);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto argv = base::ReadFileLimited(record, 4096);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, "--flag\na b\n" + p.project.dir.Path("docs/it's $(x) a.PDF") + "\n");
}

}  // namespace
}  // namespace contributionstest
}  // namespace zar::plugins::contrib
