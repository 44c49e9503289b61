// The package tree check over small extracted trees written by the test package
// builder: the order of the steps (which failure a package with several faults gets),
// the binding of every tree file to the inventory, and the signature shapes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugincontract/tree/tree.h"

namespace zar::plugincontract::tree {
namespace {

using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::TempDir;

std::string treeGuestModule() {
  std::string bytes = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/package.wasm");
  EXPECT_TRUE(bytes.starts_with(std::string("\0asm", 4))) << "guest module not built";
  return bytes;
}

std::string treeSchemaRoot() {
  auto root = schema::SourceRoot();
  EXPECT_TRUE(root.has_value());
  return root ? *root : std::string();
}

const std::string kTreeGoodSignature =
    R"({"schema":"zar.plugin.signature/v1","algorithm":"Ed25519","keyId":"demo.key-1","contentDigest":"sha256:)" +
    std::string(64, 'a') + R"(","signature":")" + std::string(86, 'A') + R"(=="})";
const std::string kTreeBadSignature =
    R"({"schema":"zar.plugin.signature/v1","algorithm":"RSA","keyId":"demo.key-1","contentDigest":"sha256:)" +
    std::string(64, 'a') + R"(","signature":")" + std::string(86, 'A') + R"(=="})";

// What a tree should give: success (empty code and detail), a PackageIssue with the code
// and a detail containing the text, or (code "plain") an error that is no PackageIssue
// whose text begins with the text.
struct TreeCase {
  std::string name;
  std::function<void(PluginPackage&)> change;
  std::string code;
  std::string detail;
  std::function<void(const std::string& dir)> after_write = nullptr;
};

void runTreeCases(const std::vector<TreeCase>& cases) {
  const std::string root = treeSchemaRoot();
  const std::string module = treeGuestModule();
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PluginPackage pkg = MinimalPluginPackage(module);
    if (c.change) c.change(pkg);
    TempDir dir;
    pkg.WriteTree(dir.Path());
    if (c.after_write) c.after_write(dir.Path());
    auto st = ValidatePackageTree(root, dir.Path());
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const PackageIssue* issue = st.error().As<PackageIssue>();
    if (c.code == "plain") {
      EXPECT_EQ(issue, nullptr) << st.error().Message();
      EXPECT_TRUE(st.error().Message().starts_with(c.detail)) << st.error().Message();
      continue;
    }
    ASSERT_NE(issue, nullptr) << st.error().Message();
    EXPECT_EQ(issue->Code, c.code);
    EXPECT_NE(issue->Detail.find(c.detail), std::string::npos) << issue->Detail;
  }
}

