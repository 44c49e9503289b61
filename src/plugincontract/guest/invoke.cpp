#include "plugincontract/guest/invoke.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "plugincontract/guest/module.h"
#include "plugincontract/problem/problem.h"
#include "wasm/runtime.h"

namespace zar::plugincontract::guest {

namespace {

using wasm::Value;
using wasm::ValType;

constexpr std::string_view kInvokeWasmInvalid = "plugin.wasm_invalid";
constexpr std::string_view kBlobPayloadsMember = "_zar_host_blob_payloads";

// The host side of one invocation.
struct GuestHost {
  std::mutex mu;
  bool active = false;
  std::optional<std::string> output;
  std::optional<std::string> problem;
  int64_t next_handle = 1;
  Blobs input_blobs;
  Blobs output_blobs;
  std::map<int64_t, std::string> host_responses;
  HostCallFn handler;
  // An interpreted run that is to give way to native code (see InvokeCompiledGuest);
  // again: it did, and the invocation is to be begun afresh.
  bool provisional = false;
  bool again = false;

  // A handle neither blob table holds.
  int64_t nextAvailableHandleLocked() {
    while (input_blobs.count(next_handle) || output_blobs.count(next_handle)) next_handle++;
    return next_handle++;
  }
  const std::string* findBlobLocked(int64_t h) const {
    if (auto it = input_blobs.find(h); it != input_blobs.end()) return &it->second;
    if (auto it = output_blobs.find(h); it != output_blobs.end()) return &it->second;
    return nullptr;
  }
};

// One per runtime: the guest host the runtime's zar_plugin_v1 functions act on.
struct Binding {
  std::mutex mu;
  std::shared_ptr<GuestHost> current;
  bool instantiated = false;
  std::weak_ptr<wasm::Runtime> runtime;
};

std::shared_ptr<Binding> bindingFor(const std::shared_ptr<wasm::Runtime>& rt) {
  static std::mutex mu;
  static std::map<const wasm::Runtime*, std::shared_ptr<Binding>> bindings;
  std::lock_guard lock(mu);
  auto& b = bindings[rt.get()];
  // A runtime freed and another allocated at its address must not inherit its binding.
  if (!b || b->runtime.lock() != rt) {
    b = std::make_shared<Binding>();
    b->runtime = rt;
  }
  return b;
}

std::shared_ptr<GuestHost> currentOf(Binding& b) {
  std::lock_guard lock(b.mu);
  return b.current;
}

std::string copyOut(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Status storeSlot(wasm::Caller& caller, Binding& b, std::span<const Value> args, std::span<Value> results,
                 bool problem) {
  auto host = currentOf(b);
  auto range = caller.Range(args[0].AsU32(), args[1].AsU32());
  if (!host || !range) {
    results[0] = Value::I32(1);
    return {};
  }
  std::string bytes = copyOut(*range);
  std::lock_guard lock(host->mu);
  if (!host->active || host->output || host->problem) {
    results[0] = Value::I32(1);
    return {};
  }
  if (!bytes.empty()) (problem ? host->problem : host->output) = std::move(bytes);
  results[0] = Value::I32(0);
  return {};
}

// Takes the blob payloads out of answer into the output table and points the answer's
// blob references at their new handles.
void adoptAnswerBlobsLocked(GuestHost& host, json::Value& answer) {
  std::optional<Blobs> blobs;
  if (const json::Value* map = answer.Get(kBlobPayloadsMember)) blobs = decodeBlobPayloadMap(*map);
  answer.Erase(kBlobPayloadsMember);
  if (!blobs) return;
  std::map<int64_t, int64_t> renumbered;
  for (auto& [id, bytes] : *blobs) {  // ascending ids
    int64_t h = host.nextAvailableHandleLocked();
    host.output_blobs[h] = std::move(bytes);
    renumbered[id] = h;
  }
  const json::Value* refs = answer.Get("blobs");
  if (!refs || !refs->IsArray()) return;
  json::Value::Array out = refs->Elements();
  for (auto& el : out) {
    const json::Value* handle = el.IsObject() ? el.Get("handle") : nullptr;
    if (!handle) continue;
    if (handle->IsNumber()) {
      auto id = handle->AsInt64();
      if (!id) {
        double d = handle->AsDouble();
        if (d == static_cast<double>(static_cast<int64_t>(d))) id = static_cast<int64_t>(d);
      }
      if (id && renumbered.count(*id)) el.Set("handle", static_cast<long long>(renumbered[*id]));
    } else if (handle->IsString()) {
      for (const auto& [id, h] : renumbered) {
        if (handle->AsString() == std::to_string(id)) {
          el.Set("handle", std::to_string(h));
          break;
        }
      }
    }
  }
  answer.Set("blobs", json::Value::MakeArray(std::move(out)));
}

int64_t hostCall(wasm::Caller& caller, Binding& b, uint32_t addr, uint32_t len) {
  auto host = currentOf(b);
  if (!host) return 0;
  HostCallFn handler;
  {
    std::lock_guard lock(host->mu);
    if (!host->active) return 0;
    handler = host->handler;
  }
  auto range = caller.Range(addr, len);
  if (!range) return 0;
  auto request = json::Parse(copyOut(*range));
  if (!request || !request->IsObject() || !handler) return 0;
  auto answer = handler(*request);
  if (!answer || !answer->IsObject()) return 0;
  {
    std::lock_guard lock(host->mu);
    adoptAnswerBlobsLocked(*host, *answer);
  }
  auto text = MarshalHostEnvelope(*answer);
  if (!text) return 0;
  std::lock_guard lock(host->mu);
  int64_t h = host->next_handle++;
  host->host_responses[h] = std::move(*text);
  return h;
}

wasm::HostModule hostModule(const std::shared_ptr<Binding>& binding) {
  using wasm::Caller;
  using Args = std::span<const Value>;
  using Results = std::span<Value>;
  const auto i32 = ValType::I32;
  const auto i64 = ValType::I64;
  auto b = binding;
  wasm::HostModule m{std::string(kHostModule), {}};
  auto add = [&](std::string name, std::vector<ValType> params, ValType result, wasm::HostFn fn) {
    m.Functions.push_back({std::move(name), {std::move(params), {result}}, std::move(fn)});
  };

  add("output_set", {i32, i32}, i32, [b](Caller& c, Args a, Results r) { return storeSlot(c, *b, a, r, false); });
  add("problem_set", {i32, i32}, i32, [b](Caller& c, Args a, Results r) { return storeSlot(c, *b, a, r, true); });
  add("host_call", {i32, i32}, i64, [b](Caller& c, Args a, Results r) -> Status {
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      if (host->provisional) {
        host->again = true;
        return Fail("a host call waits for native code");
      }
    }
    r[0] = Value::I64(hostCall(c, *b, a[0].AsU32(), a[1].AsU32()));
    return {};
  });
  add("host_response_len", {i64}, i32, [b](Caller&, Args a, Results r) -> Status {
    int32_t out = -1;
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      if (auto it = host->host_responses.find(a[0].AsI64()); it != host->host_responses.end()) {
        out = static_cast<int32_t>(it->second.size());
      }
    }
    r[0] = Value::I32(out);
    return {};
  });
  add("host_response_read", {i64, i32, i32}, i32, [b](Caller& c, Args a, Results r) -> Status {
    r[0] = Value::I32(-1);
    auto host = currentOf(*b);
    if (!host) return {};
    std::string response;
    {
      std::lock_guard lock(host->mu);
      auto it = host->host_responses.find(a[0].AsI64());
      if (it == host->host_responses.end()) return {};
      response = it->second;
    }
    int32_t capacity = a[2].AsI32();
    if (capacity < 0 || static_cast<size_t>(capacity) < response.size()) return {};
    auto range = c.Range(a[1].AsU32(), static_cast<uint32_t>(response.size()));
    if (!range) return {};
    std::memcpy(range->data(), response.data(), response.size());
    r[0] = Value::I32(static_cast<int32_t>(response.size()));
    return {};
  });
  add("host_response_drop", {i64}, i32, [b](Caller&, Args a, Results r) -> Status {
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      host->host_responses.erase(a[0].AsI64());
    }
    r[0] = Value::I32(0);
    return {};
  });
  add("blob_len", {i64}, i64, [b](Caller&, Args a, Results r) -> Status {
    int64_t out = -1;
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      const std::string* blob = host->active ? host->findBlobLocked(a[0].AsI64()) : nullptr;
      if (blob) out = static_cast<int64_t>(blob->size());
    }
    r[0] = Value::I64(out);
    return {};
  });
  add("blob_read", {i64, i64, i32, i32}, i32, [b](Caller& c, Args a, Results r) -> Status {
    r[0] = Value::I32(-1);
    auto host = currentOf(*b);
    int64_t offset = a[1].AsI64();
    int32_t capacity = a[3].AsI32();
    if (!host || offset < 0 || capacity < 0) return {};
    std::string chunk;
    {
      std::lock_guard lock(host->mu);
      const std::string* blob = host->active ? host->findBlobLocked(a[0].AsI64()) : nullptr;
      if (!blob || static_cast<uint64_t>(offset) > blob->size()) return {};
      size_t n = std::min<size_t>(static_cast<size_t>(capacity), blob->size() - static_cast<size_t>(offset));
      chunk = blob->substr(static_cast<size_t>(offset), n);
    }
    auto range = c.Range(a[2].AsU32(), static_cast<uint32_t>(chunk.size()));
    if (!range) return {};
    std::memcpy(range->data(), chunk.data(), chunk.size());
    r[0] = Value::I32(static_cast<int32_t>(chunk.size()));
    return {};
  });
  add("blob_create", {i32, i32}, i64, [b](Caller&, Args, Results r) -> Status {
    int64_t h = 0;
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      if (host->active) {
        h = host->nextAvailableHandleLocked();
        host->output_blobs[h];
      }
    }
    r[0] = Value::I64(h);
    return {};
  });
  add("blob_write", {i64, i64, i32, i32}, i32, [b](Caller& c, Args a, Results r) -> Status {
    r[0] = Value::I32(-1);
    auto host = currentOf(*b);
    int64_t offset = a[1].AsI64();
    auto range = c.Range(a[2].AsU32(), a[3].AsU32());
    if (!host || !range || offset < 0) return {};
    std::lock_guard lock(host->mu);
    if (!host->active) return {};
    auto it = host->output_blobs.find(a[0].AsI64());
    if (it == host->output_blobs.end() || static_cast<uint64_t>(offset) > it->second.size()) return {};
    std::string& blob = it->second;
    size_t end = static_cast<size_t>(offset) + range->size();
    if (end > blob.size()) blob.resize(end);
    std::memcpy(blob.data() + offset, range->data(), range->size());
    r[0] = Value::I32(0);
    return {};
  });
  add("blob_commit", {i64}, i32, [b](Caller&, Args a, Results r) -> Status {
    int32_t out = -1;
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      if (host->active && host->output_blobs.count(a[0].AsI64())) out = 0;
    }
    r[0] = Value::I32(out);
    return {};
  });
  add("blob_drop", {i64}, i32, [b](Caller&, Args a, Results r) -> Status {
    if (auto host = currentOf(*b)) {
      std::lock_guard lock(host->mu);
      host->output_blobs.erase(a[0].AsI64());
    }
    r[0] = Value::I32(0);
    return {};
  });
  return m;
}

