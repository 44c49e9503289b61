// The manifest's second pass: small TOML manifests against an inventory, each with the
// exact detail it must be refused with; and the routines several contribution kinds share.
#include <gtest/gtest.h>

#include <string>

#include "plugincontract/manifest/reading.h"
#include "manifest_cases.h"

namespace zar::plugincontract::manifest {
namespace {

using testing::ManifestCase;

// A browser frame that viewers and panels are satisfied with; rows add to it or replace it.
const std::string kSemBrowser = R"(id = "acme.tool"
[browser]
entry = "browser/index.html"
bridge = "zar:browser-plugin/v1.0"
[compatibility]
zar = ">=1.0"
browser_bridge = "1.0"
)";
const std::string kSemBridgeRequest = "[[requests]]\ncapability = \"browser.bridge\"\n";
const std::string kSemFramed = kSemBrowser + kSemBridgeRequest;
const InventorySet kSemEntry{"browser/index.html"};

const std::string kSemAdminFrame = R"(id = "acme.tool"
[[requests]]
capability = "browser.admin"
[admin]
entry = "browser/admin/main.js"
)";
const InventorySet kSemAdminEntry{"browser/admin/main.js"};

TEST(ManifestSemantics, BrowserContributions) {
  const ManifestCase cases[] = {
      {"no viewers or panels needs no browser table", "id = \"acme.tool\"\n", {}, ""},
      {"a viewer with its frame", kSemFramed + "[[contributions.viewers]]\nid = \"pal\"\n", kSemEntry, ""},
      {"viewer without browser table", "[[requests]]\ncapability = \"browser.bridge\"\n[[contributions.viewers]]\nid = \"pal\"\n",
       kSemEntry, "browser metadata required when viewer or panel contributions are declared"},
      {"browser without bridge", "[browser]\nentry = \"browser/index.html\"\n[[contributions.panels]]\nid = \"side\"\n",
       kSemEntry, "browser.entry and browser.bridge are required for viewer or panel contributions"},
      {"browser entry not inventoried", kSemFramed + "[[contributions.panels]]\nid = \"side\"\n", {},
       R"(browser.entry "browser/index.html" is not an inventory member)"},
      {"no compatibility.browser_bridge",
       "[browser]\nentry = \"browser/index.html\"\nbridge = \"zar:browser-plugin/v1.0\"\n" + kSemBridgeRequest +
           "[[contributions.panels]]\nid = \"side\"\n",
       kSemEntry, "compatibility.browser_bridge is required for viewer or panel contributions"},
      {"no browser.bridge request",
       kSemBrowser + "[[requests]]\ncapability = \"plugin.log\"\n[[contributions.viewers]]\nid = \"pal\"\n", kSemEntry,
       "browser.bridge capability must be requested for viewer or panel contributions"},
      {"viewer browser_entry not inventoried though browser.entry is",
       kSemFramed + "[[contributions.viewers]]\nid = \"pal\"\nbrowser_entry = \"browser/pal.html\"\n", kSemEntry,
       R"(viewer contribution "pal" browser_entry "browser/pal.html" is not an inventory member)"},
      {"viewer browser_entry inventoried",
       kSemFramed + "[[contributions.viewers]]\nid = \"pal\"\nbrowser_entry = \"browser/pal.html\"\n",
       {"browser/index.html", "browser/pal.html"}, ""},
      {"an entry without id is skipped",
       kSemFramed + "[[contributions.viewers]]\nbrowser_entry = \"browser/missing.html\"\n", kSemEntry, ""},
      {"request without scope allows all eight operations",
       kSemFramed + R"([[contributions.panels]]
id = "side"
bridge_operations = ["file.open", "file.read", "file.close", "asset.list", "asset.read", "guest.invoke", "thumb.read", "host.open-file"]
)",
       kSemEntry, ""},
      {"request with an empty operations list allows all eight",
       kSemBrowser + "[[requests]]\ncapability = \"browser.bridge\"\nscope = { operations = [] }\n" +
           "[[contributions.panels]]\nid = \"side\"\nbridge_operations = [\"host.open-file\"]\n",
       kSemEntry, ""},
      {"operation outside the request's scope",
       kSemBrowser + "[[requests]]\ncapability = \"browser.bridge\"\nscope = { operations = [\"file.read\"] }\n" +
           "[[contributions.panels]]\nid = \"side\"\nbridge_operations = [\"file.read\", \"file.open\"]\n",
       kSemEntry, R"(panel contribution "side" bridge operation "file.open" exceeds browser.bridge scope)"},
      {"unknown operation even when the scope lists it",
       kSemBrowser + "[[requests]]\ncapability = \"browser.bridge\"\nscope = { operations = [\"file.write\"] }\n" +
           "[[contributions.viewers]]\nid = \"pal\"\nbridge_operations = [\"file.write\"]\n",
       kSemEntry, R"(viewer contribution "pal" declares unknown bridge operation "file.write")"},
      {"only the first browser.bridge request counts",
       kSemBrowser + "[[requests]]\ncapability = \"browser.bridge\"\nscope = { operations = [\"file.read\"] }\n" +
           kSemBridgeRequest + "[[contributions.viewers]]\nid = \"pal\"\nbridge_operations = [\"thumb.read\"]\n",
       kSemEntry, R"(viewer contribution "pal" bridge operation "thumb.read" exceeds browser.bridge scope)"},
      {"viewer and panel with one id",
       kSemFramed + "[[contributions.panels]]\nid = \"pal\"\n[[contributions.viewers]]\nid = \"pal\"\n", kSemEntry,
       R"(duplicate contribution id "pal" (viewer and panel))"},
      {"two viewers, ids folded",
       kSemFramed + "[[contributions.viewers]]\nid = \"pal\"\n[[contributions.viewers]]\nid = \"PAL\"\n", kSemEntry,
       R"(duplicate contribution id "PAL" (viewer and viewer))"},
      {"viewer and inspector with one id",
       kSemFramed + "[[requests]]\ncapability = \"project.metadata.read\"\n[[contributions.viewers]]\nid = \"pal\"\n"
                    "[[contributions.inspectors]]\nid = \"pal\"\nentrypoint = \"inspect\"\naccept = { extensions = [\".ttf\"] }\n",
       kSemEntry, ""},
      {"occupied host viewer accepted",
       kSemFramed + "[[contributions.viewers]]\nid = \"hexer\"\noccupies_host_viewer = \"hex\"\n"
                 "accept = { host_viewer = \"hex\" }\n",
       kSemEntry, ""},
      {"occupied host viewer not accepted",
       kSemFramed + "[[contributions.viewers]]\nid = \"hexer\"\noccupies_host_viewer = \"hex\"\n"
                 "accept = { extensions = [\".bin\"] }\n",
       kSemEntry, R"(viewer contribution "hexer" occupies_host_viewer requires accept.host_viewer)"},
      {"occupied host viewer differs from the accepted one",
       kSemFramed + "[[contributions.viewers]]\nid = \"hexer\"\noccupies_host_viewer = \"hex\"\n"
                 "accept = { host_viewer = \"text\" }\n",
       kSemEntry, R"(viewer contribution "hexer" occupies_host_viewer "hex" must match accept.host_viewer "text")"},
  };
  testing::RunManifestCases(cases);
}

