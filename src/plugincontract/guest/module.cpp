#include "plugincontract/guest/module.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "wasm/runtime.h"

namespace zar::plugincontract::guest {

namespace {

constexpr std::string_view kWasmInvalid = "plugin.wasm_invalid";
constexpr std::string_view kImportInvalid = "plugin.wasm_import_invalid";

constexpr std::array<std::string_view, 5> kRequiredExports = {"memory", "zar_abi_version", "zar_alloc", "zar_free",
                                                             "zar_invoke"};
constexpr std::array<std::string_view, 12> kHostFunctions = {
    "output_set", "problem_set", "host_call",   "host_response_len", "host_response_read", "host_response_drop",
    "blob_len",   "blob_read",   "blob_create", "blob_write",        "blob_commit",        "blob_drop"};

std::unexpected<Error> invalid(std::string detail) { return FailIssue(std::string(kWasmInvalid), std::move(detail)); }

// A bounded cursor over one module or section payload.
struct Cursor {
  std::span<const uint8_t> data;
  size_t pos = 0;

  bool atEnd() const { return pos >= data.size(); }

  // An unsigned LEB128 of at most six bytes, kept to its low 32 bits.
  std::optional<uint32_t> leb() {
    uint64_t value = 0;
    for (int i = 0; i < 6; i++) {
      if (pos >= data.size()) return std::nullopt;
      uint8_t b = data[pos++];
      if (i < 5) value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return static_cast<uint32_t>(value);
    }
    return std::nullopt;  // the sixth byte still had its high bit set
  }

  std::optional<uint8_t> byte() {
    if (pos >= data.size()) return std::nullopt;
    return data[pos++];
  }

  std::optional<std::string> name() {
    auto len = leb();
    if (!len || *len > data.size() - pos) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(data.data() + pos), *len);
    pos += *len;
    return s;
  }

  bool limits() {
    auto flag = byte();
    if (!flag || !leb()) return false;
    return (*flag & 1) == 0 || leb().has_value();
  }
};

Result<std::vector<GuestImport>> readImports(Cursor c) {
  auto count = c.leb();
  if (!count) return invalid("invalid import count");
  std::vector<GuestImport> out;
  for (uint32_t i = 0; i < *count; i++) {
    auto module = c.name();
    if (!module) return invalid("invalid wasm name");
    auto name = c.name();
    if (!name) return invalid("invalid wasm name");
    auto kind = c.byte();
    if (!kind) return invalid("truncated import entry");
    std::string kind_name;
    switch (*kind) {
      case 0:
        if (!c.leb()) return invalid("invalid import type index");
        kind_name = "func";
        break;
      case 1:
        if (!c.leb()) return invalid("invalid import table element type");
        if (!c.limits()) return invalid("invalid import limits");
        kind_name = "table";
        break;
      case 2:
        if (!c.limits()) return invalid("invalid import limits");
        kind_name = "memory";
        break;
      case 3:
        if (!c.leb() || !c.byte()) return invalid("invalid import global type");
        kind_name = "global";
        break;
      default:
        return invalid(Sprintf("unknown import kind %d", int{*kind}));
    }
    out.push_back({std::move(*module), std::move(*name), std::move(kind_name)});
  }
  return out;
}

Status readExports(Cursor c, std::vector<std::string>& out) {
  auto count = c.leb();
  if (!count) return invalid("invalid export count");
  for (uint32_t i = 0; i < *count; i++) {
    auto name = c.name();
    if (!name) return invalid("invalid wasm name");
    auto kind = c.byte();
    if (!kind) return invalid("truncated export entry");
    if (!c.leb()) return invalid("invalid export index");
    if (*kind > 4) return invalid(Sprintf("unknown export kind %d", int{*kind}));
    out.push_back(std::move(*name));
  }
  return {};
}

}  // namespace

