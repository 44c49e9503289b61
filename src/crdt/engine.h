// One CRDT engine per project root: it starts the module once, keeps one running
// session of it and exchanges request and response frames with it, one request in
// flight at a time. Without a usable ZAR_CRDT_MODULE file the session is the built-in
// module, answering in process.
// Lock order: the registry lock, then an engine's start guard, then its mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crdt/frame.h"
#include "crdt/native.h"
#include "wasm/streams.h"

namespace zar::wasm {
class Runtime;
class CompiledModule;
}  // namespace zar::wasm

namespace zar::crdt {

inline const Sentinel ErrNoGuestModule{"crdt: no guest module"};
inline const Sentinel ErrGuestFailed{"crdt: guest failed"};
inline const Sentinel ErrUnknownDocument{"crdt: unknown document"};
inline const Sentinel ErrJsonNotValid{"crdt: json is not valid"};
inline const Sentinel ErrEmptyExport{"crdt: empty export"};

// A call whose context has no deadline gets this one.
inline constexpr std::chrono::nanoseconds kCallTimeout{30000000000};

class Engine {
 public:
  // module empty: the built-in module.
  Engine(std::string cache_dir, std::string module);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Create(const base::Context& ctx, std::string_view id, std::string_view actor);
  Status Load(const base::Context& ctx, std::string_view id, std::string_view actor, std::string_view saved);
  Status ImportJSON(const base::Context& ctx, std::string_view id, std::string_view json,
                    const std::vector<std::string>& text_keys);
  Status Put(const base::Context& ctx, std::string_view id, std::string_view key, std::string_view value);
  Status SpliceText(const base::Context& ctx, std::string_view id, std::string_view key, int64_t index,
                    int64_t del, std::string_view insert);
  Status Clone(const base::Context& ctx, std::string_view id, std::string_view dest, std::string_view actor);
  Status Merge(const base::Context& ctx, std::string_view id, std::string_view other);
  Result<std::string> Save(const base::Context& ctx, std::string_view id);
  Result<std::string> ExportJSON(const base::Context& ctx, std::string_view id);
  Result<std::string> GenerateSync(const base::Context& ctx, std::string_view id, std::string_view peer);
  Status ReceiveSync(const base::Context& ctx, std::string_view id, std::string_view peer,
                     std::string_view message);
  Status Drop(const base::Context& ctx, std::string_view id);
  Status Close();

  // One request and its answer.
  Result<response> call(const base::Context& ctx, const request& req);

  // Whether a start succeeded; read without mu_.
  bool Started() const { return started_.load(); }
  // The name of the running session ("crdt-1", "crdt-2" ...), empty without one.
  std::string SessionName();
  // The deadline of calls whose context has none (kCallTimeout unless changed).
  void SetCallTimeout(std::chrono::nanoseconds d) { timeout_ = d; }

  struct session;

 private:
  Status start(const base::Context& ctx);
  Status startRuntime();
  Status ensureSessionLocked(const base::Context& ctx);
  Status startGuestLocked(session& s);
  void stopSessionLocked();

  std::string cacheDir_;
  std::string module_;
  std::once_flag once_;
  std::shared_ptr<wasm::Runtime> rt_;
  std::shared_ptr<const wasm::CompiledModule> compiled_;
  std::optional<Error> err_;
  std::mutex mu_;
  uint64_t runs_ = 0;
  std::unique_ptr<session> sess_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::chrono::nanoseconds timeout_ = kCallTimeout;
};

// The one-slot queue a session's task puts its outcome into, once.
struct SessionOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;
  void Put(Status s);
  // The outcome without waiting, if there is one.
  std::optional<Status> TryTake();
  Status Wait();
};

struct Engine::session {
  std::string name;
  std::unique_ptr<NativeModule> native;  // the built-in module, answering in process
  std::shared_ptr<wasm::Pipe> stdin;     // the guest's standard input (we write)
  std::shared_ptr<wasm::Pipe> stdout;    // the guest's standard output (we read)
  std::shared_ptr<wasm::Buffer> stderr;
  std::shared_ptr<SessionOutcome> done;
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::jthread task;
};

// The project's engine, made on first use; nothing is started yet.
std::shared_ptr<Engine> For(const std::string& root);
// Removes the root's engine and closes it; no engine is no error.
Status Release(const std::string& root);
// Asks a started engine to forget a document; reports nothing.
void DropLoaded(const std::string& root, std::string_view id);
// The compilation cache folder of a project.
std::string CacheDir(std::string_view root);

// ZAR_CRDT_MODULE's bytes, or nothing (the built-in module).
std::string moduleBytes();

}  // namespace zar::crdt
