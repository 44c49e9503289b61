// Inspect reports: the manifest part (fallbacks, summaries in their fixed order, requests),
// the report's JSON form, and the tree part (notice, licence texts and their bound, the
// containment of their paths, the SBOM flag).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/json.h"
#include "lifecycle_fixture.h"
#include "plugincontract/manifest/manifest.h"
#include "plugins/lifecycle/inspect.h"

namespace zar::plugins::lifecycle_inspect_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using zar::testing::TempDir;

plugincontract::schema::Document manifestOf(std::string_view toml) {
  auto doc = plugincontract::manifest::DecodeManifestTOML(toml);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  return doc ? *doc : plugincontract::schema::Document();
}

TEST(InspectReport, ManifestFallbacksAndEmptyLists) {
  const auto bare = inspectReportFromManifest(manifestOf("id = \"demo.bare\"\nname = \"  \"\nversion = \"1.0.0\"\n"
                                                         "[license]\nexpression = \" \"\n"),
                                              "sha256:c", "sha256:a");
  EXPECT_EQ(bare.Name, "demo.bare");
  EXPECT_EQ(bare.LicenseExpression, "NOASSERTION");
  EXPECT_EQ(bare.ReleaseTrust, "unsigned");
  EXPECT_EQ(bare.ContentDigest, "sha256:c");
  EXPECT_EQ(bare.ArchiveDigest, "sha256:a");
  EXPECT_EQ(json::Encode(bare).value(),
            R"({"id":"demo.bare","name":"demo.bare","version":"1.0.0","content_digest":"sha256:c",)"
            R"("archive_digest":"sha256:a","license_expression":"NOASSERTION","release_trust":"unsigned",)"
            R"("contributions":[],"requested_capabilities":[]})");

  // Values of another type count as absent; texts that are not blank are kept as written.
  const auto typed = inspectReportFromManifest(
      manifestOf("id = \"demo.typed\"\nname = 3\ntagline = \" Tag \"\nhomepage = true\npublisher = \"Demo\"\n"
                 "license = \"MIT\"\n"),
      "", "");
  EXPECT_EQ(typed.Name, "demo.typed");
  EXPECT_EQ(typed.Tagline, " Tag ");
  EXPECT_EQ(typed.Homepage, "");
  EXPECT_EQ(typed.PublisherName, "");
  EXPECT_EQ(typed.LicenseExpression, "NOASSERTION");
}

TEST(InspectReport, SummariesAndRequests) {
  const auto r = inspectReportFromManifest(manifestOf(R"(id = "demo.full"
name = "Full"
version = "2.0.0"
homepage = "https://example.org"
source = "https://example.org/src"
[publisher]
name = "Demo"
key_ids = ["k1", "", 7, "k2"]
[license]
expression = "MIT OR Apache-2.0"
[compatibility]
zar = ">=1.0"
guest_abi = "zar:plugin/v1.0"
browser_bridge = "zar.browser-bridge/v1"
[admin]
views = [{ id = "admin-view" }]
viewers = [{ id = "admin-viewer" }]
[contributions]
host_openers = [{ id = "opener" }]
actions = [{ id = "first" }, { title = "no id" }, { id = "" }, { id = 5 }, "not a table", { id = "second" }]
viewers = [{ id = "view" }]
widgets = "not a list"
offers = [{ id = "offer" }]
scheduled = [{ id = "tick" }]
[contributions.settings]
schema = "settings.json"
[[requests]]
capability = "files.read"
[[requests]]
capability = ""
[[requests]]
note = "no capability"
[[requests]]
capability = "http.client"
scope = { hosts = ["api.example.org"] }
)"),
                                           "sha256:c", "sha256:a");
  EXPECT_EQ(r.PublisherName, "Demo");
  EXPECT_EQ(r.PublisherKeyIDs, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(r.LicenseExpression, "MIT OR Apache-2.0");
  EXPECT_EQ(r.CompatibilityZar, ">=1.0");
  EXPECT_EQ(r.GuestABI, "zar:plugin/v1.0");
  EXPECT_EQ(r.BrowserBridge, "zar.browser-bridge/v1");
  EXPECT_EQ(r.Source, "https://example.org/src");
  const std::vector<ContributionSummary> want = {
      {"action", "first"},        {"action", "second"},           {"viewer", "view"},
      {"host_opener", "opener"},  {"native_page", "admin-view"},  {"native_viewer", "admin-viewer"},
      {"settings", "settings"},
  };
  EXPECT_EQ(r.Contributions, want);
  ASSERT_EQ(r.RequestedCapabilities.size(), 2u);
  EXPECT_EQ(r.RequestedCapabilities[0], (CapabilityRequestSummary{"files.read", false, {}}));
  EXPECT_EQ(r.RequestedCapabilities[1].Capability, "http.client");
  const std::string text = json::Encode(r).value();
  EXPECT_EQ(text.find("granted"), std::string::npos);
  // The scope a request asks for travels with it; a request without one carries none.
  EXPECT_NE(text.find(R"({"capability":"files.read"},{"capability":"http.client","scope":{"hosts":["api.example.org"]}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("publisher_key_ids":["k1","k2"])"), std::string::npos);
}

constexpr std::string_view kTreeManifest = R"(schema = "zar.plugin/v1"
id = "demo.tree"
name = "Tree"
version = "1.0.0"
[license]
expression = "MIT"
files = ["LICENSE", "", "docs/../COPYING"]
notice = "NOTICE"
)";