Result<GuestSurface> ScanGuestWASM(std::span<const uint8_t> module) {
  static constexpr std::array<uint8_t, 4> kMagic = {0x00, 0x61, 0x73, 0x6d};
  if (module.size() < 8 || !std::equal(kMagic.begin(), kMagic.end(), module.begin())) {
    return invalid("not a wasm module");
  }
  GuestSurface s;
  Cursor c{module, 8};
  while (!c.atEnd()) {
    uint8_t id = module[c.pos++];
    auto size = c.leb();
    if (!size) return invalid("invalid section size");
    if (*size > module.size() - c.pos) return invalid("truncated wasm section");
    Cursor payload{module.subspan(c.pos, *size), 0};
    c.pos += *size;
    if (id == 2) {
      s.Imports = ZAR_TRY(readImports(payload));
    } else if (id == 7) {
      ZAR_CHECK(readExports(payload, s.Exports));
    }
  }
  std::sort(s.Exports.begin(), s.Exports.end());
  std::stable_sort(s.Imports.begin(), s.Imports.end(), [](const GuestImport& a, const GuestImport& b) {
    return a.Module != b.Module ? a.Module < b.Module : a.Name < b.Name;
  });
  return s;
}

std::vector<PackageIssue> ValidateGuestSurface(const std::vector<std::string>& exports,
                                               const std::vector<GuestImport>& imports) {
  std::vector<PackageIssue> issues;
  for (std::string_view want : kRequiredExports) {
    if (std::find(exports.begin(), exports.end(), want) == exports.end()) {
      issues.push_back({std::string(kWasmInvalid), "missing required export " + std::string(want)});
    }
  }
  for (const auto& imp : imports) {
    if (imp.Module != kHostModule) {
      issues.push_back({std::string(kImportInvalid), Sprintf("forbidden import module %q.%s", imp.Module, imp.Name)});
    } else if (imp.Kind != "func") {
      issues.push_back({std::string(kImportInvalid),
                        Sprintf("unsupported import kind %q for %s.%s", imp.Kind, imp.Module, imp.Name)});
    } else if (std::find(kHostFunctions.begin(), kHostFunctions.end(), imp.Name) == kHostFunctions.end()) {
      issues.push_back({std::string(kImportInvalid), Sprintf("undeclared import %s.%s", imp.Module, imp.Name)});
    }
  }
  return issues;
}

Result<CompiledGuest> CompileGuestModule(const base::Context& ctx, std::span<const uint8_t> module,
                                         const GuestSettings& settings) {
  (void)ctx;  // compiling is not interrupted
  // The default configuration is the guest one: the 2.0 core features, 65,536 pages,
  // no WASI and no cache; zar_plugin_v1 is added at the first invocation.
  wasm::RuntimeConfig cfg;
  switch (settings.Engine) {
    case GuestEngine::Compiler: cfg.Engine = wasm::EngineKind::Compiler; break;
    case GuestEngine::Interpreter: cfg.Engine = wasm::EngineKind::Interpreter; break;
    case GuestEngine::Tiered: cfg.Engine = wasm::EngineKind::Tiered; break;
  }
  cfg.InstanceMemoryPages = settings.MemoryPages;
  cfg.BeforeNativeCompile = settings.BeforeNativeCompile;
  auto rt = wasm::Runtime::New(cfg);
  if (!rt) return invalid(rt.error().Message());
  auto compiled = (*rt)->Compile(module);
  if (!compiled) {
    (void)(*rt)->Close();
    return invalid(compiled.error().Message());
  }
  return CompiledGuest{std::move(*rt), std::move(*compiled)};
}

Result<uint32_t> GuestABIVersion(const base::Context& ctx, wasm::Instance& instance) {
  if (!instance.Func("zar_abi_version")) return Fail("missing zar_abi_version export");
  auto values = instance.Call("zar_abi_version", {}, wasm::StopOnDone(ctx));
  if (!values) return Fail(values.error());
  if (values->size() != 1) return Fail(Sprintf("zar_abi_version returned %d values", values->size()));
  return static_cast<uint32_t>((*values)[0].Lo);
}

Status ValidateGuestABIVersion(uint32_t version) {
  uint32_t major = version >> 16;
  if (major == kSupportedABIMajor) return {};
  return FailIssue("plugin.abi_unsupported",
                   Sprintf("guest ABI major %d is unsupported (host supports %d)", major, kSupportedABIMajor));
}

}  // namespace zar::plugincontract::guest
