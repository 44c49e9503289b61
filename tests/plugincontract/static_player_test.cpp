// Static players: the manifest's declaration rules as rows of the shared manifest table,
// the player-file check over small extracted trees written per row, and the tree-file
// reader that keeps every read below the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/static_player.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "manifest_cases.h"

namespace zar::plugincontract::manifest {
namespace {

using testing::ManifestCase;
using testing::RunManifestCases;
using zar::testing::TempDir;

constexpr std::string_view kPlayerHead = R"(schema = "zar.plugin/v1"
id = "demo.player"
name = "Player"
version = "1.0.0"
icon = "icon.svg"

[[requests]]
capability = "project.files.read-selected"
scope = { extensions = [".exe"] }
)";

// A package-runtime executable that keeps every executable rule, so only the static
// player rules can refuse the manifest.
constexpr std::string_view kPlayerRuntime = R"(
[[contributions.executable]]
id = "runner"
runtime_profile = "package-runtime"
runtime_root = "runtime/"
accept = { extensions = [".exe"] }
)";

constexpr std::string_view kPlayerOpaque = R"(
[[contributions.executable]]
id = "runner"
runtime_profile = "opaque-wasm"
accept = { extensions = [".exe"] }
)";

std::string playerManifestToml(std::string_view executable, std::string_view declaration) {
  return std::string(kPlayerHead) + std::string(executable) + "\n" + std::string(declaration);
}

const InventorySet kPlayerInventory{"icon.svg", "runtime/main.js", "static-player/static-player.manifest.json"};

TEST(StaticPlayerDeclaration, Rules) {
  const InventorySet no_default{"icon.svg", "runtime/main.js", "other/static-player.manifest.json"};
  const std::vector<ManifestCase> cases = {
      {"not package-runtime, no table", playerManifestToml(kPlayerOpaque, ""), kPlayerInventory, ""},
      {"not package-runtime, any table",
       playerManifestToml(kPlayerOpaque, "[static_player]\nenabled = true\nroot = \"nofolder\"\n"), kPlayerInventory,
       ""},
      {"package-runtime without static_player", playerManifestToml(kPlayerRuntime, ""), kPlayerInventory,
       "static_player must be declared when package-runtime executable contributions exist"},
      {"exempt reason of spaces",
       playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = false\nexempt_reason = \"   \"\n"),
       kPlayerInventory, "static_player.exempt_reason is required when static_player.enabled is false"},
      {"disabled without reason", playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = false\n"),
       kPlayerInventory, "static_player.exempt_reason is required when static_player.enabled is false"},
      {"real exempt reason",
       playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = false\nexempt_reason = \"headless\"\n"),
       kPlayerInventory, ""},
      {"root without final slash",
       playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = true\nroot = \"static-player\"\n"),
       kPlayerInventory, "static_player.root must end with /"},
      {"default root and manifest", playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = true\n"),
       kPlayerInventory, ""},
      // The default manifest path stays put whatever root says.
      {"other root keeps the default manifest",
       playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = true\nroot = \"other/\"\n"), no_default,
       "static_player.manifest \"static-player/static-player.manifest.json\" is not an inventory member"},
      {"named manifest inventoried",
       playerManifestToml(kPlayerRuntime,
                          "[static_player]\nenabled = true\nroot = \"other/\"\n"
                          "manifest = \"other/static-player.manifest.json\"\n"),
       no_default, ""},
      // "enabled" of another type: declared, with no defaults, so the reason is missing.
      {"enabled not a boolean", playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = \"yes\"\n"),
       kPlayerInventory, "static_player.exempt_reason is required when static_player.enabled is false"},
  };
  RunManifestCases(cases);
}

TEST(StaticPlayerDeclaration, ParseDefaults) {
  auto none = DecodeManifestTOML(playerManifestToml(kPlayerRuntime, ""));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(ParseStaticPlayerDeclaration(*none).Declared);

  auto odd = DecodeManifestTOML(playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = 1\nroot = \"r/\"\n"));
  ASSERT_TRUE(odd.has_value());
  StaticPlayerDeclaration d = ParseStaticPlayerDeclaration(*odd);
  EXPECT_TRUE(d.Declared);
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.Root, "");
  EXPECT_EQ(d.ManifestPath, "");

  auto on = DecodeManifestTOML(playerManifestToml(kPlayerRuntime, "[static_player]\nenabled = true\nroot = \"r/\"\n"));
  ASSERT_TRUE(on.has_value());
  d = ParseStaticPlayerDeclaration(*on);
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.Root, "r/");
  EXPECT_EQ(d.ManifestPath, kDefaultStaticPlayerManifest);
}

