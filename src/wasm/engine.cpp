// The only file that sees wabt; compiled as C++17 (see build.cmake).
#include "wasm/engine.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace zar::wasm::engine {

namespace wi = wabt::interp;

namespace {

// wabt runs a call to completion inside DefinedFunc::Call; to run it in slices we
// drive the thread ourselves through the same three steps that Call takes. Those
// members are private, so their addresses are taken through explicit instantiation,
// where access checking does not apply.
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Member(Tag) { return M; }
};
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type Member(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type Member(PopValuesTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type Member(PushCallTag);
};
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type Member(FramesTag);
};
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<FramesTag, &wi::Thread::frames_>;

// wabt's default call stack holds about 1,600 frames, too shallow for ordinary C
// recursion; past this depth the guest traps with "call stack exhausted".
constexpr size_t kCallStackFrames = 32 * 1024;

ValKind KindOf(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return ValKind::I32;
    case wabt::Type::I64: return ValKind::I64;
    case wabt::Type::F32: return ValKind::F32;
    case wabt::Type::F64: return ValKind::F64;
    case wabt::Type::V128: return ValKind::V128;
    case wabt::Type::FuncRef: return ValKind::FuncRef;
    default: return ValKind::ExternRef;
  }
}

wabt::Type TypeOf(ValKind k) {
  switch (k) {
    case ValKind::I32: return wabt::Type::I32;
    case ValKind::I64: return wabt::Type::I64;
    case ValKind::F32: return wabt::Type::F32;
    case ValKind::F64: return wabt::Type::F64;
    case ValKind::V128: return wabt::Type::V128;
    case ValKind::FuncRef: return wabt::Type::FuncRef;
    case ValKind::ExternRef: break;
  }
  return wabt::Type::ExternRef;
}

Signature SigOf(const wi::FuncType& ft) {
  Signature s;
  for (auto t : ft.params) s.params.push_back(KindOf(t));
  for (auto t : ft.results) s.results.push_back(KindOf(t));
  return s;
}

wi::FuncType FuncTypeOf(const Signature& s) {
  wi::ValueTypes p, r;
  for (auto k : s.params) p.push_back(TypeOf(k));
  for (auto k : s.results) r.push_back(TypeOf(k));
  return wi::FuncType(p, r);
}

wi::Value ToValue(wabt::Type t, const RawVal& v) {
  switch (t) {
    case wabt::Type::I32: return wi::Value::Make(static_cast<uint32_t>(v.lo));
    case wabt::Type::I64: return wi::Value::Make(static_cast<uint64_t>(v.lo));
    case wabt::Type::F32: {
      float f;
      uint32_t bits = static_cast<uint32_t>(v.lo);
      std::memcpy(&f, &bits, 4);
      return wi::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &v.lo, 8);
      return wi::Value::Make(d);
    }
    case wabt::Type::V128: {
      ::v128 x;
      x.set_u64(0, v.lo);
      x.set_u64(1, v.hi);
      return wi::Value::Make(x);
    }
    default: return wi::Value::Make(wi::Ref::Null);
  }
}

RawVal FromValue(wabt::Type t, const wi::Value& v) {
  RawVal r;
  switch (t) {
    case wabt::Type::I32: r.lo = v.Get<uint32_t>(); break;
    case wabt::Type::I64: r.lo = v.Get<uint64_t>(); break;
    case wabt::Type::F32: {
      float f = v.Get<float>();
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      r.lo = bits;
      break;
    }
    case wabt::Type::F64: {
      double d = v.Get<double>();
      std::memcpy(&r.lo, &d, 8);
      break;
    }
    case wabt::Type::V128: {
      ::v128 x = v.Get<::v128>();
      r.lo = x.u64(0);
      r.hi = x.u64(1);
      break;
    }
    default: r.lo = v.Get<wi::Ref>().index; break;
  }
  return r;
}

}  // namespace

