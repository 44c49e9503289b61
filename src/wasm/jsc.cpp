// The compiling engine: JavaScriptCore's WebAssembly compiler, reached through its C
// API in a library opened on first use, so that a process that runs no guest never maps
// it. wabt's reader validates every module first, so both engines accept exactly the
// same modules and features, and the compiler sees only what the interpreter would run.
//
// The module's own memory is turned into an import before JavaScriptCore compiles it:
// each instance then gets a memory made for it, whose maximum is that instance's limit,
// while the code is compiled once.
//
// One JavaScriptCore virtual machine (a context group) serves all instances of one
// module; it runs one call at a time, so instances of one module take turns. A call
// cannot be interrupted: a runaway guest is ended by ending its process.
#include <JavaScriptCore/JavaScript.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/dynlib.h"
#include "wasm/engine.h"

namespace zar::wasm::engine {

namespace {

constexpr const char* kLibrary = "libjavascriptcoregtk-4.1.so.0";
// Names the library file in place of the system's (tests name a missing one).
constexpr const char* kLibraryVariable = "ZAR_WASM_COMPILER_LIBRARY";
// Where the rewritten module imports its memory from; a guest never sees the name.
constexpr std::string_view kMemoryModule = "zar:engine";
constexpr std::string_view kMemoryName = "memory";
constexpr uint32_t kMaxPages = 65536;

struct Api {
  decltype(&JSContextGroupCreate) ContextGroupCreate = nullptr;
  decltype(&JSContextGroupRelease) ContextGroupRelease = nullptr;
  decltype(&JSGlobalContextCreateInGroup) GlobalContextCreateInGroup = nullptr;
  decltype(&JSGlobalContextRelease) GlobalContextRelease = nullptr;
  decltype(&JSContextGetGlobalObject) ContextGetGlobalObject = nullptr;
  decltype(&JSStringCreateWithUTF8CString) StringCreateWithUTF8CString = nullptr;
  decltype(&JSStringRelease) StringRelease = nullptr;
  decltype(&JSStringGetMaximumUTF8CStringSize) StringGetMaximumUTF8CStringSize = nullptr;
  decltype(&JSStringGetUTF8CString) StringGetUTF8CString = nullptr;
  decltype(&JSObjectGetProperty) ObjectGetProperty = nullptr;
  decltype(&JSObjectSetProperty) ObjectSetProperty = nullptr;
  decltype(&JSObjectGetPropertyAtIndex) ObjectGetPropertyAtIndex = nullptr;
  decltype(&JSObjectCallAsFunction) ObjectCallAsFunction = nullptr;
  decltype(&JSObjectCallAsConstructor) ObjectCallAsConstructor = nullptr;
  decltype(&JSObjectMake) ObjectMake = nullptr;
  decltype(&JSObjectMakeFunctionWithCallback) ObjectMakeFunctionWithCallback = nullptr;
  decltype(&JSObjectMakeArray) ObjectMakeArray = nullptr;
  decltype(&JSObjectMakeError) ObjectMakeError = nullptr;
  decltype(&JSObjectMakeTypedArrayWithBytesNoCopy) ObjectMakeTypedArrayWithBytesNoCopy = nullptr;
  decltype(&JSObjectMakeTypedArrayWithArrayBuffer) ObjectMakeTypedArrayWithArrayBuffer = nullptr;
  decltype(&JSObjectGetTypedArrayBytesPtr) ObjectGetTypedArrayBytesPtr = nullptr;
  decltype(&JSObjectGetTypedArrayByteLength) ObjectGetTypedArrayByteLength = nullptr;
  decltype(&JSValueMakeNumber) ValueMakeNumber = nullptr;
  decltype(&JSValueMakeUndefined) ValueMakeUndefined = nullptr;
  decltype(&JSValueMakeNull) ValueMakeNull = nullptr;
  decltype(&JSValueMakeString) ValueMakeString = nullptr;
  decltype(&JSValueToNumber) ValueToNumber = nullptr;
  decltype(&JSValueToObject) ValueToObject = nullptr;
  decltype(&JSValueToStringCopy) ValueToStringCopy = nullptr;
  decltype(&JSValueToUInt64) ValueToUInt64 = nullptr;
  decltype(&JSValueIsObject) ValueIsObject = nullptr;
  decltype(&JSBigIntCreateWithUInt64) BigIntCreateWithUInt64 = nullptr;
  decltype(&JSValueProtect) ValueProtect = nullptr;
  decltype(&JSValueUnprotect) ValueUnprotect = nullptr;
  decltype(&JSGarbageCollect) GarbageCollect = nullptr;
};

Status bindApi(const base::DynLib& lib, Api& a) {
#define ZAR_JSC_BIND(name) ZAR_CHECK(lib.Bind(a.name, "JS" #name))
  ZAR_JSC_BIND(ContextGroupCreate);
  ZAR_JSC_BIND(ContextGroupRelease);
  ZAR_JSC_BIND(GlobalContextCreateInGroup);
  ZAR_JSC_BIND(GlobalContextRelease);
  ZAR_JSC_BIND(ContextGetGlobalObject);
  ZAR_JSC_BIND(StringCreateWithUTF8CString);
  ZAR_JSC_BIND(StringRelease);
  ZAR_JSC_BIND(StringGetMaximumUTF8CStringSize);
  ZAR_JSC_BIND(StringGetUTF8CString);
  ZAR_JSC_BIND(ObjectGetProperty);
  ZAR_JSC_BIND(ObjectSetProperty);
  ZAR_JSC_BIND(ObjectGetPropertyAtIndex);
  ZAR_JSC_BIND(ObjectCallAsFunction);
  ZAR_JSC_BIND(ObjectCallAsConstructor);
  ZAR_JSC_BIND(ObjectMake);
  ZAR_JSC_BIND(ObjectMakeFunctionWithCallback);
  ZAR_JSC_BIND(ObjectMakeArray);
  ZAR_JSC_BIND(ObjectMakeError);
  ZAR_JSC_BIND(ObjectMakeTypedArrayWithBytesNoCopy);
  ZAR_JSC_BIND(ObjectMakeTypedArrayWithArrayBuffer);
  ZAR_JSC_BIND(ObjectGetTypedArrayBytesPtr);
  ZAR_JSC_BIND(ObjectGetTypedArrayByteLength);
  ZAR_JSC_BIND(ValueMakeNumber);
  ZAR_JSC_BIND(ValueMakeUndefined);
  ZAR_JSC_BIND(ValueMakeNull);
  ZAR_JSC_BIND(ValueMakeString);
  ZAR_JSC_BIND(ValueToNumber);
  ZAR_JSC_BIND(ValueToObject);
  ZAR_JSC_BIND(ValueToStringCopy);
  ZAR_JSC_BIND(ValueToUInt64);
  ZAR_JSC_BIND(ValueIsObject);
  ZAR_JSC_BIND(BigIntCreateWithUInt64);
  ZAR_JSC_BIND(ValueProtect);
  ZAR_JSC_BIND(ValueUnprotect);
  ZAR_JSC_BIND(GarbageCollect);
#undef ZAR_JSC_BIND
  return {};
}

const Api* api = nullptr;

// A JavaScript string for the length of one call.
class JsString {
 public:
  explicit JsString(std::string_view s) {
    std::string z(s);
    ref_ = api->StringCreateWithUTF8CString(z.c_str());
  }
  ~JsString() { api->StringRelease(ref_); }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  JSStringRef get() const { return ref_; }