// One extracted package tree with a player; rows change it before it is written.
struct PlayerTree {
  std::string executable{kPlayerRuntime};
  std::string declaration = "[static_player]\nenabled = true\n";
  std::string manifest_path{kDefaultStaticPlayerManifest};
  std::map<std::string, std::string> files;      // tree path to bytes
  std::map<std::string, std::string> outside;    // path beside the tree to bytes
  std::map<std::string, std::string> links;      // tree path to link target
  std::map<std::string, std::string> inventory;  // member path to inventory digest
  std::vector<std::pair<std::string, std::string>> assets;  // path, "sha256:..." digest
  std::string entry_html = "static-player/index.html";
  std::string entry_script = "static-player/app.js";
  std::string extra;                          // more player-manifest members, with a leading comma
  std::optional<std::string> player_override;  // player-manifest bytes as written
  bool write_player = true;

  PlayerTree() {
    addAsset("static-player/app.js", "window.Player = {};\n");
    addAsset("static-player/index.html", "<!doctype html><script src=app.js></script>\n");
    inventory["icon.svg"] = std::string(64, 'a');
    inventory[manifest_path] = std::string(64, 'b');
  }
  void addAsset(const std::string& path, const std::string& bytes) {
    files[path] = bytes;
    inventory[path] = base::Sha256Hex(bytes);
    assets.emplace_back(path, "sha256:" + base::Sha256Hex(bytes));
  }
  std::string playerJSON() const {
    if (player_override) return *player_override;
    std::string out = R"({"schema":"zar.plugin.static-player.manifest/v1","id":"demo-player","version":"1",)";
    out += R"("entry":{"html":")" + entry_html + R"(","script":")" + entry_script + R"("},)";
    out += R"("embed_api":{"global":"Player","mount":"mount","destroy":"destroy"},"extensions":[".exe"],"assets":[)";
    for (size_t i = 0; i < assets.size(); ++i) {
      out += (i ? "," : "") + std::string(R"({"path":")") + assets[i].first + R"(","sha256":")" + assets[i].second +
             "\"}";
    }
    return out + "]" + extra + "}";
  }
  std::string inventoryJSON() const {
    std::string out = R"({"schema":"zar.plugin.inventory/v1","members":[)";
    bool first = true;
    for (const auto& [path, digest] : inventory) {
      out += (first ? "" : ",") + std::string(R"({"path":")") + path + R"(","sha256":")" + digest + "\"}";
      first = false;
    }
    return out + "]}";
  }
  // The check's verdict over the tree written below dir.
  Status check(const TempDir& dir) const {
    for (const auto& [path, bytes] : files) dir.Write("tree/" + path, bytes);
    for (const auto& [path, bytes] : outside) dir.Write(path, bytes);
    if (write_player) dir.Write("tree/" + manifest_path, playerJSON());
    for (const auto& [path, target] : links) {
      EXPECT_EQ(::symlink(target.c_str(), dir.Path("tree/" + path).c_str()), 0) << path;
    }
    auto manifest = DecodeManifestTOML(playerManifestToml(executable, declaration));
    EXPECT_TRUE(manifest.has_value()) << manifest.error().Message();
    auto inv = schema::DecodeJSONDocument(inventoryJSON());
    EXPECT_TRUE(inv.has_value()) << inv.error().Message();
    if (!manifest || !inv) return Fail("fixture");
    return ValidateStaticPlayerPackageFiles("", dir.Path("tree"), *manifest, *inv);
  }
};

struct PlayerFilesRow {
  const char* name;
  std::function<void(PlayerTree&)> change;
  std::string detail;   // "" when the tree passes
  bool prefix = false;  // detail is only the start of the message
};