TEST(ManifestSemantics, AdminModule) {
  const ManifestCase cases[] = {
      {"inventoried entry", kSemAdminFrame + "[[admin.views]]\nid = \"main\"\ntitle = \"Main\"\n", kSemAdminEntry, ""},
      {"entry not inventoried", kSemAdminFrame, {},
       "admin.entry must name an inventoried JavaScript file under browser/admin/"},
      {"entry outside browser/admin/",
       "[[requests]]\ncapability = \"browser.admin\"\n[admin]\nentry = \"browser/admin.js\"\n", {"browser/admin.js"},
       "admin.entry must name an inventoried JavaScript file under browser/admin/"},
      {"entry not a .js file",
       "[[requests]]\ncapability = \"browser.admin\"\n[admin]\nentry = \"browser/admin/main.mjs\"\n",
       {"browser/admin/main.mjs"}, "admin.entry must name an inventoried JavaScript file under browser/admin/"},
      {"requiring itself is reported before the entry",
       "id = \"acme.tool\"\n[admin]\nentry = \"nowhere\"\n[[admin.requires]]\nid = \"acme.tool\"\n", {},
       "admin module cannot require its own Plugin"},
      {"requiring a plugin twice",
       kSemAdminFrame + "[[admin.requires]]\nid = \"other.tool\"\n[[admin.requires]]\nid = \"other.tool\"\n", kSemAdminEntry,
       R"(duplicate required Plugin id "other.tool")"},
      {"no browser.admin request", "[admin]\nentry = \"browser/admin/main.js\"\n", kSemAdminEntry,
       "browser.admin capability must be requested for an admin module"},
      {"view ids folded",
       kSemAdminFrame + "[[admin.views]]\nid = \"main\"\n[[admin.views]]\nid = \"Main\"\n", kSemAdminEntry,
       R"(duplicate admin view id "Main")"},
      {"a view and a viewer may share an id",
       kSemAdminFrame + "[[admin.views]]\nid = \"main\"\n[[admin.viewers]]\nid = \"main\"\n"
                     "entry = \"browser/admin/main.js\"\n",
       kSemAdminEntry, ""},
      {"viewer ids folded, before the viewer's entry",
       kSemAdminFrame + "[[admin.viewers]]\nid = \"cells\"\nentry = \"browser/admin/main.js\"\n"
                     "[[admin.viewers]]\nid = \"CELLS\"\nentry = \"missing.js\"\n",
       kSemAdminEntry, R"(duplicate admin viewer id "CELLS")"},
      {"viewer entry not inventoried",
       kSemAdminFrame + "[[admin.viewers]]\nid = \"cells\"\nentry = \"browser/admin/cells.js\"\n", kSemAdminEntry,
       R"(admin viewer "cells" entry must name an inventoried JavaScript file under browser/admin/)"},
  };
  testing::RunManifestCases(cases);
}

