// Guest module checks: a small reader of a WebAssembly module's import and export
// sections, the guest surface rules (five required exports, imports only from the
// host module zar_plugin_v1), compiling a guest into a runtime of its own, and the
// guest's ABI version. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "plugincontract/problem/problem.h"

namespace zar::base {
class Context;
}  // namespace zar::base

namespace zar::wasm {
class CompiledModule;
class Instance;
class Runtime;
}  // namespace zar::wasm

namespace zar::plugincontract::guest {

inline constexpr std::string_view kHostModule = "zar_plugin_v1";
inline constexpr uint32_t kSupportedABIMajor = 1;

struct GuestImport {
  std::string Module;
  std::string Name;
  std::string Kind;  // "func", "table", "memory", "global"
  bool operator==(const GuestImport&) const = default;
};

struct GuestSurface {
  std::vector<std::string> Exports;  // sorted by byte order
  std::vector<GuestImport> Imports;  // sorted by module, then name
};

// The export names and imports of a module; a plugin.wasm_invalid issue otherwise.
Result<GuestSurface> ScanGuestWASM(std::span<const uint8_t> module);
// Every issue of the surface, in order: missing required exports, then at most one
// per import. Empty when the surface is acceptable.
std::vector<PackageIssue> ValidateGuestSurface(const std::vector<std::string>& exports,
                                               const std::vector<GuestImport>& imports);

// A compiled guest and the runtime it was compiled in; the holder closes both.
struct CompiledGuest {
  std::shared_ptr<wasm::Runtime> Runtime;
  std::shared_ptr<const wasm::CompiledModule> Module;
};
// Which engine runs a guest's invocations.
enum class GuestEngine {
  // Native code where the compiling engine loads, else the interpreter.
  Compiler,
  Interpreter,
  // The interpreter while the compiling engine opens and compiles the guest beside it,
  // then native code: an invocation that would make a host call, or that is still
  // running once the native code is there, is begun afresh on it, so that no result
  // differs from the compiler's (the worker's way, whose first call waits for neither).
  Tiered,
};

// How a guest runs beside the fixed guest settings.
struct GuestSettings {
  // Pages the guest's memory may grow to (the manifest's runtime.memory_mib); 0 keeps
  // the 65,536 pages of every guest. A guest whose initial memory is larger fails each
  // invocation with plugin.wasm_invalid.
  uint32_t MemoryPages = 0;
  GuestEngine Engine = GuestEngine::Compiler;
  // Tiered: runs before the native compile starts (tests hold the move there).
  std::function<void()> BeforeNativeCompile;
};

// Compiles module in a new runtime with the guest settings; plugin.wasm_invalid with
// the runtime's text when it does not compile.
Result<CompiledGuest> CompileGuestModule(const base::Context& ctx, std::span<const uint8_t> module,
                                         const GuestSettings& settings = {});

// The value of the guest's zar_abi_version export.
Result<uint32_t> GuestABIVersion(const base::Context& ctx, wasm::Instance& instance);
// None for major 1; plugin.abi_unsupported otherwise.
Status ValidateGuestABIVersion(uint32_t version);

}  // namespace zar::plugincontract::guest