namespace {

class InterpCode : public Code {
 public:
  wi::ModuleDesc desc;  // start functions removed: the machine runs them itself
  std::vector<uint32_t> starts;
  wabt::Features features;
};

std::shared_ptr<const Code> compileInterp(const uint8_t* data, size_t size, const Features& f,
                                          uint32_t max_pages, std::string* err) {
  try {
    auto code = std::make_shared<InterpCode>();
    code->features.set_tail_call_enabled(f.tail_call);
    code->features.set_extended_const_enabled(f.extended_const);
    code->features.set_exceptions_enabled(f.exceptions);
    wabt::ReadBinaryOptions options(code->features, nullptr, false, true, false);
    wabt::Errors errors;
    if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, options, &errors, &code->desc))) {
      *err = errors.empty() ? std::string("invalid module") : errors.front().message;
      return nullptr;
    }
    for (auto& mem : code->desc.memories) {
      auto& lim = mem.type.limits;
      if (code->memory_initial < 0) code->memory_initial = static_cast<int64_t>(lim.initial);
      if (max_pages == 0) continue;
      if (lim.initial > max_pages) {
        *err = "memory of " + std::to_string(lim.initial) + " pages exceeds the limit of " +
               std::to_string(max_pages) + " pages";
        return nullptr;
      }
      if (!lim.has_max || lim.max > max_pages) {
        lim.max = max_pages;
        lim.has_max = true;
      }
    }
    for (auto& s : code->desc.starts) code->starts.push_back(s.func_index);
    code->desc.starts.clear();
    for (auto& imp : code->desc.imports) {
      ImportInfo info;
      info.module = imp.type.module;
      info.name = imp.type.name;
      info.kind = static_cast<uint8_t>(imp.type.type->kind);
      if (imp.type.type->kind == wabt::ExternalKind::Func) {
        info.sig = SigOf(*static_cast<const wi::FuncType*>(imp.type.type.get()));
      }
      code->imports.push_back(std::move(info));
    }
    for (auto& exp : code->desc.exports) {
      ExportInfo info;
      info.name = exp.type.name;
      info.kind = static_cast<uint8_t>(exp.type.type->kind);
      if (exp.type.type->kind == wabt::ExternalKind::Func) {
        info.sig = SigOf(*static_cast<const wi::FuncType*>(exp.type.type.get()));
      }
      code->exports.push_back(std::move(info));
    }
    return code;
  } catch (const std::bad_alloc&) {
    *err = "out of memory while compiling";
  } catch (const std::exception& e) {
    *err = e.what();
  }
  return nullptr;
}

class InterpMachine : public Machine {
 public:
  static std::unique_ptr<Machine> Instantiate(std::shared_ptr<const InterpCode> code,
                                              const Resolver& resolver, const StopPoll& stop,
                                              uint32_t slice, uint32_t max_pages,
                                              Outcome* outcome, std::string* err);
  ~InterpMachine() override;
  Outcome Call(const std::string& name, const std::vector<RawVal>& args,
               std::vector<RawVal>* results, const StopPoll& stop, std::string* err) override;
  bool FuncSignature(const std::string& name, Signature* out) const override;
  uint8_t* MemoryData() override;
  uint64_t MemorySize() override;

  struct State;

 private:
  explicit InterpMachine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  uint32_t slice_ = 0;
};

struct InterpMachine::State {
  std::shared_ptr<const InterpCode> code;
  std::unique_ptr<wi::Store> store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  std::unordered_map<std::string, size_t> exports;  // name -> index in instance exports
  HostCall* call = nullptr;

  Outcome Run(const wi::Func::Ptr& func, const std::vector<RawVal>& args,
              std::vector<RawVal>* results, const StopPoll& stop, uint32_t slice,
              std::string* err);
};

