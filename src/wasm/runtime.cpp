#include "wasm/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "wasm/engine.h"
#include "wasm/wasi.h"

namespace zar::wasm {

namespace {

const char* KindName(uint8_t kind) {
  switch (kind) {
    case 0: return "func";
    case 1: return "table";
    case 2: return "memory";
    case 3: return "global";
    default: return "tag";
  }
}

ValType ToValType(engine::ValKind k) { return static_cast<ValType>(static_cast<uint8_t>(k)); }
engine::ValKind ToKind(ValType t) { return static_cast<engine::ValKind>(static_cast<uint8_t>(t)); }

FuncType ToFuncType(const engine::Signature& s) {
  FuncType t;
  for (auto k : s.params) t.Params.push_back(ToValType(k));
  for (auto k : s.results) t.Results.push_back(ToValType(k));
  return t;
}

engine::Signature ToSignature(const FuncType& t) {
  engine::Signature s;
  for (auto v : t.Params) s.params.push_back(ToKind(v));
  for (auto v : t.Results) s.results.push_back(ToKind(v));
  return s;
}

Error Interrupted(const Error& why) { return Error(Format("%s: %s", {ErrInterrupted.Text(), why.Message()}), {ErrInterrupted, why}); }

}  // namespace

StopFn StopOnDone(const base::Context& ctx) {
  return [ctx]() -> std::optional<Error> {
    if (!ctx.Done()) return std::nullopt;
    auto st = ctx.Err();
    if (st) return Error(std::string("context done"));
    return st.error();
  };
}

std::string ExitError::Message() const { return Sprintf("exit status %d", Code); }

std::optional<uint32_t> ExitCodeOf(const Error& err) {
  if (const auto* e = err.As<ExitError>()) return e->Code;
  return std::nullopt;
}

Value Value::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return {ValType::F32, bits, 0};
}
Value Value::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return {ValType::F64, bits, 0};
}
float Value::AsF32() const {
  float v;
  uint32_t bits = static_cast<uint32_t>(Lo);
  std::memcpy(&v, &bits, 4);
  return v;
}
double Value::AsF64() const {
  double v;
  std::memcpy(&v, &Lo, 8);
  return v;
}

std::optional<std::span<uint8_t>> Caller::Range(uint32_t addr, uint32_t len) {
  auto mem = Memory();
  if (uint64_t(addr) + len > mem.size()) return std::nullopt;
  return mem.subspan(addr, len);
}

uint32_t PagesForBytes(int64_t bytes) {
  if (bytes <= 0) return 0;
  uint64_t pages = (uint64_t(bytes) + 65535) / 65536;
  return pages > 65536 ? 65536 : uint32_t(pages);
}

std::optional<FuncType> CompiledModule::ExportedFunc(std::string_view name) const {
  for (auto& e : exports_) {
    if (e.Name == name && e.Kind == "func") return e.Type;
  }
  return std::nullopt;
}

// The native compile of one module of a tiered runtime, on a thread that ends with it.
struct CompiledModule::Native {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Read between the interpreter's instruction slices, so kept outside the lock.
  std::atomic<bool> ready{false};
  std::shared_ptr<const engine::Code> code;  // set with ready
  engine::Backend* backend = nullptr;
  std::optional<std::string> failure;
  std::jthread thread;  // last: stopped and joined before the rest goes

  void Run(std::stop_token stop, std::vector<uint8_t> bytes, engine::Features features, uint32_t max_pages,
           std::function<void()> before) {
    if (before) before();
    std::string why;
    std::shared_ptr<const engine::Code> compiled;
    // The library is opened whether or not a stop came meanwhile, so that a library
    // that is there but cannot be opened is always known by the time the thread ends.
    engine::Backend* compiler = engine::Compiler(&why);
    if (compiler && !stop.stop_requested()) {
      compiled = compiler->Compile(bytes.data(), bytes.size(), features, max_pages, &why);
    }
    std::lock_guard lock(mu);
    ended = true;
    if (compiled) {
      code = std::move(compiled);
      backend = compiler;
      ready.store(true);
    } else if (!compiler || !stop.stop_requested()) {
      failure = why.empty() ? std::string("the compiler gave no reason") : why;
    }
    cv.notify_all();
  }
};

std::string_view CompiledModule::EngineName() const {
  if (native_ && native_->ready.load()) return native_->backend->Name();
  return backend_->Name();
}

bool CompiledModule::NativePending() const {
  if (!native_) return false;
  std::lock_guard lock(native_->mu);
  return !native_->ended;
}