std::unexpected<Error> invokeFailure(std::string detail) { return FailIssue(std::string(kInvokeWasmInvalid), std::move(detail)); }

struct Placed {
  uint32_t addr = 0;
  uint32_t len = 0;
};

// Copies text into memory the guest allocated for it.
Result<Placed> writeText(wasm::Instance& inst, std::string_view text, const wasm::StopFn& stop) {
  if (!inst.Func("zar_alloc")) return Fail("missing zar_alloc export");
  if (text.empty()) return Placed{};
  if (text.size() > UINT32_MAX) return Fail("guest memory write failed");
  std::array<Value, 1> args = {Value::I32(static_cast<int32_t>(text.size()))};
  auto res = inst.Call("zar_alloc", args, stop);
  if (!res) return Fail(res.error());
  if (res->empty()) return Fail("zar_alloc returned no value");
  uint32_t addr = (*res)[0].AsU32();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!inst.Write(addr, bytes)) return Fail("guest memory write failed");
  return Placed{addr, static_cast<uint32_t>(text.size())};
}

// Clears the guest host when the invocation ends, however it ends.
struct EndInvocation {
  GuestHost& host;
  ~EndInvocation() {
    std::lock_guard lock(host.mu);
    host.active = false;
    host.input_blobs.clear();
    host.output_blobs.clear();
    host.host_responses.clear();
  }
};

