// The guest session: a ZAR_CRDT_MODULE module run under the WebAssembly runtime, its
// standard input and output carrying the frames.
#include <utility>

#include "base/fsutil.h"
#include "crdt/engine.h"
#include "wasm/runtime.h"

namespace zar::crdt {

namespace {

// The runtime compiles nothing to keep, so the folder is only made and named.
void openWasmCache(const std::string& dir, wasm::RuntimeConfig& cfg) {
  if (dir.empty()) return;
  if (!base::MkdirAll(dir, 0755)) return;  // running without a cache only costs compilation time
  cfg.CacheDir = dir;
}

}  // namespace

Status Engine::startRuntime() {
  wasm::RuntimeConfig cfg;
  cfg.MemoryLimitPages = 2048;  // 128 MiB per instance
  openWasmCache(cacheDir_, cfg);
  auto rt = wasm::Runtime::New(cfg);
  if (!rt) return Fail(rt.error());
  if (auto s = (*rt)->AddWasi(); !s) {
    (void)(*rt)->Close();
    return Fail(s.error());
  }
  auto compiled = (*rt)->Compile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(module_.data()), module_.size()));
  if (!compiled) {
    (void)(*rt)->Close();
    return Fail(compiled.error());
  }
  rt_ = std::move(*rt);
  compiled_ = std::move(*compiled);
  return {};
}

Status Engine::startGuestLocked(session& s) {
  if (!rt_ || !compiled_) return Fail(ErrNoGuestModule);
  s.stdin = std::make_shared<wasm::Pipe>();
  s.stdout = std::make_shared<wasm::Pipe>();
  s.stderr = std::make_shared<wasm::Buffer>();
  s.done = std::make_shared<SessionOutcome>();
  s.interrupt = std::make_shared<std::atomic<bool>>(false);
  wasm::InstanceConfig cfg;
  cfg.Name = s.name;
  cfg.StartFunctions = {"_start"};
  cfg.Args = {"crdt"};
  cfg.Stdin = s.stdin;
  cfg.Stdout = s.stdout;
  cfg.Stderr = s.stderr;
  s.task = std::jthread([rt = rt_, compiled = compiled_, cfg = std::move(cfg), in = s.stdin, out = s.stdout,
                         err = s.stderr, done = s.done, interrupt = s.interrupt]() mutable {
    wasm::StopFn stop = [interrupt]() -> std::optional<Error> {
      if (interrupt->load()) return Error("crdt: session stopped");
      return std::nullopt;
    };
    auto inst = rt->Instantiate(*compiled, std::move(cfg), stop);
    Status outcome;
    if (!inst) {
      auto code = wasm::ExitCodeOf(inst.error());
      if (!code || *code != 0) {
        outcome = Fail(Errorf("%w: %v: %s", ErrGuestFailed, inst.error(), err ? err->Text() : "<nil>"));
      }
    } else {
      inst->reset();
    }
    out->CloseWrite();
    in->CloseRead();
    done->Put(std::move(outcome));
  });
  return {};
}

}  // namespace zar::crdt