 private:
  JSStringRef ref_;
};

std::string textOf(JSContextRef ctx, JSValueRef v) {
  if (!v) return "unknown failure";
  JSStringRef s = api->ValueToStringCopy(ctx, v, nullptr);
  if (!s) return "unknown failure";
  std::string out(api->StringGetMaximumUTF8CStringSize(s), '\0');
  size_t n = api->StringGetUTF8CString(s, out.data(), out.size());
  api->StringRelease(s);
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

JSValueRef get(JSContextRef ctx, JSObjectRef obj, std::string_view name) {
  JsString n(name);
  return api->ObjectGetProperty(ctx, obj, n.get(), nullptr);
}

JSObjectRef getObject(JSContextRef ctx, JSObjectRef obj, std::string_view name) {
  JSValueRef v = get(ctx, obj, name);
  if (!v || !api->ValueIsObject(ctx, v)) return nullptr;
  return api->ValueToObject(ctx, v, nullptr);
}

void set(JSContextRef ctx, JSObjectRef obj, std::string_view name, JSValueRef v) {
  JsString n(name);
  api->ObjectSetProperty(ctx, obj, n.get(), v, kJSPropertyAttributeNone, nullptr);
}

// The engine's trap texts in the interpreter's words, so a guest's failure reads the
// same whichever engine ran it.
std::string trapText(std::string text) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"Unreachable code should not be executed", "unreachable executed"},
      {"Division by zero", "integer divide by zero"},
      {"Integer overflow", "integer overflow"},
      {"Out of bounds memory access", "out of bounds memory access"},
      {"Out of bounds Trunc operation", "invalid conversion to integer"},
      {"Maximum call stack size exceeded", "call stack exhausted"},
      {"call_indirect to a signature that does not match", "indirect call signature mismatch"},
      {"call_indirect to a null table entry", "uninitialized table element"},
      {"Out of bounds call_indirect", "undefined table index"},
      {"Out of bounds table access", "out of bounds table access"},
  };
  for (const auto& [theirs, ours] : kTexts) {
    if (text.find(theirs) != std::string::npos) return std::string(ours);
  }
  return text;
}

struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  uint32_t leb() {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (p >= end) break;
      uint8_t b = *p++;
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return static_cast<uint32_t>(v);
    }
    ok = false;
    return 0;
  }
};

void putLeb(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

void putName(std::string& out, std::string_view s) {
  putLeb(out, s.size());
  out.append(s);
}

struct MemoryDecl {
  bool present = false;
  uint32_t initial = 0;
  bool has_max = false;
  uint32_t max = 0;
};

// The module with its defined memory moved into an import of kMemoryModule; the memory's
// index stays 0, so its exports and every instruction keep their meaning. The module
// has been validated already, so the walk only guards against running off the end.
bool importMemory(const uint8_t* data, size_t size, std::string* out, MemoryDecl* mem) {
  Cursor c{data + 8, data + size};
  struct Section {
    uint8_t id;
    const uint8_t* body;
    size_t len;
  };
  std::vector<Section> sections;
  while (c.p < c.end) {
    uint8_t id = *c.p++;
    uint32_t len = c.leb();
    if (!c.ok || len > size_t(c.end - c.p)) return false;
    sections.push_back({id, c.p, len});
    c.p += len;
  }
  std::string imports;
  uint32_t import_count = 0;
  for (const auto& s : sections) {
    if (s.id == 5) {
      Cursor m{s.body, s.body + s.len};
      uint32_t n = m.leb();
      if (!m.ok || n > 1) return false;
      if (n == 1) {
        uint32_t flags = m.leb();
        mem->present = true;
        mem->initial = m.leb();
        mem->has_max = (flags & 1) != 0;
        if (mem->has_max) mem->max = m.leb();
        if (!m.ok) return false;
      }
    } else if (s.id == 2) {
      Cursor i{s.body, s.body + s.len};
      import_count = i.leb();
      if (!i.ok) return false;
      imports.assign(reinterpret_cast<const char*>(i.p), size_t(i.end - i.p));
    }
  }
  if (!mem->present) {
    out->assign(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string entry;
  putName(entry, kMemoryModule);
  putName(entry, kMemoryName);
  entry.push_back(0x02);
  entry.push_back(mem->has_max ? 0x01 : 0x00);
  putLeb(entry, mem->initial);
  if (mem->has_max) putLeb(entry, mem->max);
  std::string import_body;
  putLeb(import_body, import_count + 1);
  import_body += imports;
  import_body += entry;

  out->assign(reinterpret_cast<const char*>(data), 8);
  bool placed = false;
  auto put_imports = [&] {
    out->push_back(0x02);
    putLeb(*out, import_body.size());
    *out += import_body;
    placed = true;
  };
  for (const auto& s : sections) {
    if (s.id == 5 || s.id == 2) {
      if (s.id == 2 && !placed) put_imports();
      continue;
    }
    if (!placed && s.id != 0 && s.id != 1) put_imports();
    out->push_back(static_cast<char>(s.id));
    putLeb(*out, s.len);
    out->append(reinterpret_cast<const char*>(s.body), s.len);
  }
  if (!placed) put_imports();
  return true;
}

// One virtual machine and the compiled module in it. Every use of the machine holds
// mu, which a host function called back on the same thread takes again.
class JscCode : public Code {
 public:
  ~JscCode() override {
    std::lock_guard lock(mu);
    for (JSObjectRef held : {module, memory_ctor, instance_ctor}) {
      if (held) api->ValueUnprotect(home, held);
    }
    if (home) api->GlobalContextRelease(home);
    if (group) api->ContextGroupRelease(group);
  }

  std::shared_ptr<const Code> validated;  // the interpreter's, which checked the module
  std::string bytes;                      // what the engine compiled; it must outlive it
  MemoryDecl memory;
  mutable std::recursive_mutex mu;
  JSContextGroupRef group = nullptr;
  JSGlobalContextRef home = nullptr;
  JSObjectRef module = nullptr;
  JSObjectRef memory_ctor = nullptr;    // WebAssembly.Memory
  JSObjectRef instance_ctor = nullptr;  // WebAssembly.Instance
};

class JscMachine;
thread_local JscMachine* running = nullptr;

struct HostEntry {
  Signature sig;
  HostCallback fn;
};

class JscMachine : public Machine {
 public:
  explicit JscMachine(std::shared_ptr<const JscCode> code) : code_(std::move(code)), ctx_(code_->home) {}

  ~JscMachine() override {
    std::lock_guard lock(code_->mu);
    for (JSObjectRef held : {view_, memory_, exports_, instance_}) {
      if (held) api->ValueUnprotect(ctx_, held);
    }
    // A guest's memory belongs to garbage that only a collection frees; the engine is
    // told that a graph of objects was let go, so that its next collection comes soon
    // rather than once it feels pressed.
    api->GarbageCollect(ctx_);
  }

  // Instances share the module's one context: a guest reaches no JavaScript global, so
  // nothing of one instance is seen by the next, and a context per instance would cost
  // more than instantiating.
  bool Start(const Resolver& resolver, uint32_t max_pages, Outcome* outcome, std::string* err) {
    std::lock_guard lock(code_->mu);
    *outcome = Outcome::LinkError;
    JSObjectRef imports = api->ObjectMake(ctx_, nullptr, nullptr);
    std::unordered_map<std::string, JSObjectRef> modules;
    auto moduleObject = [&](const std::string& name) {
      auto it = modules.find(name);
      if (it != modules.end()) return it->second;
      JSObjectRef m = api->ObjectMake(ctx_, nullptr, nullptr);
      set(ctx_, imports, name, m);
      modules.emplace(name, m);
      return m;
    };
    for (const auto& info : code_->imports) {
      HostFunc hf;
      if (info.kind != 0 || !resolver || !resolver(info, &hf)) {
        *err = "unknown import " + info.module + "." + info.name;
        return false;
      }
      // The engine calls a host function with whatever its import declares, so the
      // signature is compared here, as the interpreter compares it when linking.
      if (hf.sig.params != info.sig.params || hf.sig.results != info.sig.results) {
        *err = "import signature mismatch";
        return false;
      }
      JsString fname(info.name);
      JSObjectRef fn = api->ObjectMakeFunctionWithCallback(ctx_, fname.get(), &JscMachine::HostThunk);
      hosts_.emplace(fn, HostEntry{hf.sig, std::move(hf.fn)});
      set(ctx_, moduleObject(info.module), info.name, fn);
    }
    if (code_->memory.present) {
      uint32_t limit = max_pages == 0 ? kMaxPages : max_pages;
      if (code_->memory.has_max && code_->memory.max < limit) limit = code_->memory.max;
      if (code_->memory.initial > limit) {
        *err = "memory of " + std::to_string(code_->memory.initial) + " pages exceeds the limit of " +
               std::to_string(limit) + " pages";
        return false;
      }
      JSObjectRef desc = api->ObjectMake(ctx_, nullptr, nullptr);
      set(ctx_, desc, "initial", api->ValueMakeNumber(ctx_, code_->memory.initial));
      set(ctx_, desc, "maximum", api->ValueMakeNumber(ctx_, limit));
      JSValueRef exc = nullptr;
      JSValueRef args[] = {desc};
      JSObjectRef mem = api->ObjectCallAsConstructor(ctx_, code_->memory_ctor, 1, args, &exc);
      if (!mem) {
        *err = "memory of " + std::to_string(code_->memory.initial) + " pages: " + textOf(ctx_, exc);
        return false;
      }
      set(ctx_, moduleObject(std::string(kMemoryModule)), kMemoryName, mem);
      // The instance's one memory, exported or not, is the one made here.
      memory_ = mem;
      api->ValueProtect(ctx_, memory_);
    }
    JSValueRef exc = nullptr;
    JSValueRef args[] = {code_->module, imports};
    running = this;
    JSObjectRef instance = api->ObjectCallAsConstructor(ctx_, code_->instance_ctor, 2, args, &exc);
    running = nullptr;
    if (!instance) {
      // A trap in the start function and a failed segment both end up here.
      *outcome = Outcome::Trap;
      *err = trapText(textOf(ctx_, exc));
      return false;
    }
    instance_ = instance;
    api->ValueProtect(ctx_, instance_);
    exports_ = getObject(ctx_, instance, "exports");
    if (!exports_) {
      *err = "instance has no exports";
      return false;
    }
    api->ValueProtect(ctx_, exports_);
    *outcome = Outcome::Ok;
    return true;
  }

  Outcome Call(const std::string& name, const std::vector<RawVal>& args, std::vector<RawVal>* results,
               const StopPoll& stop, std::string* err) override {
    (void)stop;  // a compiled call runs to its end; see the file comment
    Signature sig;
    if (!FuncSignature(name, &sig)) {
      *err = "no exported function " + name;
      return Outcome::LinkError;
    }
    if (args.size() != sig.params.size()) {
      *err = "function expects " + std::to_string(sig.params.size()) + " arguments, got " +
             std::to_string(args.size());
      return Outcome::Trap;
    }
    std::lock_guard lock(code_->mu);
    JSObjectRef fn = getObject(ctx_, exports_, name);
    if (!fn) {
      *err = "no exported function " + name;
      return Outcome::LinkError;
    }
    std::vector<JSValueRef> in;
    for (size_t i = 0; i < args.size(); ++i) {
      JSValueRef v = toJs(sig.params[i], args[i], err);
      if (!v) return Outcome::Trap;
      in.push_back(v);
    }
    JSValueRef exc = nullptr;
    JscMachine* outer = running;
    running = this;
    JSValueRef out = api->ObjectCallAsFunction(ctx_, fn, nullptr, in.size(), in.data(), &exc);
    running = outer;
    if (!out) {
      *err = trapText(textOf(ctx_, exc));
      return Outcome::Trap;
    }
    results->clear();
    if (sig.results.size() == 1) {
      results->push_back(fromJs(sig.results[0], out));
    } else if (sig.results.size() > 1) {
      JSObjectRef list = api->ValueToObject(ctx_, out, nullptr);
      for (size_t i = 0; i < sig.results.size(); ++i) {
        results->push_back(fromJs(sig.results[i], api->ObjectGetPropertyAtIndex(ctx_, list, i, nullptr)));
      }
    }
    return Outcome::Ok;
  }

  bool FuncSignature(const std::string& name, Signature* out) const override {
    for (const auto& e : code_->exports) {
      if (e.name == name) {
        if (e.kind != 0) return false;
        *out = e.sig;
        return true;
      }
    }
    return false;
  }

  // Memory can grow during any call into the guest, which detaches the buffer seen
  // before it, so the view is checked every time and made anew once detached.
  uint8_t* MemoryData() override {
    std::lock_guard lock(code_->mu);
    JSObjectRef v = view();
    return v ? static_cast<uint8_t*>(api->ObjectGetTypedArrayBytesPtr(ctx_, v, nullptr)) : nullptr;
  }

  uint64_t MemorySize() override {
    std::lock_guard lock(code_->mu);
    JSObjectRef v = view();
    return v ? api->ObjectGetTypedArrayByteLength(ctx_, v, nullptr) : 0;
  }

 private:
  static JSValueRef HostThunk(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                              const JSValueRef argv[], JSValueRef* exception) {
    JscMachine* self = running;
    auto fail = [&](const std::string& text) -> JSValueRef {
      JSValueRef msg = api->ValueMakeString(ctx, JsString(text).get());
      *exception = api->ObjectMakeError(ctx, 1, &msg, nullptr);
      return nullptr;
    };
    if (!self) return fail("host function called outside a guest call");
    auto it = self->hosts_.find(function);
    if (it == self->hosts_.end()) return fail("unknown host function");
    const HostEntry& entry = it->second;
    std::vector<RawVal> in(entry.sig.params.size()), res(entry.sig.results.size());
    for (size_t i = 0; i < in.size() && i < argc; ++i) in[i] = self->fromJs(entry.sig.params[i], argv[i]);
    std::string trap;
    bool ok = false;
    try {
      ok = entry.fn(*self, in.data(), res.data(), &trap);
    } catch (const std::exception& e) {
      trap = e.what();
    } catch (...) {
      trap = "host function failed";
    }
    if (!ok) return fail(trap);
    std::string err;
    if (res.empty()) return api->ValueMakeUndefined(ctx);
    if (res.size() == 1) {
      JSValueRef v = self->toJs(entry.sig.results[0], res[0], &err);
      return v ? v : fail(err);
    }
    std::vector<JSValueRef> list;
    for (size_t i = 0; i < res.size(); ++i) {
      JSValueRef v = self->toJs(entry.sig.results[i], res[i], &err);
      if (!v) return fail(err);
      list.push_back(v);
    }
    return api->ObjectMakeArray(ctx, list.size(), list.data(), nullptr);
  }

  // A byte view of the memory's current buffer. The engine refuses the buffer's own
  // bytes for a WebAssembly memory, but not those of a view over it.
  JSObjectRef view() {
    if (!memory_) return nullptr;
    if (view_ && api->ObjectGetTypedArrayByteLength(ctx_, view_, nullptr) != 0) return view_;
    if (view_) api->ValueUnprotect(ctx_, view_);
    view_ = nullptr;
    JSObjectRef buf = getObject(ctx_, memory_, "buffer");
    if (!buf) return nullptr;
    view_ = api->ObjectMakeTypedArrayWithArrayBuffer(ctx_, kJSTypedArrayTypeUint8Array, buf, nullptr);
    if (view_) api->ValueProtect(ctx_, view_);
    return view_;
  }

  JSValueRef toJs(ValKind k, const RawVal& v, std::string* err) {
    switch (k) {
      case ValKind::I32: return api->ValueMakeNumber(ctx_, static_cast<int32_t>(static_cast<uint32_t>(v.lo)));
      case ValKind::I64: return api->BigIntCreateWithUInt64(ctx_, v.lo, nullptr);
      case ValKind::F32: {
        float f;
        uint32_t bits = static_cast<uint32_t>(v.lo);
        std::memcpy(&f, &bits, 4);
        return api->ValueMakeNumber(ctx_, f);
      }
      case ValKind::F64: {
        double d;
        std::memcpy(&d, &v.lo, 8);
        return api->ValueMakeNumber(ctx_, d);
      }
      case ValKind::V128:
        *err = "v128 values cannot pass between the host and compiled code";
        return nullptr;
      case ValKind::FuncRef:
      case ValKind::ExternRef: return api->ValueMakeNull(ctx_);
    }
    return api->ValueMakeUndefined(ctx_);
  }

  RawVal fromJs(ValKind k, JSValueRef v) {
    RawVal r;
    switch (k) {
      case ValKind::I32: r.lo = static_cast<uint32_t>(static_cast<int64_t>(api->ValueToNumber(ctx_, v, nullptr))); break;
      case ValKind::I64: r.lo = api->ValueToUInt64(ctx_, v, nullptr); break;
      case ValKind::F32: {
        float f = static_cast<float>(api->ValueToNumber(ctx_, v, nullptr));
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        r.lo = bits;
        break;
      }
      case ValKind::F64: {
        double d = api->ValueToNumber(ctx_, v, nullptr);
        std::memcpy(&r.lo, &d, 8);
        break;
      }
      default: break;
    }
    return r;
  }

  std::shared_ptr<const JscCode> code_;
  JSGlobalContextRef ctx_ = nullptr;  // the module's
  JSObjectRef instance_ = nullptr;
  JSObjectRef exports_ = nullptr;
  JSObjectRef memory_ = nullptr;
  JSObjectRef view_ = nullptr;
  std::unordered_map<JSObjectRef, HostEntry> hosts_;
};

class JscBackend : public Backend {
 public:
  const char* Name() const override { return "compiler"; }

  std::shared_ptr<const Code> Compile(const uint8_t* data, size_t size, const Features& features,
                                      uint32_t max_pages, std::string* err) override {
    auto validated = Interpreter().Compile(data, size, features, max_pages, err);
    if (!validated) return nullptr;
    auto code = std::make_shared<JscCode>();
    code->validated = validated;
    code->imports = validated->imports;
    code->exports = validated->exports;
    code->memory_initial = validated->memory_initial;
    if (!importMemory(data, size, &code->bytes, &code->memory)) {
      *err = "module sections cannot be read";
      return nullptr;
    }
    if (code->memory.present && max_pages != 0 && (!code->memory.has_max || code->memory.max > max_pages)) {
      code->memory.has_max = true;
      code->memory.max = max_pages;
    }
    std::lock_guard lock(code->mu);
    code->group = api->ContextGroupCreate();
    code->home = api->GlobalContextCreateInGroup(code->group, nullptr);
    JSObjectRef global = api->ContextGetGlobalObject(code->home);
    JSObjectRef wasm = getObject(code->home, global, "WebAssembly");
    JSObjectRef ctor = wasm ? getObject(code->home, wasm, "Module") : nullptr;
    for (auto [name, slot] : {std::pair{"Memory", &code->memory_ctor}, std::pair{"Instance", &code->instance_ctor}}) {
      *slot = wasm ? getObject(code->home, wasm, name) : nullptr;
      if (*slot) api->ValueProtect(code->home, *slot);
    }
    if (!ctor || !code->memory_ctor || !code->instance_ctor) {
      *err = "the engine has no WebAssembly";
      return nullptr;
    }
    JSValueRef exc = nullptr;
    JSObjectRef view = api->ObjectMakeTypedArrayWithBytesNoCopy(code->home, kJSTypedArrayTypeUint8Array,
                                                                code->bytes.data(), code->bytes.size(), nullptr,
                                                                nullptr, &exc);
    JSValueRef args[] = {view};
    JSObjectRef module = view ? api->ObjectCallAsConstructor(code->home, ctor, 1, args, &exc) : nullptr;
    if (!module) {
      *err = textOf(code->home, exc);
      return nullptr;
    }
    api->ValueProtect(code->home, module);
    code->module = module;
    return code;
  }

  std::unique_ptr<Machine> Instantiate(std::shared_ptr<const Code> code, const Resolver& resolver,
                                       const StopPoll& stop, uint32_t slice, uint32_t max_pages, Outcome* outcome,
                                       std::string* err) override {
    (void)stop;
    (void)slice;
    auto machine = std::make_unique<JscMachine>(std::static_pointer_cast<const JscCode>(code));
    if (!machine->Start(resolver, max_pages, outcome, err)) return nullptr;
    return machine;
  }
};

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The library's file: the named one, else the system's found where the dynamic loader
// looks for it. Only the file system is asked, so that a process can tell at once
// whether the compiler is there, long before it has opened it.
struct Found {
  std::string path;  // empty when not found
  std::string why;
};

const Found& library() {
  static const Found found = [] {
    const char* named = std::getenv(kLibraryVariable);
    std::string name = named && *named ? named : kLibrary;
    if (name.find('/') != std::string::npos) {
      if (isFile(name)) return Found{name, {}};
      return Found{{}, name + " unavailable: no such file"};
    }
    std::vector<std::string> dirs;
    if (const char* extra = std::getenv("LD_LIBRARY_PATH")) {
      std::string_view rest = extra;
      while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) dirs.emplace_back(dir);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/local/lib/x86_64-linux-gnu",
                            "/usr/local/lib", "/usr/lib", "/lib"}) {
      dirs.emplace_back(dir);
    }
    for (const auto& dir : dirs) {
      std::string path = dir + "/" + name;
      if (isFile(path)) return Found{path, {}};
    }
    return Found{{}, name + " unavailable: not found in the library folders"};
  }();
  return found;
}

}  // namespace

