// The instruction engines under the runtime: decoding, validation, linking and
// execution, by wabt's interpreter (engine.cpp, in bounded slices) or by the compiling
// engine (jsc.cpp). Internal to src/wasm; written in the C++17 subset because
// engine.cpp compiles as C++17. A Code is immutable and shareable; a Machine is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zar::wasm::engine {

enum class ValKind : uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

// The bits of one value; lo holds scalars, hi only the upper half of a v128.
struct RawVal {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

struct Signature {
  std::vector<ValKind> params;
  std::vector<ValKind> results;
};

// Kind bytes as in the binary format: 0 func, 1 table, 2 memory, 3 global, 4 tag.
struct ImportInfo {
  std::string module;
  std::string name;
  uint8_t kind = 0;
  Signature sig;  // functions only
};

struct ExportInfo {
  std::string name;
  uint8_t kind = 0;
  Signature sig;  // functions only
};

struct Features {
  bool tail_call = false;
  bool extended_const = false;
  bool exceptions = false;
};

// Linear memory as a host function sees it; valid until the guest runs again.
class HostCall {
 public:
  virtual ~HostCall() = default;
  virtual uint8_t* MemoryData() = 0;
  virtual uint64_t MemorySize() = 0;
};

// Returns false to trap the guest with *trap as the message.
using HostCallback =
    std::function<bool(HostCall& call, const RawVal* args, RawVal* results, std::string* trap)>;

struct HostFunc {
  Signature sig;
  HostCallback fn;
};

// Supplies the host function for one import; false leaves it unresolved.
using Resolver = std::function<bool(const ImportInfo& import, HostFunc* out)>;
// Asked between instruction slices; true stops the guest.
using StopPoll = std::function<bool()>;

enum class Outcome { Ok, Trap, Stopped, LinkError };

// A decoded and validated module, immutable and shareable; each backend derives its own.
class Code {
 public:
  virtual ~Code() = default;
  std::vector<ImportInfo> imports;
  std::vector<ExportInfo> exports;
  // Initial pages of the memory the module defines; -1 when it defines none.
  int64_t memory_initial = -1;
};

const std::vector<ImportInfo>& Imports(const Code& code);
const std::vector<ExportInfo>& Exports(const Code& code);

// One instance, used by one thread at a time.
class Machine : public HostCall {
 public:
  ~Machine() override = default;
  // Calls an exported function; results follow the function's own signature.
  virtual Outcome Call(const std::string& name, const std::vector<RawVal>& args,
                       std::vector<RawVal>* results, const StopPoll& stop, std::string* err) = 0;
  // The signature of an exported function, or false.
  virtual bool FuncSignature(const std::string& name, Signature* out) const = 0;
};

// An instruction engine: compiles modules and instantiates them.
class Backend {
 public:
  virtual ~Backend() = default;
  // "interpreter" or "compiler".
  virtual const char* Name() const = 0;
  // Decodes and validates a module; max_pages caps every memory it defines (0: no cap),
  // and a module whose initial memory is larger is refused.
  virtual std::shared_ptr<const Code> Compile(const uint8_t* data, size_t size,
                                              const Features& features, uint32_t max_pages,
                                              std::string* err) = 0;
  // Links the imports, initialises the segments and runs the start function. The
  // memory may grow to max_pages (0: as compiled); a module whose initial memory is
  // larger fails. On failure returns null with *outcome and *err set.
  virtual std::unique_ptr<Machine> Instantiate(std::shared_ptr<const Code> code,
                                               const Resolver& resolver, const StopPoll& stop,
                                               uint32_t slice, uint32_t max_pages,
                                               Outcome* outcome, std::string* err) = 0;
};

// wabt's interpreter: always there, runs guests in bounded slices.
Backend& Interpreter();

// Whether the compiling engine's library file is there, asking only the file system;
// false with *why when it is not. Compiler opens that file.
bool CompilerFound(std::string* why);

// The compiling engine, opened on the first call in the process; null with *why when
// its library cannot be loaded (every later call gives the same answer).
Backend* Compiler(std::string* why);

}  // namespace zar::wasm::engine
