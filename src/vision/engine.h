// The vision engine of one project: it runs model sessions (a WebAssembly guest from
// ZAR_VISION_MODULE, or else the native ONNX runner) and exchanges one framed request
// and reply with them at a time (framing.h). A session stays up while requests name
// the same model folder. The engine also holds the vision helper module's state
// (helper.h). Engines are handed out per project root by For and closed by Release.
// Safe to share between threads: mu_ serialises every exchange of a project.
// Lock order: the registry lock is a leaf (Release closes outside it); mu_, then the
// helper's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vision/framing.h"
#include "vision/helper.h"
#include "vision/session.h"
#include "wasm/streams.h"

namespace zar::vision {

inline const Sentinel ErrNoGuestModule{"vision: no guest module"};
inline const Sentinel ErrGuestFailed{"vision: guest failed"};
// Every call after Close: work that outlives the project's close gets this, not released state.
inline const Sentinel ErrEngineClosed{"vision: engine is closed"};

// The deadline of a call whose context has none.
inline constexpr std::chrono::seconds kInferTimeout{180};

class Engine {
 public:
  // cache_dir: the compilation cache folder; module: the guest to run (empty: the
  // native runner, from native_module or else from beside the executable).
  Engine(std::string cache_dir, std::string module, std::string native_module = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One single-tensor exchange with the model file t.Name ("model.onnx" when empty)
  // inside the model folder dir; the reply's values.
  Result<std::vector<float>> Infer(const base::Context& ctx, const std::string& dir, Tensor t);
  // One exchange with 1 to 8 named inputs; output empty leaves the choice to the runner.
  Result<std::vector<float>> InferNamed(const base::Context& ctx, const std::string& dir, std::string_view model,
                                        std::string_view output, std::span<const Tensor> inputs);
  // At most three labels of the file at file_path, best first, from the helper module;
  // path is the project path sent in the request.
  Result<std::vector<HelperLabel>> HelperLabels(const base::Context& ctx, const std::string& path,
                                                const std::string& file_path);
  // Stops the session and releases everything; later calls answer ErrEngineClosed.
  Status Close();

  // Test seams: the running session's name ("vision-N", empty without one), the
  // sessions started so far, and the deadlines of calls without one and of helper runs.
  std::string SessionName();
  uint64_t Runs() const { return runs_.load(); }
  // The exchanges with sessions asked for so far (Infer and InferNamed).
  uint64_t Exchanges() const { return exchanges_.load(); }
  uint64_t HelperRuns() const { return helper_.runs.load(); }
  void SetCallTimeout(std::chrono::nanoseconds d) { timeout_ = d; }
  void SetHelperTimeout(std::chrono::nanoseconds d) { helper_.timeout = d; }

  struct session;
  // Writes one whole request onto a session's input.
  using Writer = std::function<Status(wasm::OutputStream&, const wasm::StopFn&)>;

 private:
  Status start(const base::Context& ctx);
  Result<std::vector<float>> roundTrip(const base::Context& ctx, const std::string& dir, const Writer& write);
  Status ensureSessionLocked(const wasm::StopFn& stop, const std::string& dir);
  // Ends the session: its input closes, and it is interrupted if it has not ended by
  // the time stop fires or the engine closes.
  void stopSessionLocked(const wasm::StopFn& stop);
  // The session's end result, once it has ended; it is interrupted when stop fires or
  // the engine closes first.
  Status waitEndLocked(const wasm::StopFn& stop);
  // Ends a session whose exchange was stopped by why, and says so.
  Error failStoppedLocked(const Error& why);
  Result<std::vector<float>> exchangeLocked(const wasm::StopFn& stop, const Writer& write, bool may_retry,
                                            bool* retry);
  // The helper's runtime and compiled module, set up on first use.
  Result<std::pair<std::shared_ptr<wasm::Runtime>, std::shared_ptr<const wasm::CompiledModule>>> helperRuntime();
  void setUpHelper();
  Status closeHelper();
  // The call's own stop signal: the context ends, or the engine closes.
  wasm::StopFn callStop(const base::Context& ctx) const;

  const std::string cacheDir_;
  const std::string module_;
  const std::string nativeModule_;
  std::once_flag once_;
  std::shared_ptr<Runner> runner_;  // set by a successful start; cleared by Close
  std::string cache_;               // the compilation cache folder, when it could be made
  std::optional<Error> err_;        // the outcome of start, for every later call
  std::mutex mu_;                   // held for a whole exchange and by Close
  std::atomic<uint64_t> runs_{0};  // changed under mu_, read without it by the test seam
  std::atomic<uint64_t> exchanges_{0};  // likewise
  std::unique_ptr<session> sess_;
  helperEngine helper_;
  // Raised by Close before it takes mu_, so that exchanges and guests in progress end.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  bool closed_ = false;  // under mu_
  std::atomic<std::chrono::nanoseconds> timeout_{kInferTimeout};
};

struct Engine::session {
  std::string name;
  std::string dir;
  std::shared_ptr<wasm::Pipe> stdin;    // the session's standard input (we write)
  std::shared_ptr<wasm::Pipe> stdout;   // its standard output (we read)
  std::shared_ptr<wasm::Buffer> stderr;  // everything it wrote to standard error
  std::future<Status> done;              // its end result, posted once
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::jthread task;
};

// The project's engine, made on first use from the root string exactly as given;
// nothing is started yet.
std::shared_ptr<Engine> For(const std::string& root);
// Forgets the root's engine and closes it; no engine is no error.
Status Release(const std::string& root);
// The guest module: ZAR_VISION_MODULE's file when it is set, readable and not empty,
// else none (the native runner).
std::string moduleBytes();
// Makes the compilation cache folder (mode 0755); "" for no folder.
Result<std::string> openWasmCache(const std::string& dir);

}  // namespace zar::vision