bool CompilerFound(std::string* why) {
  const Found& found = library();
  if (found.path.empty() && why) *why = found.why;
  return !found.path.empty();
}

Backend* Compiler(std::string* why) {
  static std::once_flag once;
  static std::string reason;
  static JscBackend* backend = nullptr;
  std::call_once(once, [] {
    if (!CompilerFound(&reason)) return;
    auto lib = base::DynLib::Open(library().path);
    if (!lib) {
      reason = lib.error().Message();
      return;
    }
    static Api bound;
    if (auto st = bindApi(*lib, bound); !st) {
      reason = st.error().Message();
      return;
    }
    api = &bound;
    // Set before the engine first starts, through its own options calls; an engine
    // without them keeps its defaults.
    // - One compiler thread per processor, the default, costs every process 5 to 10 ms
    //   to start them when its first module compiles; a process here compiles a few
    //   modules at most, so two do.
    // - Memories that rely on guard regions for their bounds reserve 4 GiB or more of
    //   address space each, and mapping and unmapping that doubled the cost of an
    //   instance, which every invocation of a guest makes afresh; explicit bounds checks
    //   cost compiled code some 10 to 20% instead.
    using SetUint = int (*)(const char*, unsigned);
    using SetBool = int (*)(const char*, int);
    SetUint set_uint = nullptr;
    SetBool set_bool = nullptr;
    if (lib->Bind(set_uint, "jsc_options_set_uint")) (void)set_uint("numberOfWasmCompilerThreads", 2);
    if (lib->Bind(set_bool, "jsc_options_set_boolean")) (void)set_bool("useWasmFastMemory", 0);
    static JscBackend jsc;
    backend = &jsc;
  });
  if (!backend && why) *why = reason;
  return backend;
}

}  // namespace zar::wasm::engine