TEST(InspectReport, TreeTextsAndSBOM) {
  TempDir tree;
  tree.Write("zar-plugin.toml", kTreeManifest);
  const std::string big(2 * 1048576, 'L');
  tree.Write("LICENSE", big);
  tree.Write("COPYING", "copying\n");
  tree.Write("NOTICE", "notice\n");
  auto r = buildInspectReport(tree.Path(), "sha256:a", "sha256:c", TrustStoreFile{});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->LicenceTexts.size(), 2u);
  EXPECT_EQ(r->LicenceTexts[0].Path, "LICENSE");
  EXPECT_EQ(r->LicenceTexts[0].Text, big.substr(0, 1048576));
  EXPECT_EQ(r->LicenceTexts[1].Path, "docs/../COPYING");
  EXPECT_EQ(r->LicenceTexts[1].Text, "copying\n");
  EXPECT_TRUE(r->NoticeDeclared);
  EXPECT_EQ(r->Notice, "notice\n");
  EXPECT_FALSE(r->SBOMPresent);
  EXPECT_EQ(r->ReleaseTrust, "unsigned");
  EXPECT_TRUE(r->Signatures.empty());

  tree.Write("META-INF/sbom.cdx.json", "{}");
  auto with_sbom = buildInspectReport(tree.Path(), "sha256:a", "sha256:c", TrustStoreFile{});
  ASSERT_TRUE(with_sbom.has_value());
  EXPECT_TRUE(with_sbom->SBOMPresent);
}

TEST(InspectReport, TreeRefusals) {
  struct Case {
    const char* name;
    std::string license_table;
    const char* code;
    const char* detail;  // null: any detail
  };
  const std::vector<Case> cases = {
      {"licence file climbs out", "files = [\"docs/../../outside\"]", "plugin.path_invalid",
       "licence path escapes package: \"../outside\""},
      {"notice climbs out", "notice = \"../NOTICE\"", "plugin.path_invalid",
       "licence path escapes package: \"../NOTICE\""},
      // The member is named, never the folder the package was unpacked into.
      {"licence file missing", "files = [\"MISSING\"]", "plugin.licence_invalid",
       "licence member \"MISSING\" is missing"},
      {"licence in a missing folder", "files = [\"gone/COPYING\"]", "plugin.licence_invalid",
       "licence member \"gone/COPYING\" is missing"},
      {"licence path a folder", "files = [\"docs\"]", "plugin.licence_invalid", "licence member \"docs\" is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string tree = root.Path("tree");
    root.Write("tree/zar-plugin.toml", "id = \"demo.tree\"\n[license]\n" + c.license_table + "\n");
    root.Write("tree/docs/readme", "r");
    root.Write("outside", "secret");
    root.Write("NOTICE", "secret");
    auto r = buildInspectReport(tree, "", "", TrustStoreFile{});
    if (c.detail) {
      ExpectIssue(r, c.code, c.detail);
    } else {
      ExpectCode(r, c.code);
    }
  }

  TempDir empty_notice;
  empty_notice.Write("zar-plugin.toml", "id = \"demo.tree\"\n[license]\nnotice = \"\"\n");
  auto r = buildInspectReport(empty_notice.Path(), "", "", TrustStoreFile{});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->NoticeDeclared);
  EXPECT_EQ(json::Encode(*r).value().find("notice"), std::string::npos);

  TempDir no_manifest;
  ExpectCode(buildInspectReport(no_manifest.Path(), "", "", TrustStoreFile{}), "plugin.manifest_invalid");
}

}  // namespace
}  // namespace zar::plugins::lifecycle_inspect_test
