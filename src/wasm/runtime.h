// The WebAssembly runtime: compiles and validates modules (WebAssembly 2.0 core,
// optionally tail calls, extended constants and exceptions), instantiates them under
// a memory cap, links them to host modules registered by name and to WASI preview 1,
// and runs guest code, on the interpreter in bounded instruction slices so that a call
// stops soon after its stop signal fires, or as native code from the compiling engine
// (EngineKind). Traps, stack exhaustion and out-of-bounds accesses come back as errors;
// nothing a guest does ends the process.
// Runtime and CompiledModule are safe to share between threads; each Instance is used
// by one thread at a time. Instances of one runtime run in parallel on the interpreter
// and take turns on the compiling engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wasm/fs.h"
#include "wasm/streams.h"

namespace zar::base {
class Context;
}  // namespace zar::base

namespace zar::wasm {

// A stop signal that fires when ctx ends, reporting ctx.Err() (context canceled,
// context deadline exceeded), so that err.Is(base::ErrDeadlineExceeded) holds.
StopFn StopOnDone(const base::Context& ctx);

namespace engine {
class Backend;
class Code;
}  // namespace engine

class Instance;

// Guest code trapped: "wasm trap: <reason>".
inline const Sentinel ErrTrap{"wasm trap"};
// The stop signal of a running call fired; the error also wraps the signal's reason.
inline const Sentinel ErrInterrupted{"wasm: interrupted"};
inline const Sentinel ErrInvalidModule{"wasm: invalid module"};
inline const Sentinel ErrLink{"wasm: link failed"};
inline const Sentinel ErrRuntimeClosed{"wasm: runtime closed"};
inline const Sentinel ErrInstanceExited{"wasm: instance has exited"};
inline const Sentinel ErrNameInUse{"wasm: instance name already in use"};

// The guest called proc_exit: "exit status <Code>", found with err.As<ExitError>().
struct ExitError {
  uint32_t Code = 0;
  std::string Message() const;
};

// The exit code when err is an ExitError.
std::optional<uint32_t> ExitCodeOf(const Error& err);

enum class ValType : uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

// One value; a v128 keeps its upper half in Hi. References are opaque.
struct Value {
  ValType Type = ValType::I32;
  uint64_t Lo = 0;
  uint64_t Hi = 0;

  static Value I32(int32_t v) { return {ValType::I32, static_cast<uint32_t>(v), 0}; }
  static Value I64(int64_t v) { return {ValType::I64, static_cast<uint64_t>(v), 0}; }
  static Value F32(float v);
  static Value F64(double v);
  int32_t AsI32() const { return static_cast<int32_t>(static_cast<uint32_t>(Lo)); }
  uint32_t AsU32() const { return static_cast<uint32_t>(Lo); }
  int64_t AsI64() const { return static_cast<int64_t>(Lo); }
  float AsF32() const;
  double AsF64() const;
};

struct FuncType {
  std::vector<ValType> Params;
  std::vector<ValType> Results;
  bool operator==(const FuncType&) const = default;
};

// What a host function sees of the guest that called it.
class Caller {
 public:
  virtual ~Caller() = default;
  // The calling instance's memory; the span is invalid once the guest runs again.
  virtual std::span<uint8_t> Memory() = 0;
  // The bytes [addr, addr+len) of memory, or nothing when they lie outside it.
  std::optional<std::span<uint8_t>> Range(uint32_t addr, uint32_t len);
  // The reason to stop the running call, if it must stop; a host function that
  // waits polls it.
  virtual std::optional<Error> Stopped() = 0;
  virtual const StopFn& Stop() = 0;
};

// A host function. An error traps the guest, and the guest call then returns that
// same error (an ExitError stays an ExitError).
using HostFn =
    std::function<Status(Caller& caller, std::span<const Value> args, std::span<Value> results)>;

struct HostFunction {
  std::string Name;
  FuncType Type;
  HostFn Fn;
};

struct HostModule {
  std::string Name;
  std::vector<HostFunction> Functions;
};

// Which instruction engine runs a runtime's modules.
enum class EngineKind {
  // wabt's interpreter: calls stop at their stop signal between bounded slices.
  Interpreter,
  // Native code from the compiling engine, loaded on first use; the interpreter when
  // the library cannot be loaded or extra features are asked for. A compiled call runs
  // to its end whatever its stop signal says, so only a process that can be ended from
  // outside runs guests on it; instances of one module take turns.
  Compiler,
  // The interpreter at once, and the compiler's native code for every instance made
  // once it has compiled the module on a thread of the module's own (the library opened
  // there too), so that a process's first calls wait for neither. The interpreter
  // throughout when the library is not there or fails.
  Tiered,
};

// Why the compiling engine cannot be loaded in this process, or nothing when it can.
// Loads it on the first call.
std::optional<std::string> CompilerUnavailable();
// Why the compiling engine's library is not there, or nothing when it is; asks only the
// file system and opens nothing.
std::optional<std::string> CompilerMissing();

struct RuntimeConfig {
  EngineKind Engine = EngineKind::Interpreter;
  // Pages of 64 KiB that one memory may have (65,536 = 4 GiB, the 32-bit maximum); a
  // module whose initial memory is larger does not compile.
  uint32_t MemoryLimitPages = 65536;
  // When non-zero and lower, the pages one instance's memory may grow to: memory.grow
  // past it gives -1, and a module whose initial memory is larger compiles but fails
  // each instantiation.
  uint32_t InstanceMemoryPages = 0;
  bool TailCalls = false;
  bool ExtendedConst = false;
  bool Exceptions = false;
  // Compilation cache folder. Accepted and unused: the interpreter has no native code
  // to keep, and the compiling engine offers no way to store what it compiled.
  std::string CacheDir;
  // Instructions run between two looks at the stop signal.
  uint32_t SliceInstructions = 100000;
  // Tiered: runs on a module's compile thread before it opens the compiling engine;
  // tests hold the move to native code here.
  std::function<void()> BeforeNativeCompile;
};

// Pages for a byte limit, rounded up and capped at 65,536; 0 for a limit of 0 or less.
uint32_t PagesForBytes(int64_t bytes);

struct ImportEntry {
  std::string Module;
  std::string Name;
  std::string Kind;  // "func", "table", "memory", "global", "tag"
  FuncType Type;     // functions only
};

struct ExportEntry {
  std::string Name;
  std::string Kind;
  FuncType Type;  // functions only
};

// A decoded and validated module; instantiate it any number of times.
class CompiledModule {
 public:
  const std::vector<ImportEntry>& Imports() const { return imports_; }
  const std::vector<ExportEntry>& Exports() const { return exports_; }
  // The exported function of that name, or nothing.
  std::optional<FuncType> ExportedFunc(std::string_view name) const;
  // The engine the next instance runs on: "interpreter" or "compiler".
  std::string_view EngineName() const;
  // Tiered: whether the native compile is still under way, so that instances made now
  // are interpreted and later ones may not be.
  bool NativePending() const;
  // Tiered: waits for the native compile to end; nothing when instances now run
  // natively, else why they never will. Other modules answer at once.
  std::optional<std::string> AwaitNative() const;
  // Tiered: why the native compile failed, once it has; nothing before, and after a
  // success or a stop.
  std::optional<std::string> NativeFailure() const;
  // Tiered: ends the native compile, waiting for a library being opened (so that its
  // failure is known) but skipping a compile not yet begun. Not concurrently with itself.
  void StopNative() const;

