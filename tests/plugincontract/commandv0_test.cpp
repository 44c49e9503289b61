#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "plugincontract/legacy/commandv0.h"
#include "../support/tempdir.h"

namespace zar::plugincontract::legacy {
namespace {

// The smallest well-formed module: magic and version, no sections.
const std::string kCv0Module("\0asm\x01\0\0\0", 8);
const std::string kCv0Sum = base::Sha256Hex(kCv0Module);

std::string cv0Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string cv0Manifest(const std::string& extra, const std::string& id = "calc") {
  return "id = \"" + id + "\"\nsha256 = \"" + kCv0Sum + "\"\n" + extra;
}

void makeSparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

struct Cv0RefusalCase {
  const char* name;
  std::map<std::string, std::string> files;  // below the plugin folder
  std::string code;
  std::string detail;
  bool prefix = false;  // detail is only the beginning
};

TEST(CommandV0Scan, RefusedFoldersGiveOneIssueEach) {
  const std::string v1 = "manifest reinterprets command-v0 as v1 authority";
  const std::vector<Cv0RefusalCase> cases = {
      {"no manifest", {{"calc.wasm", kCv0Module}}, "plugin.manifest_invalid", "read manifest: ", true},
      {"v1 schema", {{"manifest.toml", cv0Manifest("schema = \"zar.plugin/v1\"\n")}}, "plugin.manifest_invalid", v1},
      {"other schema",
       {{"manifest.toml", cv0Manifest("schema = \"zar.plugin/v0\"\n")}},
       "plugin.manifest_invalid",
       "plugin.manifest_invalid: command-v0 manifest carries v1 authority fields"},
      {"runtime table",
       {{"manifest.toml", cv0Manifest("[runtime]\nabi = \"other\"\n")}},
       "plugin.manifest_invalid",
       "plugin.manifest_invalid: command-v0 manifest carries v1 authority fields"},
      {"v1 abi minor", {{"manifest.toml", cv0Manifest("[runtime]\nabi = \"zar:plugin/v1.3\"\n")}},
       "plugin.manifest_invalid", v1},
      {"empty browser", {{"manifest.toml", cv0Manifest("[browser]\n")}}, "plugin.manifest_invalid", v1},
      {"contributions", {{"manifest.toml", cv0Manifest("contributions = 1\n")}}, "plugin.manifest_invalid", v1},
      {"wrong type",
       {{"manifest.toml", cv0Manifest("fs = \"yes\"\n")}},
       "plugin.manifest_invalid",
       "plugin.manifest_invalid: command-v0 manifest decode: ",
       true},
      {"not toml",
       {{"manifest.toml", "id = \n"}},
       "plugin.manifest_invalid",
       "plugin.manifest_invalid: command-v0 manifest decode: ",
       true},
      {"slash id", {{"manifest.toml", cv0Manifest("", "a/b")}}, "plugin.manifest_invalid", "bad plugin id \"a/b\""},
      {"dots id", {{"manifest.toml", cv0Manifest("", "a..b")}}, "plugin.manifest_invalid", "bad plugin id \"a..b\""},
      {"backslash id",
       {{"manifest.toml", cv0Manifest("", "a\\\\b")}},
       "plugin.manifest_invalid",
       "bad plugin id \"a\\\\b\""},
      {"empty id", {{"manifest.toml", cv0Manifest("", "")}}, "plugin.manifest_invalid", "bad plugin id \"\""},
      {"net with right sum",
       {{"manifest.toml", cv0Manifest("net = true\n")}, {"calc.wasm", kCv0Module}},
       "plugin.manifest_invalid",
       "network is denied for command-v0"},
      {"absolute module",
       {{"manifest.toml", cv0Manifest("module = \"/etc/passwd\"\n")}},
       "plugin.path_invalid",
       "module path escapes plugin directory"},
      {"dotdot module",
       {{"manifest.toml", cv0Manifest("module = \"lib/../../x.wasm\"\n")}},
       "plugin.path_invalid",
       "module path escapes plugin directory"},
      {"missing module", {{"manifest.toml", cv0Manifest("")}}, "plugin.wasm_invalid", "read wasm module: ", true},
      {"wrong sum",
       {{"manifest.toml", cv0Manifest("")}, {"calc.wasm", kCv0Module + "x"}},
       "plugin.member_tampered",
       "wasm checksum mismatch"},
      {"empty sum",
       {{"manifest.toml", "id = \"calc\"\nsha256 = \"  \"\n"}, {"calc.wasm", kCv0Module}},
       "plugin.member_tampered",
       "wasm checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const auto& [rel, data] : c.files) root.Write("_zar/plugins/folder/" + rel, data);
    if (c.files.empty() || !c.files.count("manifest.toml")) root.Write("_zar/plugins/folder/.keep", "");
    auto scan = ScanCommandV0(root.Path());
    ASSERT_TRUE(scan.has_value()) << scan.error().Message();
    EXPECT_TRUE(scan->Manifests.empty());
    ASSERT_EQ(scan->Issues.size(), 1u);
    const CommandV0Issue& issue = scan->Issues[0];
    EXPECT_EQ(issue.ID, "folder");
    EXPECT_EQ(issue.Code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(issue.Detail, c.detail)) << issue.Detail;
    } else {
      EXPECT_EQ(issue.Detail, c.detail);
    }
  }
}

TEST(CommandV0Scan, AcceptsByDefaultModuleAndLooseChecksum) {
  testing::TempDir root;
  const std::string manifest = "id = \"calc\"\nname = \"Calc\"\nsha256 = \"  " + cv0Upper(kCv0Sum) +
                               " \"\nfs = true\ntimeout_ms = 2500\nother = \"ignored\"\n";
  root.Write("_zar/plugins/zz-calc/manifest.toml", manifest);
  root.Write("_zar/plugins/zz-calc/calc.wasm", kCv0Module);
  // A module below a sub-folder, and an id that is not the folder's name.
  root.Write("_zar/plugins/aa/manifest.toml", cv0Manifest("module = \"lib/m.wasm\"\n", "other"));
  root.Write("_zar/plugins/aa/lib/m.wasm", kCv0Module);
  // Files of the plugins folder and links to folders are not examined.
  root.Write("_zar/plugins/pkg.vizediraz", "not a folder");
  ASSERT_EQ(::symlink(root.Path("_zar/plugins/aa").c_str(), root.Path("_zar/plugins/mm-link").c_str()), 0);

  auto scan = ScanCommandV0(root.Path());
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  EXPECT_TRUE(scan->Issues.empty());
  ASSERT_EQ(scan->Manifests.size(), 2u);
  EXPECT_EQ(scan->Manifests[0].ID, "other");
  EXPECT_EQ(scan->Manifests[0].Module, "lib/m.wasm");
  const CommandV0Manifest& calc = scan->Manifests[1];
  EXPECT_EQ(calc.ID, "calc");
  EXPECT_EQ(calc.Name, "Calc");
  EXPECT_EQ(calc.Module, "");
  EXPECT_TRUE(calc.FS);
  EXPECT_FALSE(calc.Net);
  EXPECT_EQ(calc.Timeout, 2500);
  EXPECT_EQ(calc.Manifest, manifest);
  EXPECT_EQ(calc.WASM, kCv0Module);
}

TEST(CommandV0Scan, OneBrokenFolderHidesNoOther) {
  testing::TempDir root;
  root.Write("_zar/plugins/b-good/manifest.toml", cv0Manifest(""));
  root.Write("_zar/plugins/b-good/calc.wasm", kCv0Module);
  root.Write("_zar/plugins/a-bad/manifest.toml", cv0Manifest("net = true\n"));
  root.Write("_zar/plugins/c-bad/x", "");
  auto scan = ScanCommandV0(root.Path());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->Manifests.size(), 1u);
  ASSERT_EQ(scan->Issues.size(), 2u);
  EXPECT_EQ(scan->Issues[0].ID, "a-bad");
  EXPECT_EQ(scan->Issues[1].ID, "c-bad");
}

TEST(CommandV0Scan, MissingPluginsFolderIsEmptyUnlistableIsError) {
  testing::TempDir root;
  auto none = ScanCommandV0(root.Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Manifests.empty());
  EXPECT_TRUE(none->Issues.empty());

  root.Write("_zar/plugins", "a file, not a folder");
  EXPECT_FALSE(ScanCommandV0(root.Path()).has_value());
}

TEST(CommandV0Scan, ReadsAreBoundedAndStayInTheFolder) {
  testing::TempDir root;
  const std::string p = "_zar/plugins/";
  root.Write("outside.wasm", kCv0Module);
  root.Write("outside.toml", cv0Manifest(""));

  root.Write(p + "a-big-manifest/x", "");
  makeSparse(root.Path(p + "a-big-manifest/manifest.toml"), kMaxCommandV0ManifestBytes + 1);
  root.Write(p + "b-big-module/manifest.toml", cv0Manifest(""));
  makeSparse(root.Path(p + "b-big-module/calc.wasm"), kMaxCommandV0ModuleBytes + 1);
  root.Write(p + "c-link-manifest/x", "");
  ASSERT_EQ(::symlink(root.Path("outside.toml").c_str(), root.Path(p + "c-link-manifest/manifest.toml").c_str()), 0);
  root.Write(p + "d-link-module/manifest.toml", cv0Manifest(""));
  ASSERT_EQ(::symlink("../../../outside.wasm", root.Path(p + "d-link-module/calc.wasm").c_str()), 0);
  // A manifest of exactly the bound is still read.
  std::string at_bound = cv0Manifest("") + "#";
  at_bound.resize(kMaxCommandV0ManifestBytes, '#');
  root.Write(p + "e-bound-manifest/manifest.toml", at_bound);
  root.Write(p + "e-bound-manifest/calc.wasm", kCv0Module);

  auto scan = ScanCommandV0(root.Path());
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->Manifests.size(), 1u);
  EXPECT_EQ(scan->Manifests[0].Manifest.size(), static_cast<size_t>(kMaxCommandV0ManifestBytes));
  ASSERT_EQ(scan->Issues.size(), 4u);
  EXPECT_EQ(scan->Issues[0].Detail, "read manifest: manifest exceeds 1048576 bytes");
  EXPECT_EQ(scan->Issues[1].Code, "plugin.wasm_invalid");
  EXPECT_EQ(scan->Issues[1].Detail, "read wasm module: module exceeds 67108864 bytes");
  EXPECT_EQ(scan->Issues[2].Code, "plugin.manifest_invalid");
  EXPECT_EQ(scan->Issues[2].Detail, "read manifest: manifest.toml leaves the plugin directory");
  EXPECT_EQ(scan->Issues[3].Code, "plugin.wasm_invalid");
  EXPECT_EQ(scan->Issues[3].Detail, "read wasm module: calc.wasm leaves the plugin directory");
}

TEST(CommandV0Manifest, AuthorityClaims) {
  EXPECT_FALSE(UsesV1Authority("id = "));
  EXPECT_FALSE(UsesV1Authority("id = \"x\"\nschema = \"zar.plugin/v2\"\n"));
  EXPECT_FALSE(UsesV1Authority("runtime = { abi = \"zar:plugin/v2\" }\n"));
  EXPECT_TRUE(UsesV1Authority("runtime = { abi = \"zar:plugin/v1\" }\n"));
  EXPECT_TRUE(UsesV1Authority("browser = false\n"));

  auto m = DecodeCommandV0Manifest("id = \"x\"\nschema = \"\"\nruntime = {}\n");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->ID, "x");
  EXPECT_TRUE(m->WASM.empty());
}

}  // namespace
}  // namespace zar::plugincontract::legacy