// One run of the invocation on a fresh instance; host is the run's guest host.
Result<GuestOutcome> invokeOnce(const base::Context& ctx, const std::shared_ptr<wasm::Runtime>& runtime,
                                const wasm::CompiledModule& module, std::string_view operation,
                                std::string_view input, const Blobs& input_blobs, const HostCallFn& handler,
                                const std::shared_ptr<GuestHost>& host) {
  host->input_blobs = input_blobs;
  host->handler = handler;

  auto binding = bindingFor(runtime);
  {
    std::lock_guard lock(binding->mu);
    binding->current = host;
    if (!binding->instantiated) {
      if (auto st = runtime->RegisterHostModule(hostModule(binding)); !st) return invokeFailure(st.error().Message());
      binding->instantiated = true;
    }
  }

  wasm::StopFn stop = wasm::StopOnDone(ctx);
  if (host->provisional) {
    stop = [done = stop, host, &module]() -> std::optional<Error> {
      if (auto why = done()) return why;
      if (module.EngineName() != "compiler") return std::nullopt;
      std::lock_guard lock(host->mu);
      if (!host->provisional) return std::nullopt;
      host->again = true;
      return Error(std::string("native code is ready"));
    };
  }
  wasm::InstanceConfig cfg;
  cfg.Name = "guest";
  cfg.StartFunctions = {"_start"};
  auto inst = runtime->Instantiate(module, std::move(cfg), stop);
  if (!inst) return invokeFailure(inst.error().Message());
  wasm::Instance& guest = **inst;
  if (guest.EngineName() != "interpreter") {
    // The native code came before the instance: nothing to give way to.
    std::lock_guard lock(host->mu);
    host->provisional = false;
  }

  if (guest.Func("_initialize")) {
    auto r = guest.Call("_initialize", {}, stop);
    if (!r) return invokeFailure(Errorf("guest initialization failed: %w", r.error()).Message());
    if (!r->empty()) return invokeFailure("guest _initialize returned unexpected values");
  }

  auto version = GuestABIVersion(ctx, guest);
  if (!version) return invokeFailure(version.error().Message());
  ZAR_CHECK(ValidateGuestABIVersion(*version));

  Placed op;
  if (!operation.empty()) op = ZAR_TRY(writeText(guest, operation, stop));
  Placed in = ZAR_TRY(writeText(guest, input, stop));

  if (!guest.Func("zar_invoke")) return invokeFailure("missing zar_invoke export");

  EndInvocation end{*host};
  {
    std::lock_guard lock(host->mu);
    host->active = true;
    host->output.reset();
    host->problem.reset();
  }
  std::array<Value, 4> args = {Value::I32(static_cast<int32_t>(op.addr)), Value::I32(static_cast<int32_t>(op.len)),
                               Value::I32(static_cast<int32_t>(in.addr)), Value::I32(static_cast<int32_t>(in.len))};
  auto res = guest.Call("zar_invoke", args, stop);
  if (!res) return invokeFailure(res.error().Message());
  if (res->size() != 1) return invokeFailure("zar_invoke returned unexpected arity");

  GuestOutcome out;
  std::lock_guard lock(host->mu);
  out.Returned = (*res)[0].AsI32();
  out.Output = std::move(host->output);
  out.Problem = std::move(host->problem);
  out.OutputBlobs = host->output_blobs;
  host->active = false;
  return out;
}

}  // namespace