std::optional<std::string> CompiledModule::AwaitNative() const {
  if (!native_) {
    if (std::string_view(backend_->Name()) == "compiler") return std::nullopt;
    return std::string("the module runs on the interpreter");
  }
  std::unique_lock lock(native_->mu);
  native_->cv.wait(lock, [&] { return native_->ended; });
  if (native_->code) return std::nullopt;
  return native_->failure ? *native_->failure : std::string("the native compile was stopped");
}

std::optional<std::string> CompiledModule::NativeFailure() const {
  if (!native_) return std::nullopt;
  std::lock_guard lock(native_->mu);
  return native_->failure;
}

void CompiledModule::StopNative() const {
  if (!native_ || !native_->thread.joinable()) return;
  native_->thread.request_stop();
  native_->thread.join();
}

struct Runtime::Shared {
  std::mutex mu;
  bool closed = false;
  bool wasi = false;
  std::map<std::string, HostModule, std::less<>> modules;
  std::set<std::string, std::less<>> names;  // live named instances
};

struct Instance::State : Caller {
  std::shared_ptr<Runtime::Shared> rt;
  std::string name;
  std::string_view engine;
  std::unique_ptr<engine::Machine> machine;
  engine::HostCall* host = nullptr;  // the machine, while a host function runs
  StopFn stop;                       // the running call's
  std::optional<Error> pending;      // what a host function failed with
  std::optional<uint32_t> exit_code;
  std::shared_ptr<Wasi> wasi;

  ~State() override {
    machine.reset();
    if (!name.empty()) {
      std::lock_guard lock(rt->mu);
      rt->names.erase(name);
    }
  }

  std::span<uint8_t> Memory() override {
    engine::HostCall* h = host ? host : machine.get();
    if (!h || !h->MemoryData()) return {};
    return {h->MemoryData(), static_cast<size_t>(h->MemorySize())};
  }
  std::optional<Error> Stopped() override { return stop ? stop() : std::nullopt; }
  const StopFn& Stop() override { return stop; }

  engine::HostFunc Adapt(HostFunction f) {
    engine::HostFunc hf;
    hf.sig = ToSignature(f.Type);
    auto type = std::make_shared<FuncType>(f.Type);
    hf.fn = [this, type, fn = std::move(f.Fn)](engine::HostCall& call, const engine::RawVal* args,
                                                engine::RawVal* results, std::string* trap) {
      std::vector<Value> in(type->Params.size()), out(type->Results.size());
      for (size_t i = 0; i < in.size(); ++i) in[i] = {type->Params[i], args[i].lo, args[i].hi};
      for (size_t i = 0; i < out.size(); ++i) out[i].Type = type->Results[i];
      host = &call;
      Status st = fn(*this, in, out);
      host = nullptr;
      if (!st) {
        *trap = st.error().Message();
        pending = st.error();
        return false;
      }
      for (size_t i = 0; i < out.size(); ++i) results[i] = {out[i].Lo, out[i].Hi};
      return true;
    };
    return hf;
  }

  // Turns an engine failure into this layer's error.
  Error Failure(engine::Outcome o, const std::string& text) {
    std::optional<Error> host_err = std::move(pending);
    pending.reset();
    if (o == engine::Outcome::Stopped) {
      auto why = Stopped();
      return Interrupted(why ? *why : Error(std::string("stopped")));
    }
    if (host_err) {
      if (auto code = ExitCodeOf(*host_err)) {
        exit_code = code;
        return *host_err;
      }
      if (auto why = Stopped()) return Interrupted(*why);
      return *host_err;
    }
    if (o == engine::Outcome::LinkError) return Errorf("%w: %s", ErrLink, text);
    return Errorf("%w: %s", ErrTrap, text);
  }

  Result<std::vector<Value>> Call(std::string_view fname, std::span<const Value> args, const StopFn& s) {
    if (exit_code) return Fail(ErrInstanceExited);
    engine::Signature sig;
    std::string n(fname);
    if (!machine->FuncSignature(n, &sig)) return Fail(Errorf("wasm: no exported function %q", fname));
    if (args.size() != sig.params.size()) {
      return Fail(Errorf("wasm: %s takes %d arguments, got %d", fname, sig.params.size(), args.size()));
    }
    std::vector<engine::RawVal> raw;
    for (size_t i = 0; i < args.size(); ++i) {
      if (ToKind(args[i].Type) != sig.params[i]) return Fail(Errorf("wasm: %s: argument %d has the wrong type", fname, i));
      raw.push_back({args[i].Lo, args[i].Hi});
    }
    stop = s;
    std::vector<engine::RawVal> res;
    std::string err;
    engine::Outcome o = machine->Call(n, raw, &res, [this] { return stop && stop().has_value(); }, &err);
    if (o != engine::Outcome::Ok) {
      Error e = Failure(o, err);
      stop = nullptr;
      return Fail(std::move(e));
    }
    stop = nullptr;
    std::vector<Value> out;
    for (size_t i = 0; i < res.size() && i < sig.results.size(); ++i) {
      out.push_back({ToValType(sig.results[i]), res[i].lo, res[i].hi});
    }
    return out;
  }
};