TEST(StaticPlayerFiles, Rows) {
  const std::string app = "static-player/app.js";
  const std::string other = base::Sha256Hex("something else");
  const std::vector<PlayerFilesRow> rows = {
      {"every asset and entry pinned", [](PlayerTree&) {}, ""},
      {"inventory digest in upper case",
       [&](PlayerTree& t) {
         for (char& c : t.inventory[app]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ""},
      {"not package-runtime reads nothing",
       [](PlayerTree& t) {
         t.executable = std::string(kPlayerOpaque);
         t.write_player = false;
         t.files.clear();
       },
       ""},
      {"exempt player reads nothing",
       [](PlayerTree& t) {
         t.declaration = "[static_player]\nenabled = false\nexempt_reason = \"headless\"\n";
         t.write_player = false;
         t.files.clear();
       },
       ""},
      {"declaration rules run again",
       [](PlayerTree& t) { t.declaration = "[static_player]\nenabled = true\nroot = \"static-player\"\n"; },
       "static_player.root must end with /"},
      {"player manifest missing", [](PlayerTree& t) { t.write_player = false; },
       "read static player manifest: open static-player/static-player.manifest.json: ", true},
      {"player manifest not JSON", [](PlayerTree& t) { t.player_override = "{nope"; },
       "decode static player manifest: parse JSON: ", true},
      {"player manifest with an unknown member", [](PlayerTree& t) { t.extra = R"(,"colour":"red")"; },
       "static player manifest: ", true},
      {"player manifest without assets", [](PlayerTree& t) { t.assets.clear(); }, "static player manifest: ", true},
      // The file is absent: the inventory comparison must come before any read.
      {"asset digest differs from the inventory",
       [&](PlayerTree& t) {
         t.assets[0].second = "sha256:" + other;
         t.files.erase(app);
       },
       "static player asset \"static-player/app.js\" digest mismatch (manifest " + other + ", inventory " +
           base::Sha256Hex("window.Player = {};\n") + ")"},
      {"asset bytes differ from both digests",
       [&](PlayerTree& t) { t.files[app] = "tampered"; },
       "static player asset \"static-player/app.js\" digest mismatch (manifest " +
           base::Sha256Hex("window.Player = {};\n") + ", file " + base::Sha256Hex("tampered") + ")"},
      {"asset outside the inventory",
       [&](PlayerTree& t) {
         t.inventory.erase(app);
         t.files.erase(app);
       },
       "static player asset \"static-player/app.js\" is not in package inventory"},
      {"entry html outside the inventory",
       [](PlayerTree& t) { t.entry_html = "static-player/missing.html"; },
       "static player entry.html \"static-player/missing.html\" is not in package inventory"},
      {"entry script outside the inventory",
       [](PlayerTree& t) { t.entry_script = "static-player/missing.js"; },
       "static player entry.script \"static-player/missing.js\" is not in package inventory"},
      // Every asset is checked before the entry is looked at.
      {"bad asset reported before a bad entry",
       [&](PlayerTree& t) {
         t.entry_html = "static-player/missing.html";
         t.files[app] = "tampered";
       },
       "static player asset \"static-player/app.js\" digest mismatch (manifest ", true},
      {"entry need not be an asset",
       [](PlayerTree& t) {
         t.assets.pop_back();
         t.files.erase("static-player/index.html");
       },
       ""},
      {"members under the root that no asset lists are ignored",
       [](PlayerTree& t) { t.files["static-player/stray.bin"] = "x"; }, ""},
      {"asset path escaping the tree",
       [](PlayerTree& t) {
         t.outside["outside.js"] = "secret";
         t.inventory["../outside.js"] = base::Sha256Hex("secret");
         t.assets.emplace_back("../outside.js", "sha256:" + base::Sha256Hex("secret"));
       },
       "read static player asset \"../outside.js\": plugin.path_invalid: path escapes archive root: "
       "\"../outside.js\""},
      {"asset linked out of the tree",
       [](PlayerTree& t) {
         t.outside["outside.js"] = "secret";
         t.links["static-player/link.js"] = "../../outside.js";
         t.inventory["static-player/link.js"] = base::Sha256Hex("secret");
         t.assets.emplace_back("static-player/link.js", "sha256:" + base::Sha256Hex("secret"));
       },
       "read static player asset \"static-player/link.js\": plugin.path_invalid: path escapes archive root: "
       "\"static-player/link.js\""},
      {"asset that is a folder",
       [](PlayerTree& t) {
         t.files["static-player/dir/inner"] = "x";
         t.inventory["static-player/dir"] = base::Sha256Hex("");
         t.assets.emplace_back("static-player/dir", "sha256:" + base::Sha256Hex(""));
       },
       "read static player asset \"static-player/dir\": static-player/dir is not a regular file"},
      {"player manifest path escaping the tree",
       [](PlayerTree& t) {
         t.declaration = "[static_player]\nenabled = true\nmanifest = \"../player.json\"\n";
         t.inventory["../player.json"] = std::string(64, 'c');
         t.outside["player.json"] = t.playerJSON();
       },
       "read static player manifest: plugin.path_invalid: path escapes archive root: \"../player.json\""},
  };
  for (const PlayerFilesRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    PlayerTree tree;
    row.change(tree);
    Status st = tree.check(dir);
    if (row.detail.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << "passed, wanted: " << row.detail;
    const auto* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr) << st.error().Message();
    EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
    if (row.prefix) {
      EXPECT_TRUE(issue->Detail.starts_with(row.detail)) << issue->Detail;
    } else {
      EXPECT_EQ(issue->Detail, row.detail);
    }
  }
}

TEST(StaticPlayerFiles, DecodeForInspection) {
  PlayerTree tree;
  auto good = DecodeStaticPlayerManifestJSON("", tree.playerJSON());
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_NE(good->Get("assets"), nullptr);

  auto bad = DecodeStaticPlayerManifestJSON("", "[1,");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode static player manifest: parse JSON: ")) << bad.error().Message();
  EXPECT_EQ(bad.error().As<PackageIssue>(), nullptr);

  tree.extra = R"(,"colour":"red")";
  EXPECT_FALSE(DecodeStaticPlayerManifestJSON("", tree.playerJSON()).has_value());
}

}  // namespace
}  // namespace zar::plugincontract::manifest

