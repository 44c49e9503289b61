// The sessions of a module file: each one is an instance of the compiled guest that
// runs _start until its standard input ends.
#include <utility>

#include "base/fsutil.h"
#include "vision/session.h"
#include "wasm/runtime.h"

namespace zar::vision {

namespace {

// 8192 pages of 64 KiB: 512 MiB per guest.
constexpr uint32_t kGuestMemoryPages = 8192;

class GuestRunner : public Runner {
 public:
  GuestRunner(std::shared_ptr<wasm::Runtime> rt, std::shared_ptr<const wasm::CompiledModule> compiled)
      : rt_(std::move(rt)), compiled_(std::move(compiled)) {}

  Status Run(SessionIO io) override {
    // The guest only reads its model, so the folder is lent to it read-only.
    std::shared_ptr<wasm::FileSystem> models = ZAR_TRY(wasm::OpenHostDir(io.Dir, wasm::HostAccess::ReadOnly));
    wasm::InstanceConfig cfg;
    cfg.Name = io.Name;
    cfg.StartFunctions = {"_start"};
    cfg.Args = {"vision"};
    cfg.Stdin = io.In;
    cfg.Stdout = io.Out;
    cfg.Stderr = io.Err;
    cfg.Mounts = {wasm::Mount{"/models", std::move(models)}};
    Result<std::unique_ptr<wasm::Instance>> inst = rt_->Instantiate(*compiled_, std::move(cfg), io.Stop);
    if (!inst) return Fail(inst.error());
    return {};
  }

  Status Close() override {
    compiled_.reset();
    return rt_->Close();
  }

 private:
  std::shared_ptr<wasm::Runtime> rt_;
  std::shared_ptr<const wasm::CompiledModule> compiled_;
};

}  // namespace

Result<std::shared_ptr<Runner>> NewGuestRunner(std::string_view module, const std::string& cache_dir) {
  wasm::RuntimeConfig cfg;
  cfg.MemoryLimitPages = kGuestMemoryPages;
  cfg.CacheDir = cache_dir;
  std::shared_ptr<wasm::Runtime> rt = ZAR_TRY(wasm::Runtime::New(cfg));
  if (Status st = rt->AddWasi(); !st) {
    (void)rt->Close();
    return Fail(st.error());
  }
  auto compiled = rt->Compile(std::span(reinterpret_cast<const uint8_t*>(module.data()), module.size()));
  if (!compiled) {
    (void)rt->Close();
    return Fail(compiled.error());
  }
  return std::shared_ptr<Runner>(std::make_shared<GuestRunner>(std::move(rt), std::move(*compiled)));
}

}  // namespace zar::vision