// A tiered guest whose native code is still under way runs on the interpreter without
// waiting for it, but provisionally: such a run makes no host call and stops once the
// native code is there. Until then nothing it did is seen outside the invocation (the
// guest has no clock, randomness or files, only its input and host answers), so it is
// begun afresh on native code, which gives exactly the compiler's result. A provisional
// run that fails is begun afresh too, since the engines word some traps differently and
// their stacks differ in depth; one that succeeds gives what the compiler would have
// given, sooner than the compiler could have started.
Result<GuestOutcome> InvokeCompiledGuest(const base::Context& ctx, const std::shared_ptr<wasm::Runtime>& runtime,
                                         const wasm::CompiledModule& module, std::string_view operation,
                                         std::string_view input, const Blobs& input_blobs,
                                         const HostCallFn& handler) {
  auto host = std::make_shared<GuestHost>();
  host->provisional = module.NativePending();
  auto outcome = invokeOnce(ctx, runtime, module, operation, input, input_blobs, handler, host);
  {
    std::lock_guard lock(host->mu);
    if (!host->again && (outcome || !host->provisional)) return outcome;
  }
  if (ctx.Done()) return outcome;
  // When the native code fails after all, the interpreter runs the invocation with its
  // host calls.
  (void)module.AwaitNative();
  return invokeOnce(ctx, runtime, module, operation, input, input_blobs, handler, std::make_shared<GuestHost>());
}

Result<std::string> AttachHostBlobPayloads(std::string_view answer, const Blobs& blobs) {
  if (blobs.empty()) return std::string(answer);
  auto doc = json::Parse(answer);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail("host answer is not a JSON object");
  doc->Set(std::string(kBlobPayloadsMember), *encodeWorkerBlobPayloads(blobs));
  return MarshalHostEnvelope(*doc);
}

Result<std::string> MarshalHostEnvelope(const json::Value& envelope) {
  json::Writer w;
  w.WriteValue(envelope);
  return std::move(w).Finish();
}

}  // namespace zar::plugincontract::guest