std::optional<std::string> CompilerUnavailable() {
  std::string why;
  if (engine::Compiler(&why)) return std::nullopt;
  return why;
}

std::optional<std::string> CompilerMissing() {
  std::string why;
  if (engine::CompilerFound(&why)) return std::nullopt;
  return why;
}

Runtime::Runtime(RuntimeConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {
  backend_ = &engine::Interpreter();
  // The compiler is asked for the 2.0 core only: the later features the interpreter
  // offers on request are not the compiler's to match.
  bool core = !config_.TailCalls && !config_.ExtendedConst && !config_.Exceptions;
  if (config_.Engine == EngineKind::Compiler && core) {
    if (engine::Backend* compiler = engine::Compiler(nullptr)) backend_ = compiler;
  }
  tiered_ = config_.Engine == EngineKind::Tiered && core && engine::CompilerFound(nullptr);
}
Runtime::~Runtime() = default;

Result<std::shared_ptr<Runtime>> Runtime::New(RuntimeConfig config) {
  if (config.MemoryLimitPages > 65536) config.MemoryLimitPages = 65536;
  if (config.SliceInstructions == 0) config.SliceInstructions = 100000;
  return std::shared_ptr<Runtime>(new Runtime(std::move(config)));
}

std::string_view Runtime::EngineName() const { return tiered_ ? "compiler" : backend_->Name(); }

Status Runtime::RegisterHostModule(HostModule module) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return Fail(ErrRuntimeClosed);
  if (module.Name == kWasiModule && shared_->wasi) return Fail(Errorf("wasm: host module %q already exists", module.Name));
  if (shared_->modules.count(module.Name)) return Fail(Errorf("wasm: host module %q already exists", module.Name));
  std::set<std::string> seen;
  for (auto& f : module.Functions) {
    if (!f.Fn) return Fail(Errorf("wasm: host function %s.%s has no body", module.Name, f.Name));
    if (!seen.insert(f.Name).second) return Fail(Errorf("wasm: host function %s.%s declared twice", module.Name, f.Name));
  }
  std::string name = module.Name;
  shared_->modules.emplace(std::move(name), std::move(module));
  return {};
}

Status Runtime::AddWasi() {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return Fail(ErrRuntimeClosed);
  if (shared_->wasi || shared_->modules.count(kWasiModule)) {
    return Fail(Errorf("wasm: host module %q already exists", kWasiModule));
  }
  shared_->wasi = true;
  return {};
}

Result<std::shared_ptr<const CompiledModule>> Runtime::Compile(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return Fail(ErrRuntimeClosed);
  }
  engine::Features f;
  f.tail_call = config_.TailCalls;
  f.extended_const = config_.ExtendedConst;
  f.exceptions = config_.Exceptions;
  std::string err;
  auto code = backend_->Compile(bytes.data(), bytes.size(), f, config_.MemoryLimitPages, &err);
  if (!code) return Fail(Errorf("%w: %s", ErrInvalidModule, err));
  auto m = std::make_shared<CompiledModule>();
  m->backend_ = backend_;
  for (auto& i : engine::Imports(*code)) m->imports_.push_back({i.module, i.name, KindName(i.kind), ToFuncType(i.sig)});
  for (auto& e : engine::Exports(*code)) m->exports_.push_back({e.name, KindName(e.kind), ToFuncType(e.sig)});
  m->code_ = std::move(code);
  if (tiered_) {
    m->native_ = std::make_shared<CompiledModule::Native>();
    CompiledModule::Native* native = m->native_.get();
    native->thread = std::jthread([native, bytes = std::vector<uint8_t>(bytes.begin(), bytes.end()), f,
                                   pages = config_.MemoryLimitPages,
                                   before = config_.BeforeNativeCompile](std::stop_token stop) mutable {
      native->Run(std::move(stop), std::move(bytes), f, pages, std::move(before));
    });
  }
  return std::shared_ptr<const CompiledModule>(std::move(m));
}

