// The WebAssembly engine: one compiled FFmpeg module per Runtime, one fresh instance
// per job with the job's file system at "/", captured output and a fake clock.
#include <map>

#include "clipvm/backend.h"
#include "clipvm/vfs/fs.h"
#include "errnote/errnote.h"
#include "wasm/runtime.h"
#include "wasm/streams.h"

namespace zar::clipvm {
namespace {

// Jump buffers recorded by "env".__wasm_setjmp during one invocation.
struct snapshotStore {
  std::map<uint32_t, bool> recorded;
};

// The store of the invocation running on this thread. An instance runs to its end on
// the thread that instantiated it, and host functions get no context of their own,
// so the invocation's store travels with the thread rather than with a context value.
thread_local snapshotStore* currentStore = nullptr;

Error wasmContextError(const base::Context& ctx) {
  Status st = ctx.Err();
  return st ? Error(base::ErrCanceled) : st.error();
}

wasm::HostModule envModule() {
  using wasm::ValType;
  wasm::HostModule env;
  env.Name = "env";
  env.Functions.push_back(wasm::HostFunction{
      "__wasm_setjmp", wasm::FuncType{{ValType::I32, ValType::I32, ValType::I32}, {}},
      [](wasm::Caller&, std::span<const wasm::Value> args, std::span<wasm::Value>) -> Status {
        // The runtime layer cannot snapshot an instance's execution state, so a
        // setjmp only remembers its buffer; a longjmp to it then stops the guest
        // with an error instead of resuming it at a wrong place.
        if (currentStore) currentStore->recorded[args[0].AsU32()] = true;
        return {};
      }});
  env.Functions.push_back(wasm::HostFunction{
      "__wasm_longjmp", wasm::FuncType{{ValType::I32, ValType::I32}, {}},
      [](wasm::Caller&, std::span<const wasm::Value> args, std::span<wasm::Value>) -> Status {
        if (!currentStore || !currentStore->recorded.count(args[0].AsU32())) return {};
        return Fail(Error(std::string("clipvm: longjmp needs an execution snapshot, which this runtime cannot restore")));
      }});
  return env;
}

class wasmBackend final : public Backend {
 public:
  wasmBackend(std::shared_ptr<wasm::Runtime> rt, std::shared_ptr<const wasm::CompiledModule> module)
      : rt_(std::move(rt)), module_(std::move(module)) {}

  Status Close(const base::Context&) override { return rt_->Close(); }

  zar::Result<Result> Invoke(const base::Context& ctx, const Tree& tree,
                             const std::vector<std::string>& args) override {
    auto out = std::make_shared<wasm::Buffer>();
    auto err = std::make_shared<wasm::Buffer>();
    wasm::InstanceConfig ic;
    ic.StartFunctions = {"_start"};
    ic.Args.push_back("ffmpeg");
    ic.Args.insert(ic.Args.end(), args.begin(), args.end());
    ic.Stdout = out;
    ic.Stderr = err;
    ic.Mounts.push_back(wasm::Mount{"/", std::make_shared<vfs::FS>(tree)});
    ic.Clock = wasm::ClockMode::Fake;

    snapshotStore store;
    snapshotStore* outer = currentStore;
    currentStore = &store;
    auto inst = rt_->Instantiate(*module_, std::move(ic), wasm::StopOnDone(ctx));
    currentStore = outer;

    if (inst) return Result{0, out->Text(), err->Text()};
    if (ctx.Done()) return Fail(errnote::Wrap(wasmContextError(ctx), "clipvm: invocation aborted"));
    if (auto code = wasm::ExitCodeOf(inst.error())) return Result{static_cast<int>(*code), out->Text(), err->Text()};
    return Fail(errnote::Wrap(inst.error(), "clipvm: invocation failed"));
  }

 private:
  std::shared_ptr<wasm::Runtime> rt_;
  std::shared_ptr<const wasm::CompiledModule> module_;
};

}  // namespace

zar::Result<std::unique_ptr<Backend>> newWASMBackend(const base::Context&, const config& cfg) {
  wasm::RuntimeConfig rc;
  if (uint32_t pages = wasm::PagesForBytes(cfg.memoryLimitBytes); pages > 0) rc.MemoryLimitPages = pages;
  rc.TailCalls = true;
  rc.ExtendedConst = true;
  rc.Exceptions = true;
  rc.CacheDir = cfg.cache;
  auto rt = wasm::Runtime::New(rc);
  if (!rt) return Fail(errnote::Wrap(rt.error(), "clipvm: create runtime"));
  if (Status st = (*rt)->RegisterHostModule(envModule()); !st) {
    (void)(*rt)->Close();
    return Fail(errnote::Wrap(st.error(), "clipvm: instantiate env module"));
  }
  if (Status st = (*rt)->AddWasi(); !st) {
    (void)(*rt)->Close();
    return Fail(errnote::Wrap(st.error(), "clipvm: instantiate wasi"));
  }
  auto module = (*rt)->Compile(cfg.module);
  if (!module) {
    (void)(*rt)->Close();
    return Fail(errnote::Wrap(module.error(), "clipvm: compile module"));
  }
  return std::unique_ptr<Backend>(new wasmBackend(*rt, *module));
}

}  // namespace zar::clipvm