namespace zar::plugincontract {
namespace {

using zar::testing::TempDir;

TEST(ReadTreeFile, StaysBelowTheTree) {
  TempDir dir;
  dir.Write("outside.txt", "secret");
  dir.Write("tree/a/file.txt", "inside");
  dir.Write("tree/b/other.txt", "other");
  ASSERT_EQ(::symlink("../../outside.txt", dir.Path("tree/a/out").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", dir.Path("tree/a/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../b", dir.Path("tree/a/sib").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("tree/fifo").c_str(), 0644), 0);
  const std::string tree = dir.Path("tree");

  struct Row {
    const char* path;
    const char* bytes;   // wanted bytes, or null when refused
    const char* detail;  // the refusal's text
  };
  const Row rows[] = {
      {"a/file.txt", "inside", nullptr},
      {"./a//file.txt", "inside", nullptr},
      {"a/sib/other.txt", "other", nullptr},  // a link that stays inside may be followed
      {"../outside.txt", nullptr, "plugin.path_invalid: path escapes archive root: \"../outside.txt\""},
      {"a/../../outside.txt", nullptr, "plugin.path_invalid: path escapes archive root: \"a/../../outside.txt\""},
      {"a/out", nullptr, "plugin.path_invalid: path escapes archive root: \"a/out\""},
      {"a/abs", nullptr, "plugin.path_invalid: path escapes archive root: \"a/abs\""},
      {"/etc/hostname", nullptr, "plugin.path_invalid: absolute member path"},
      {"a\\file.txt", nullptr, "plugin.path_invalid: backslash in member path"},
      {"a", nullptr, "a is not a regular file"},
      {"fifo", nullptr, "fifo is not a regular file"},
      {"a/none.txt", nullptr, "open a/none.txt: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto got = ReadTreeFile(tree, row.path);
    if (row.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.bytes);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(row.detail)) << got.error().Message();
  }
}

TEST(ReadTreeFile, RefusesAFileBeyondTheMemberBound) {
  TempDir dir;
  dir.Write("tree/big.bin", "");
  // Sparse: the size is what matters, not the blocks.
  ASSERT_EQ(::truncate(dir.Path("tree/big.bin").c_str(), kMaxMemberBytes + 1), 0);
  auto got = ReadTreeFile(dir.Path("tree"), "big.bin");
  ASSERT_FALSE(got.has_value());
  const auto* issue = got.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr) << got.error().Message();
  EXPECT_EQ(issue->Code, "plugin.member_too_large");

  ASSERT_EQ(::truncate(dir.Path("tree/big.bin").c_str(), kMaxMemberBytes), 0);
  auto at_bound = ReadTreeFile(dir.Path("tree"), "big.bin");
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().Message();
  EXPECT_EQ(at_bound->size(), size_t(kMaxMemberBytes));
}

}  // namespace
}  // namespace zar::plugincontract