Outcome InterpMachine::State::Run(const wi::Func::Ptr& func, const std::vector<RawVal>& args,
                            std::vector<RawVal>* results, const StopPoll& stop, uint32_t slice,
                            std::string* err) {
  const wi::FuncType& ft = func->type();
  if (args.size() != ft.params.size()) {
    *err = "function expects " + std::to_string(ft.params.size()) + " arguments, got " +
           std::to_string(args.size());
    return Outcome::Trap;
  }
  wi::Values params, out;
  for (size_t i = 0; i < args.size(); ++i) params.push_back(ToValue(ft.params[i], args[i]));
  wi::Trap::Ptr trap;
  try {
    if (func->kind() != wi::ObjectKind::DefinedFunc) {
      if (wabt::Failed(func->Call(*store, params, out, &trap))) {
        *err = trap ? trap->message() : std::string("host function failed");
        return Outcome::Trap;
      }
    } else {
      wi::Func::Ptr copy = func;
      wi::DefinedFunc::Ptr defined = copy.As<wi::DefinedFunc>();
      wi::Thread thread(*store);
      (thread.*Member(FramesTag{})).reserve(kCallStackFrames);
      (thread.*Member(PushValuesTag{}))(ft.params, params);
      wi::RunResult r = (thread.*Member(PushCallTag{}))(*defined, &trap);
      while (r == wi::RunResult::Ok) {
        r = thread.Run(static_cast<int>(slice), &trap);
        if (r == wi::RunResult::Ok && stop && stop()) return Outcome::Stopped;
      }
      if (r == wi::RunResult::Trap) {
        *err = trap ? trap->message() : std::string("trap");
        return Outcome::Trap;
      }
      if (r == wi::RunResult::Exception) {
        *err = "uncaught exception";
        return Outcome::Trap;
      }
      (thread.*Member(PopValuesTag{}))(ft.results, &out);
    }
  } catch (const std::bad_alloc&) {
    *err = "out of memory";
    return Outcome::Trap;
  } catch (const std::exception& e) {
    *err = e.what();
    return Outcome::Trap;
  }
  results->clear();
  for (size_t i = 0; i < out.size() && i < ft.results.size(); ++i) {
    results->push_back(FromValue(ft.results[i], out[i]));
  }
  return Outcome::Ok;
}

