#include "plugincontract/guest/module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "wasm/runtime.h"

namespace zar::plugincontract::guest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t version = 1) { return {0x00, 0x61, 0x73, 0x6d, version, 0, 0, 0}; }

Bytes guestFile(const std::string& name) {
  auto text = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(text) << name;
  return Bytes(text->begin(), text->end());
}

void append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }

// A section of id with the payload, its size as one LEB128 byte.
void section(Bytes& b, uint8_t id, const Bytes& payload) {
  b.push_back(id);
  b.push_back(static_cast<uint8_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
}

Bytes importOf(const std::string& module, const std::string& name, Bytes rest) {
  Bytes p = {1, static_cast<uint8_t>(module.size())};
  p.insert(p.end(), module.begin(), module.end());
  p.push_back(static_cast<uint8_t>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

std::string scanFailure(const Bytes& b) {
  auto s = ScanGuestWASM(b);
  if (s) return "";
  const auto* issue = s.error().As<PackageIssue>();
  return issue ? issue->Message() : "no issue: " + s.error().Message();
}

TEST(GuestScan, EmptyModuleHasNoSurface) {
  for (uint8_t version : {1, 0xff}) {
    auto s = ScanGuestWASM(header(version));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Exports.empty());
    EXPECT_TRUE(s->Imports.empty());
    auto issues = ValidateGuestSurface(s->Exports, s->Imports);
    std::vector<std::string> details;
    for (const auto& i : issues) details.push_back(i.Code + " " + i.Detail);
    EXPECT_EQ(details, (std::vector<std::string>{"plugin.wasm_invalid missing required export memory",
                                                 "plugin.wasm_invalid missing required export zar_abi_version",
                                                 "plugin.wasm_invalid missing required export zar_alloc",
                                                 "plugin.wasm_invalid missing required export zar_free",
                                                 "plugin.wasm_invalid missing required export zar_invoke"}));
  }
}

TEST(GuestScan, Failures) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string want;
  };
  Bytes six_ok = header(), six_bad = header(), truncated = header();
  // A six-byte size whose value keeps its low 32 bits: 0x80 x5 then 0x10 is 0 (bits
  // beyond 32 dropped), so an empty custom section follows.
  append(six_ok, {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10});
  append(six_bad, {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  append(truncated, {0, 5, 1, 2});
  Bytes tag = header(), bad_export = header(), memory = header(), two_imports = header();
  section(tag, 2, importOf("zar_plugin_v1", "t", {4, 0, 0}));
  section(bad_export, 7, {1, 1, 'x', 5, 0});
  Case cases[] = {
      {"short", {0, 'a', 's', 'm'}, "plugin.wasm_invalid: not a wasm module"},
      {"no magic", {1, 'a', 's', 'm', 1, 0, 0, 0}, "plugin.wasm_invalid: not a wasm module"},
      {"six-byte size", six_ok, ""},
      {"sixth byte continues", six_bad, "plugin.wasm_invalid: invalid section size"},
      {"truncated section", truncated, "plugin.wasm_invalid: truncated wasm section"},
      {"tag import", tag, "plugin.wasm_invalid: unknown import kind 4"},
      {"export kind 5", bad_export, "plugin.wasm_invalid: unknown export kind 5"},
      {"tag import, built", guestFile("tag"), "plugin.wasm_invalid: unknown import kind 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanFailure(c.bytes), c.want) << c.name;

  Bytes cut = header();
  section(cut, 2, {2, 1, 'm', 1, 'n', 0, 0});  // a count larger than the entries present
  EXPECT_EQ(scanFailure(cut), "plugin.wasm_invalid: invalid wasm name");
}

TEST(GuestScan, ImportAndExportSections) {
  Bytes b = header();
  section(b, 2, importOf("zar_plugin_v1", "old", {0, 0}));
  // The second import section replaces the first; export sections add up.
  section(b, 2, importOf("zar_plugin_v1", "memory", {2, 1, 1, 2}));
  section(b, 7, {1, 1, 'b', 0, 0});
  section(b, 7, {1, 1, 'a', 0, 0});
  auto s = ScanGuestWASM(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Exports, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->Imports, (std::vector<GuestImport>{{"zar_plugin_v1", "memory", "memory"}}));
}

TEST(GuestSurface, ImportRules) {
  auto onlyIssues = [](const std::string& guest) {
    auto s = ScanGuestWASM(guestFile(guest));
    EXPECT_TRUE(s) << guest;
    std::vector<std::string> out;
    for (const auto& i : ValidateGuestSurface(s->Exports, s->Imports)) out.push_back(i.Code + " " + i.Detail);
    return out;
  };
  EXPECT_EQ(onlyIssues("wasi"),
            (std::vector<std::string>{
                "plugin.wasm_import_invalid forbidden import module \"wasi_snapshot_preview1\".fd_write"}));
  EXPECT_EQ(onlyIssues("memimport"),
            (std::vector<std::string>{
                "plugin.wasm_import_invalid unsupported import kind \"memory\" for zar_plugin_v1.memory"}));
  EXPECT_EQ(onlyIssues("noinvoke"), (std::vector<std::string>{"plugin.wasm_invalid missing required export zar_invoke"}));
  EXPECT_TRUE(onlyIssues("hostcall").empty());
  auto issues = ValidateGuestSurface({"memory", "zar_abi_version", "zar_alloc", "zar_free", "zar_invoke"},
                                     {{"zar_plugin_v1", "log", "func"}, {"zar_plugin_v1", "blob_drop", "func"}});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Detail, "undeclared import zar_plugin_v1.log");
}

TEST(GuestCompile, RefusesWhatTheRuntimeRefuses) {
  auto ok = CompileGuestModule(base::Context::Background(), guestFile("echo"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Module->ExportedFunc("zar_invoke"));
  // Version 2 passes the scan but not the compiler.
  auto bad = CompileGuestModule(base::Context::Background(), header(2));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().As<PackageIssue>());
  EXPECT_EQ(bad.error().As<PackageIssue>()->Code, "plugin.wasm_invalid");
  EXPECT_FALSE(bad.error().As<PackageIssue>()->Detail.empty());
}

TEST(GuestABI, MajorOneOnly) {
  EXPECT_TRUE(ValidateGuestABIVersion(0x00010005));
  struct Case {
    uint32_t version;
    std::string detail;
  } cases[] = {{0x00020000, "guest ABI major 2 is unsupported (host supports 1)"},
               {0, "guest ABI major 0 is unsupported (host supports 1)"}};
  for (const auto& c : cases) {
    auto st = ValidateGuestABIVersion(c.version);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().As<PackageIssue>()->Code, "plugin.abi_unsupported");
    EXPECT_EQ(st.error().As<PackageIssue>()->Detail, c.detail);
  }
}

}  // namespace
}  // namespace zar::plugincontract::guest