// The admin module's step runs before the viewers': its violation is the one reported.
TEST(ManifestSemantics, StepsRunInOrder) {
  const ManifestCase cases[] = {
      {"admin before viewers",
       "[admin]\nentry = \"x.js\"\n[[contributions.viewers]]\nid = \"pal\"\n", {},
       "admin.entry must name an inventoried JavaScript file under browser/admin/"},      // The icon is the first step: it speaks before the admin table's rule.
      {"icon before admin", "icon = \"icons/tool.svg\"\n[admin]\nentry = \"x.js\"\n", {},
       R"(icon "icons/tool.svg" is not an inventory member)"},
      {"an inventoried icon passes", "icon = \"icons/tool.svg\"\n", {"icons/tool.svg"}, ""},
  };
  testing::RunManifestCases(cases);
}

Document decoded(const std::string& toml) {
  auto doc = DecodeManifestTOML(toml);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  return doc ? *doc : Document();
}

std::string detailOf(const Status& st) {
  if (st) return "";
  const auto* issue = st.error().As<PackageIssue>();
  return issue ? issue->Detail : "not an issue: " + st.error().Message();
}

TEST(ManifestRoutines, InventoryMemberSet) {
  auto inventory = schema::DecodeJSONDocument(
      R"({"members":[{"path":"a.js"},{"path":""},{"path":3},"b.js",{"path":"dir/c.svg","size":1}]})");
  ASSERT_TRUE(inventory.has_value());
  EXPECT_EQ(InventoryMemberSet(*inventory), (InventorySet{"a.js", "dir/c.svg"}));
  EXPECT_TRUE(InventoryMemberSet(Document(jsonschema::List{})).empty());
}

TEST(ManifestRoutines, AsciiFold) {
  EXPECT_EQ(asciiFold("Pal.View-2"), "pal.view-2");
  EXPECT_EQ(asciiFold("\xC3\x84" "B"), "\xC3\x84" "b");
  EXPECT_EQ(asciiFold("A\xFFZ"), "a\xEF\xBF\xBDz");
}

TEST(ManifestRoutines, AcceptRule) {
  struct Case {
    const char* accept;  // TOML value of accept, "" for none
    const char* detail;
  } cases[] = {
      {"", R"(viewer contribution "pal" requires accept rule)"},
      {"\"image/*\"", R"(viewer contribution "pal" requires accept rule)"},
      {"{}", R"(viewer contribution "pal" requires accept rule)"},
      {"{ extensions = [] }", R"(viewer contribution "pal" accept rule must include media_types, extensions, or host_viewer)"},
      {"{ extensions = [\"\"], media_types = [1], host_viewer = \"\" }",
       R"(viewer contribution "pal" accept rule must include media_types, extensions, or host_viewer)"},
      {"{ media_types = [\"image/*\"] }", ""},
      {"{ host_viewer = \"hex\" }", ""},
  };
  for (const auto& c : cases) {
    Document doc = decoded(*c.accept ? std::string("accept = ") + c.accept + "\n" : "");
    EXPECT_EQ(detailOf(validateAcceptRule("viewer", "pal", doc.Get("accept"))), c.detail) << c.accept;
  }
}

TEST(ManifestRoutines, RequestExtensions) {
  struct Case {
    const char* scope;
    const char* detail;
  } cases[] = {
      {"", "project.files.create-output scope.extensions must list at least one file extension when converter "
           "contributions are declared"},
      {"scope = { extensions = [\"\"] }",
       "project.files.create-output scope.extensions must list at least one file extension when converter "
       "contributions are declared"},
      {"scope = { extensions = [\".png\", \"*.jpg\"] }",
       "project.files.create-output scope.extensions must not use wildcards for converter contributions"},
      {"scope = { extensions = [\".png\", \"jpg\"] }",
       R"(project.files.create-output scope.extensions entry "jpg" has invalid extension shape)"},
      {"scope = { extensions = [\".png\", \".tar.gz\"] }", ""},
  };
  for (const auto& c : cases) {
    Document request = decoded(std::string("capability = \"project.files.create-output\"\n") + c.scope + "\n");
    auto got = manifestGrantExtensions(&request, "project.files.create-output");
    if (!*c.detail) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, (std::vector<std::string>{".png", ".tar.gz"}));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.scope;
    EXPECT_EQ(got.error().As<PackageIssue>()->Detail, c.detail);
  }
}

}  // namespace
}  // namespace zar::plugincontract::manifest