InterpMachine::InterpMachine(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterpMachine::~InterpMachine() {
  if (!state_) return;
  // Roots must go before the store that owns them.
  state_->memory.reset();
  state_->instance.reset();
  state_->module.reset();
  state_->store.reset();
}

std::unique_ptr<Machine> InterpMachine::Instantiate(std::shared_ptr<const InterpCode> code,
                                                    const Resolver& resolver, const StopPoll& stop,
                                                    uint32_t slice, uint32_t max_pages,
                                                    Outcome* outcome, std::string* err) {
  *outcome = Outcome::LinkError;
  if (slice == 0) slice = 100000;
  try {
    auto state = std::make_unique<State>();
    state->code = code;
    state->store = std::make_unique<wi::Store>(code->features);
    wi::Store& store = *state->store;
    std::unique_ptr<InterpMachine> machine(new InterpMachine(std::move(state)));
    machine->slice_ = slice;
    State* st = machine->state_.get();
    st->call = machine.get();

    wi::RefVec imports;
    for (const auto& info : code->imports) {
      HostFunc hf;
      if (info.kind != 0 || !resolver || !resolver(info, &hf)) {
        *err = "unknown import " + info.module + "." + info.name;
        return nullptr;
      }
      auto sig = std::make_shared<Signature>(hf.sig);
      HostCall* call = machine.get();
      auto fn = std::move(hf.fn);
      auto host = wi::HostFunc::New(
          store, FuncTypeOf(hf.sig),
          [call, sig, fn](wi::Thread& thread, const wi::Values& params, wi::Values& results,
                          wi::Trap::Ptr* out_trap) -> wabt::Result {
            std::vector<RawVal> in(params.size()), res(sig->results.size());
            for (size_t i = 0; i < params.size() && i < sig->params.size(); ++i) {
              in[i] = FromValue(TypeOf(sig->params[i]), params[i]);
            }
            std::string trap;
            bool ok = false;
            try {
              ok = fn(*call, in.data(), res.data(), &trap);
            } catch (const std::exception& e) {
              trap = e.what();
            } catch (...) {
              trap = "host function failed";
            }
            if (!ok) {
              *out_trap = wi::Trap::New(thread.store(), trap);
              return wabt::Result::Error;
            }
            for (size_t i = 0; i < res.size() && i < results.size(); ++i) {
              results[i] = ToValue(TypeOf(sig->results[i]), res[i]);
            }
            return wabt::Result::Ok;
          });
      imports.push_back(host.ref());
    }

    // The module takes its own copy of the description, so a tighter memory limit for
    // this instance costs nothing beyond what instantiating costs anyway.
    wi::ModuleDesc desc = code->desc;
    if (max_pages != 0) {
      for (auto& mem : desc.memories) {
        auto& lim = mem.type.limits;
        if (lim.initial > max_pages) {
          *err = "memory of " + std::to_string(lim.initial) + " pages exceeds the limit of " +
                 std::to_string(max_pages) + " pages";
          return nullptr;
        }
        if (!lim.has_max || lim.max > max_pages) {
          lim.max = max_pages;
          lim.has_max = true;
        }
      }
    }
    st->module = wi::Module::New(store, std::move(desc));
    wi::Trap::Ptr trap;
    st->instance = wi::Instance::Instantiate(store, st->module.ref(), imports, &trap);
    if (!st->instance) {
      *err = trap ? trap->message() : std::string("instantiation failed");
      return nullptr;
    }
    const auto& export_types = st->module->export_types();
    const auto& export_refs = st->instance->exports();
    for (size_t i = 0; i < export_types.size() && i < export_refs.size(); ++i) {
      st->exports.emplace(export_types[i].name, i);
      if (!st->memory && export_types[i].name == "memory" &&
          export_types[i].type->kind == wabt::ExternalKind::Memory) {
        st->memory = store.UnsafeGet<wi::Memory>(export_refs[i]);
      }
    }
    if (!st->memory && !st->instance->memories().empty()) {
      st->memory = store.UnsafeGet<wi::Memory>(st->instance->memories()[0]);
    }
    for (uint32_t index : code->starts) {
      wi::Func::Ptr func = store.UnsafeGet<wi::Func>(st->instance->funcs()[index]);
      std::vector<RawVal> none;
      Outcome o = st->Run(func, {}, &none, stop, slice, err);
      if (o != Outcome::Ok) {
        *outcome = o;
        return nullptr;
      }
    }
    *outcome = Outcome::Ok;
    return std::unique_ptr<Machine>(std::move(machine));
  } catch (const std::bad_alloc&) {
    *err = "out of memory while instantiating";
  } catch (const std::exception& e) {
    *err = e.what();
  }
  return nullptr;
}

Outcome InterpMachine::Call(const std::string& name, const std::vector<RawVal>& args,
                      std::vector<RawVal>* results, const StopPoll& stop, std::string* err) {
  auto it = state_->exports.find(name);
  if (it == state_->exports.end() ||
      state_->module->export_types()[it->second].type->kind != wabt::ExternalKind::Func) {
    *err = "no exported function " + name;
    return Outcome::LinkError;
  }
  wi::Func::Ptr func = state_->store->UnsafeGet<wi::Func>(state_->instance->exports()[it->second]);
  return state_->Run(func, args, results, stop, slice_, err);
}

bool InterpMachine::FuncSignature(const std::string& name, Signature* out) const {
  auto it = state_->exports.find(name);
  if (it == state_->exports.end()) return false;
  const auto& et = state_->module->export_types()[it->second];
  if (et.type->kind != wabt::ExternalKind::Func) return false;
  *out = SigOf(*static_cast<const wi::FuncType*>(et.type.get()));
  return true;
}

uint8_t* InterpMachine::MemoryData() {
  return state_->memory ? state_->memory->UnsafeData() : nullptr;
}

uint64_t InterpMachine::MemorySize() { return state_->memory ? state_->memory->ByteSize() : 0; }

class InterpBackend : public Backend {
 public:
  const char* Name() const override { return "interpreter"; }
  std::shared_ptr<const Code> Compile(const uint8_t* data, size_t size, const Features& features,
                                      uint32_t max_pages, std::string* err) override {
    return compileInterp(data, size, features, max_pages, err);
  }
  std::unique_ptr<Machine> Instantiate(std::shared_ptr<const Code> code, const Resolver& resolver,
                                       const StopPoll& stop, uint32_t slice, uint32_t max_pages,
                                       Outcome* outcome, std::string* err) override {
    return InterpMachine::Instantiate(std::static_pointer_cast<const InterpCode>(code), resolver,
                                      stop, slice, max_pages, outcome, err);
  }
};

}  // namespace

const std::vector<ImportInfo>& Imports(const Code& code) { return code.imports; }
const std::vector<ExportInfo>& Exports(const Code& code) { return code.exports; }

Backend& Interpreter() {
  static InterpBackend backend;
  return backend;
}

}  // namespace zar::wasm::engine