  struct Native;

 private:
  friend class Runtime;
  std::shared_ptr<const engine::Code> code_;
  engine::Backend* backend_ = nullptr;
  std::vector<ImportEntry> imports_;
  std::vector<ExportEntry> exports_;
  std::shared_ptr<Native> native_;  // tiered modules only
};

enum class ClockMode {
  Real,
  // No real time reaches the guest: the wall clock first reads 2022-01-01T00:00:00Z,
  // the monotonic clock 0, and every reading advances the clock read by 1 ms.
  Fake,
};

// A folder the guest sees at GuestPath ("/models", "/" ...).
struct Mount {
  std::string GuestPath;
  std::shared_ptr<FileSystem> Fs;
};

struct InstanceConfig {
  // A runtime holds at most one live instance of a name; empty names are anonymous.
  std::string Name;
  // Exported functions run in order after instantiation when the module has them.
  std::vector<std::string> StartFunctions = {"_start"};
  // WASI. Args[0] is the program name the guest sees.
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Env;
  std::shared_ptr<InputStream> Stdin;    // none: end of input at once
  std::shared_ptr<OutputStream> Stdout;  // none: written bytes are dropped
  std::shared_ptr<OutputStream> Stderr;
  std::vector<Mount> Mounts;  // preopened as fd 3, 4, ... in this order
  ClockMode Clock = ClockMode::Real;
  // Fills random_get; none: the kernel's random source.
  std::function<void(std::span<uint8_t>)> Random;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static Result<std::shared_ptr<Runtime>> New(RuntimeConfig config = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Adds a host module; a second module of the same name is refused.
  Status RegisterHostModule(HostModule module);
  // Makes wasi_snapshot_preview1 available to guests of this runtime.
  Status AddWasi();
  // Decodes and validates; ErrInvalidModule with the reason otherwise.
  Result<std::shared_ptr<const CompiledModule>> Compile(std::span<const uint8_t> bytes);
  // Links and initialises an instance and runs its start functions, which may be
  // stopped through stop. A proc_exit(0) from a start function counts as success;
  // any other exit code gives an ExitError.
  Result<std::unique_ptr<Instance>> Instantiate(const CompiledModule& module, InstanceConfig config,
                                                const StopFn& stop = {});
  // Refuses later compiles and instantiations; live instances keep working.
  Status Close();

  const RuntimeConfig& Config() const { return config_; }
  // The engine that runs this runtime's modules: "interpreter" or "compiler" (for a
  // tiered runtime, the one its modules move to).
  std::string_view EngineName() const;

  struct Shared;

 private:
  explicit Runtime(RuntimeConfig config);
  RuntimeConfig config_;
  engine::Backend* backend_ = nullptr;
  bool tiered_ = false;  // modules also compile natively, on threads of their own
  std::shared_ptr<Shared> shared_;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Calls an exported function. A trap gives ErrTrap, a fired stop signal
  // ErrInterrupted, proc_exit an ExitError. After a trap the instance serves more
  // calls; after proc_exit it refuses them (ErrInstanceExited).
  Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args,
                                  const StopFn& stop = {});
  // The exported function of that name, or nothing.
  std::optional<FuncType> Func(std::string_view name) const;
  // The exported memory ("memory", else the first); empty without one.
  std::span<uint8_t> Memory();
  // Copies out of and into memory; an error when the range lies outside it.
  Result<std::string> Read(uint32_t addr, uint32_t len);
  Status Write(uint32_t addr, std::span<const uint8_t> bytes);
  const std::string& Name() const;
  // Whether the guest called proc_exit, and with what code.
  std::optional<uint32_t> ExitCode() const;
  // The engine this instance runs on: "interpreter" or "compiler".
  std::string_view EngineName() const;

  struct State;

 private:
  friend class Runtime;
  explicit Instance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zar::wasm