void replaceIn(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(PackageTree, StepOrder) {
  runTreeCases({
      {"minimal package", nullptr, "", ""},
      {"no manifest", nullptr, "plain", "read manifest: ",
       [](const std::string& dir) { ::unlink((dir + "/zar-plugin.toml").c_str()); }},
      {"manifest not TOML", [](PluginPackage& p) { p.Manifest = "schema = "; }, "plain", "decode manifest TOML: "},
      // The icon is not inventoried (a cross-member rule) and the tagline is empty (the
      // schema): the schema speaks first.
      {"schema before cross-member rules",
       [](PluginPackage& p) {
         replaceIn(p.Manifest, "icon = \"icon.svg\"", "icon = \"other.svg\"");
         replaceIn(p.Manifest, "tagline = \"A package\"", "tagline = \"\"");
       },
       "plugin.manifest_invalid", "tagline"},
      {"cross-member rule alone",
       [](PluginPackage& p) { replaceIn(p.Manifest, "icon = \"icon.svg\"", "icon = \"other.svg\""); },
       "plugin.manifest_invalid", "other.svg"},
      {"inventory not JSON", [](PluginPackage& p) { p.InventoryOverride = "{"; }, "plain", "parse JSON "},
      {"inventory not an object", [](PluginPackage& p) { p.InventoryOverride = "[]"; }, "plain",
       "inventory root must be object"},
      // The missing member list is reported before the icon rule that needs the paths.
      {"inventory without members",
       [](PluginPackage& p) {
         replaceIn(p.Manifest, "icon = \"icon.svg\"", "icon = \"other.svg\"");
         p.InventoryOverride = R"({"schema":"zar.plugin.inventory/v1"})";
       },
       "plugin.inventory_invalid", "members"},
      {"icon check after the rules", [](PluginPackage& p) { p.Set("icon.svg", "<svg"); }, "plugin.manifest_invalid",
       "icon"},
  });
}

// The manifest's two failures above carry exactly the validator's text.
TEST(PackageTree, ManifestFailureIsTheValidatorsText) {
  const std::string root = treeSchemaRoot();
  PluginPackage pkg = MinimalPluginPackage(treeGuestModule());
  replaceIn(pkg.Manifest, "icon = \"icon.svg\"", "icon = \"other.svg\"");
  replaceIn(pkg.Manifest, "tagline = \"A package\"", "tagline = \"\"");
  TempDir dir;
  pkg.WriteTree(dir.Path());
  auto decoded = manifest::DecodeManifestTOML(pkg.Manifest);
  ASSERT_TRUE(decoded.has_value());
  auto expected = schema::Validate(root, "zar.plugin/v1", *decoded);
  ASSERT_FALSE(expected.has_value());
  auto st = ValidatePackageTree(root, dir.Path());
  ASSERT_FALSE(st.has_value());
  const PackageIssue* issue = st.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
  EXPECT_EQ(issue->Detail, expected.error().Message());
}

TEST(PackageTree, MembersMatchTheInventory) {
  const std::string tampered = "plugin.member_tampered";
  runTreeCases({
      {"member grown after inventory", nullptr, tampered, "member \"LICENSE\" does not match inventory",
       [](const std::string& dir) { zar::testing::WriteFile(dir + "/LICENSE", "MIT License\n\n"); }},
      {"member changed, same size", nullptr, tampered, "member \"LICENSE\" does not match inventory",
       [](const std::string& dir) { zar::testing::WriteFile(dir + "/LICENSE", "MIT Licensf\n"); }},
      {"guest module changed", nullptr, tampered, "member \"plugin.wasm\" does not match inventory",
       [](const std::string& dir) {
         std::string wasm = zar::testing::ReadFile(dir + "/plugin.wasm");
         wasm.back() ^= 1;
         zar::testing::WriteFile(dir + "/plugin.wasm", wasm);
       }},
      {"member missing from the tree", nullptr, tampered, "member \"LICENSE\" does not match inventory",
       [](const std::string& dir) { ::unlink((dir + "/LICENSE").c_str()); }},
      {"member replaced by a link to its own bytes", nullptr, tampered, "member \"LICENSE\" does not match inventory",
       [](const std::string& dir) {
         zar::testing::WriteFile(dir + "/copy", "MIT License\n");
         ::unlink((dir + "/LICENSE").c_str());
         ASSERT_EQ(::symlink("copy", (dir + "/LICENSE").c_str()), 0);
       }},
      {"inventoried file not in the tree's path form",
       [](PluginPackage& p) {
         p.Members.erase(p.Members.begin() + 1);
         p.Set("./LICENSE", "MIT License\n");
       },
       tampered, "member \"./LICENSE\" does not match inventory"},
      {"stray file", [](PluginPackage& p) { p.Unlisted.emplace_back("extra.txt", "x"); }, tampered,
       "member \"extra.txt\" is not in inventory"},
      // A schema file the manifest might name, present but never inventoried.
      {"stray file in a folder", [](PluginPackage& p) { p.Unlisted.emplace_back("schemas/settings.json", "{}"); },
       tampered, "member \"schemas/settings.json\" is not in inventory"},
      {"stray link", nullptr, tampered, "member \"link\" is not in inventory",
       [](const std::string& dir) { ASSERT_EQ(::symlink("LICENSE", (dir + "/link").c_str()), 0); }},
      {"file below a signatures sub-folder",
       [](PluginPackage& p) { p.Unlisted.emplace_back("META-INF/signatures/old/a.json", kTreeGoodSignature); },
       tampered, "member \"META-INF/signatures/old/a.json\" is not in inventory"},
      {"other META-INF file", [](PluginPackage& p) { p.Unlisted.emplace_back("META-INF/MANIFEST.MF", "x"); },
       tampered, "member \"META-INF/MANIFEST.MF\" is not in inventory"},
      {"empty member", [](PluginPackage& p) { p.Set("empty.txt", ""); }, "", ""},
  });
}

// A settings schema the manifest names is bound to the inventory like every file: one in
// the tree but never inventoried is tampering, one in neither place is the manifest's fault.
TEST(PackageTree, SettingsSchemaFile) {
  const std::string schema = R"({"type":"object","properties":{"n":{"type":"integer","default":3}}})";
  auto declare = [](PluginPackage& p) {
    p.Manifest += "\n[contributions.settings]\nschema = \"schemas/settings.json\"\ntitle = \"Tool\"\n";
  };
  runTreeCases({
      {"inventoried schema",
       [&](PluginPackage& p) {
         declare(p);
         p.Set("schemas/settings.json", schema);
       },
       "", ""},
      {"schema in the tree, not inventoried",
       [&](PluginPackage& p) {
         declare(p);
         p.Unlisted.emplace_back("schemas/settings.json", schema);
       },
       "plugin.member_tampered", "member \"schemas/settings.json\" is not in inventory"},
      {"schema nowhere", declare, "plugin.manifest_invalid",
       "contributions.settings.schema \"schemas/settings.json\" is not an inventory member"},
      {"defaults that fail the schema",
       [&](PluginPackage& p) {
         declare(p);
         p.Set("schemas/settings.json",
               R"({"type":"object","properties":{"a":{"type":"string","default":"x"},"b":{"type":"string"}}})");
       },
       "plugin.manifest_invalid", "settings defaults fail schema: "},
  });
}

TEST(PackageTree, SignatureShapes) {
  const std::string sig = "META-INF/signatures/";
  runTreeCases({
      {"no signatures folder", nullptr, "", ""},
      {"only a text file", [&](PluginPackage& p) { p.Unlisted.emplace_back(sig + "README.txt", "not a signature"); },
       "", ""},
      {"one good signature", [&](PluginPackage& p) { p.Unlisted.emplace_back(sig + "demo.key-1.json", kTreeGoodSignature); },
       "", ""},
      {"name ending in .JSON is skipped",
       [&](PluginPackage& p) { p.Unlisted.emplace_back(sig + "a.JSON", "not json"); }, "", ""},
      {"bad second after a good first",
       [&](PluginPackage& p) {
         p.Unlisted.emplace_back(sig + "b.json", kTreeBadSignature);
         p.Unlisted.emplace_back(sig + "a.json", kTreeGoodSignature);
       },
       "plugin.signature_invalid", "algorithm"},
      // Were b.json read first, its parse failure would be the answer.
      {"bad first before an unreadable second",
       [&](PluginPackage& p) {
         p.Unlisted.emplace_back(sig + "b.json", "not json");
         p.Unlisted.emplace_back(sig + "a.json", kTreeBadSignature);
       },
       "plugin.signature_invalid", "algorithm"},
      {"not JSON at all", [&](PluginPackage& p) { p.Unlisted.emplace_back(sig + "a.json", "not json"); }, "plain",
       "parse JSON "},
  });
}

// The builder's archive is an acceptable container whose members are the tree's files.
TEST(PackageTree, BuilderArchive) {
  PluginPackage pkg = MinimalPluginPackage(treeGuestModule());
  TempDir dir;
  const std::string path = dir.Path() + "/demo.vizediraz";
  zar::testing::WriteFile(path, pkg.Zip());
  auto issues = ScanPackageZIP(path);
  ASSERT_TRUE(issues.has_value()) << issues.error().Message();
  EXPECT_TRUE(issues->empty());
  auto inventory = ReadPackageMember(path, kInventoryMember);
  ASSERT_TRUE(inventory.has_value());
  EXPECT_EQ(*inventory, pkg.InventoryJSON());
  auto module = ReadPackageMember(path, "plugin.wasm");
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(*module, pkg.Members.back().second);
}

}  // namespace
}  // namespace zar::plugincontract::tree