Result<std::unique_ptr<Instance>> Runtime::Instantiate(const CompiledModule& module, InstanceConfig config,
                                                       const StopFn& stop) {
  auto state = std::make_unique<Instance::State>();
  state->rt = shared_;
  std::map<std::string, HostModule, std::less<>> modules;
  bool wasi = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return Fail(ErrRuntimeClosed);
    if (!config.Name.empty()) {
      if (!shared_->names.insert(config.Name).second) return Fail(Errorf("%w: %q", ErrNameInUse, config.Name));
      state->name = config.Name;
    }
    wasi = shared_->wasi;
    // Copies, so that the link below runs without the lock.
    for (auto& imp : module.Imports()) {
      auto it = shared_->modules.find(imp.Module);
      if (it != shared_->modules.end() && !modules.count(imp.Module)) modules.emplace(it->first, it->second);
    }
  }
  Instance::State* st = state.get();
  if (wasi) {
    for (auto& imp : module.Imports()) {
      if (imp.Module == kWasiModule) {
        st->wasi = NewWasi(config);
        break;
      }
    }
  }
  const auto& imports = module.Imports();
  engine::Resolver resolver = [&](const engine::ImportInfo& info, engine::HostFunc* out) -> bool {
    const ImportEntry* entry = nullptr;
    for (auto& imp : imports) {
      if (imp.Module == info.module && imp.Name == info.name) {
        entry = &imp;
        break;
      }
    }
    if (!entry) return false;
    if (st->wasi && info.module == kWasiModule) {
      auto f = WasiFunction(st->wasi, *entry);
      if (!f) return false;
      *out = st->Adapt(std::move(*f));
      return true;
    }
    auto it = modules.find(info.module);
    if (it == modules.end()) return false;
    for (auto& f : it->second.Functions) {
      if (f.Name == info.name) {
        *out = st->Adapt(f);
        return true;
      }
    }
    return false;
  };
  st->stop = stop;
  engine::Outcome outcome;
  std::string err;
  uint32_t pages = config_.MemoryLimitPages;
  if (config_.InstanceMemoryPages != 0 && config_.InstanceMemoryPages < pages) pages = config_.InstanceMemoryPages;
  engine::Backend* backend = module.backend_ ? module.backend_ : backend_;
  std::shared_ptr<const engine::Code> code = module.code_;
  if (module.native_ && module.native_->ready.load()) {
    std::lock_guard lock(module.native_->mu);
    code = module.native_->code;
    backend = module.native_->backend;
  }
  st->engine = backend->Name();
  st->machine = backend->Instantiate(
      code, resolver, [st] { return st->stop && st->stop().has_value(); },
      config_.SliceInstructions, pages, &outcome, &err);
  if (!st->machine) {
    Error e = st->Failure(outcome, err);
    if (auto code = ExitCodeOf(e); code && *code == 0) {
      return Fail(Errorf("%w: module exited from its start section", ErrLink));
    }
    return Fail(std::move(e));
  }
  st->stop = nullptr;
  for (auto& fname : config.StartFunctions) {
    if (!module.ExportedFunc(fname)) continue;
    auto r = st->Call(fname, {}, stop);
    if (!r) {
      if (auto code = ExitCodeOf(r.error()); code && *code == 0) break;
      return Fail(r.error());
    }
  }
  return std::unique_ptr<Instance>(new Instance(std::move(state)));
}

Status Runtime::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  return {};
}

Instance::Instance(std::unique_ptr<State> state) : state_(std::move(state)) {}
Instance::~Instance() = default;

Result<std::vector<Value>> Instance::Call(std::string_view name, std::span<const Value> args, const StopFn& stop) {
  return state_->Call(name, args, stop);
}

std::optional<FuncType> Instance::Func(std::string_view name) const {
  engine::Signature sig;
  if (!state_->machine->FuncSignature(std::string(name), &sig)) return std::nullopt;
  return ToFuncType(sig);
}

std::span<uint8_t> Instance::Memory() { return state_->Memory(); }

Result<std::string> Instance::Read(uint32_t addr, uint32_t len) {
  auto r = state_->Range(addr, len);
  if (!r) return Fail(Errorf("wasm: memory range %d+%d is out of bounds", addr, len));
  return std::string(reinterpret_cast<const char*>(r->data()), r->size());
}

Status Instance::Write(uint32_t addr, std::span<const uint8_t> bytes) {
  auto r = state_->Range(addr, uint32_t(bytes.size()));
  if (!r || bytes.size() > UINT32_MAX) return Fail(Errorf("wasm: memory range %d+%d is out of bounds", addr, bytes.size()));
  if (!bytes.empty()) std::memcpy(r->data(), bytes.data(), bytes.size());
  return {};
}

const std::string& Instance::Name() const { return state_->name; }
std::optional<uint32_t> Instance::ExitCode() const { return state_->exit_code; }
std::string_view Instance::EngineName() const { return state_->engine; }

}  // namespace zar::wasm
