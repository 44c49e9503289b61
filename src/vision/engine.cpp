#include "vision/engine.h"

#include <cstdlib>
#include <utility>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/registry.h"
#include "vision/native.h"
#include "wasm/runtime.h"

namespace zar::vision {

namespace {

// The largest module file read from ZAR_VISION_MODULE.
constexpr size_t kMaxModuleBytes = size_t{256} << 20;
// How often a wait for a session's end looks at the engine's close signal.
constexpr auto kEndPoll = std::chrono::milliseconds(5);

// Never destroyed: engines may still be released while the process exits.
base::RootRegistry<Engine>& registry() {
  static auto* r = new base::RootRegistry<Engine>();
  return *r;
}

Error stopReason(const base::Context& ctx) {
  Status st = ctx.Err();
  if (st) return Error(std::string("context done"));
  return st.error();
}

}  // namespace

std::string moduleBytes() {
  const char* path = std::getenv("ZAR_VISION_MODULE");
  if (path == nullptr || *path == '\0') return {};
  Result<std::string> bytes = base::ReadFileLimited(path, kMaxModuleBytes);
  if (!bytes || bytes->empty()) return {};
  return std::move(*bytes);
}

Result<std::string> openWasmCache(const std::string& dir) {
  if (dir.empty()) return std::string();
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  return dir;
}

std::shared_ptr<Engine> For(const std::string& root) {
  return registry().For(root, [&] {
    return std::make_shared<Engine>(base::Join(root, ".zevarizov", "cache", "wasm"), moduleBytes());
  });
}

Status Release(const std::string& root) {
  std::shared_ptr<Engine> e = registry().Take(root);
  if (!e) return {};
  return e->Close();
}

Engine::Engine(std::string cache_dir, std::string module, std::string native_module)
    : cacheDir_(std::move(cache_dir)), module_(std::move(module)), nativeModule_(std::move(native_module)) {}

Engine::~Engine() { (void)Close(); }

Status Engine::start(const base::Context&) {
  std::call_once(once_, [&] {
    std::shared_ptr<Runner> runner;
    std::optional<Error> err;
    std::string cache;
    if (module_.empty()) {
      // The native runner's module is opened here, on the first inference.
      Result<std::shared_ptr<Runner>> r = NativeRunner(nativeModule_);
      if (r) {
        runner = std::move(*r);
      } else {
        err = r.error();
      }
    } else {
      // Without a cache folder the guest is only compiled again by the next process.
      if (Result<std::string> c = openWasmCache(cacheDir_); c) cache = *c;
      Result<std::shared_ptr<Runner>> r = NewGuestRunner(module_, cache);
      if (r) {
        runner = std::move(*r);
      } else {
        err = r.error();
      }
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      // Closed while starting: nothing is kept for a later call to use.
      if (runner) (void)runner->Close();
      err = Error(ErrEngineClosed);
      runner.reset();
    }
    runner_ = std::move(runner);
    cache_ = std::move(cache);
    err_ = std::move(err);
  });
  // Written once inside the guard, which orders it before every caller's read.
  if (err_) return Fail(*err_);
  return {};
}

wasm::StopFn Engine::callStop(const base::Context& ctx) const {
  return [ctx, closing = closing_]() -> std::optional<Error> {
    if (closing->load()) return Error(ErrEngineClosed);
    if (ctx.Done()) return stopReason(ctx);
    return std::nullopt;
  };
}

std::string Engine::SessionName() {
  std::lock_guard lk(mu_);
  return sess_ ? sess_->name : std::string();
}

Status Engine::ensureSessionLocked(const wasm::StopFn& stop, const std::string& dir) {
  if (sess_ && sess_->dir == dir) {
    if (sess_->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    Status out = sess_->done.get();
    sess_.reset();  // joins the ended task
    if (!out) return Fail(out.error());
  } else {
    stopSessionLocked(stop);
  }
  if (!runner_) return Fail(ErrEngineClosed);
  auto s = std::make_unique<session>();
  s->stdin = std::make_shared<wasm::Pipe>();
  s->stdout = std::make_shared<wasm::Pipe>();
  s->stderr = std::make_shared<wasm::Buffer>();
  s->dir = dir;
  s->interrupt = std::make_shared<std::atomic<bool>>(false);
  s->name = Sprintf("vision-%d", ++runs_);
  SessionIO io{s->name, dir, s->stdin, s->stdout, s->stderr,
               [interrupt = s->interrupt, closing = closing_]() -> std::optional<Error> {
                 if (closing->load()) return Error(ErrEngineClosed);
                 if (interrupt->load()) return Error(std::string("vision: session stopped"));
                 return std::nullopt;
               }};
  std::promise<Status> done;
  s->done = done.get_future();
  // The session runs apart from the call that starts it, which may return long before
  // it ends; only the engine stops it.
  s->task = std::jthread([runner = runner_, io = std::move(io), done = std::move(done)]() mutable {
    auto in = std::static_pointer_cast<wasm::Pipe>(io.In);
    auto out = std::static_pointer_cast<wasm::Pipe>(io.Out);
    auto err = std::static_pointer_cast<wasm::Buffer>(io.Err);
    Status ran = runner->Run(io);
    Status outcome;
    if (!ran && wasm::ExitCodeOf(ran.error()) != std::optional<uint32_t>(0)) {
      outcome = Fail(Errorf("%w: %v: %s", ErrGuestFailed, ran.error(), err->Text()));
    }
    // The host's next read sees the end of the replies, its next write fails.
    out->CloseWrite();
    in->CloseRead();
    done.set_value(std::move(outcome));
  });
  sess_ = std::move(s);
  return {};
}

Status Engine::waitEndLocked(const wasm::StopFn& stop) {
  while (sess_->done.wait_for(kEndPoll) != std::future_status::ready) {
    if (closing_->load() || (stop && stop())) sess_->interrupt->store(true);
  }
  return sess_->done.get();
}

void Engine::stopSessionLocked(const wasm::StopFn& stop) {
  if (!sess_) return;
  sess_->stdin->CloseWrite();
  // A session blocked on a reply nobody will read is let go as well.
  sess_->stdout->CloseRead();
  // A conforming session ends once its input ends; one that does not is interrupted.
  (void)waitEndLocked(stop);
  sess_.reset();
}

Error Engine::failStoppedLocked(const Error& why) {
  sess_->interrupt->store(true);
  (void)waitEndLocked({});
  Error e = Errorf("%w: %w: %s", ErrGuestFailed, why, sess_->stderr->Text());
  sess_.reset();
  return e;
}

// One request and its reply on the running session. When the session turns out to
// have ended cleanly before it took the request and may_retry holds, *retry is set:
// the request then goes to a new session.
Result<std::vector<float>> Engine::exchangeLocked(const wasm::StopFn& stop, const Writer& write, bool may_retry,
                                                  bool* retry) {
  *retry = false;
  Status written = write(*sess_->stdin, stop);
  Result<std::vector<float>> reply = written ? readResponse(*sess_->stdout, stop) : Fail(written.error());
  if (reply) return reply;
  if (std::optional<Error> why = stop()) return Fail(failStoppedLocked(*why));
  const Error& failed = reply.error();
  // The session ended between two requests: its input and output are closed once it
  // has, and its own end result tells why.
  if (failed.Is(wasm::ErrClosedPipe) || (written && failed.Is(ErrEof))) {
    Status out = waitEndLocked(stop);
    std::string said = sess_->stderr->Text();
    sess_.reset();
    if (!out) return Fail(out.error());
    if (may_retry) {
      *retry = true;
      return Fail(failed);
    }
    // A fresh session that ended cleanly without answering.
    if (!written) return Fail(failed);
    return Fail(Errorf("%w: %v: %s", ErrGuestFailed, failed, said));
  }
  if (!written) {
    stopSessionLocked(stop);
    return Fail(failed);
  }
  Error e = Errorf("%w: %v: %s", ErrGuestFailed, failed, sess_->stderr->Text());
  stopSessionLocked(stop);
  return Fail(e);
}

Result<std::vector<float>> Engine::roundTrip(const base::Context& ctx, const std::string& dir, const Writer& write) {
  std::string abs = ZAR_TRY(base::Abs(dir));
  std::lock_guard lk(mu_);
  if (closed_ || closing_->load()) return Fail(ErrEngineClosed);
  ++exchanges_;
  wasm::StopFn stop = callStop(ctx);
  ZAR_CHECK(ensureSessionLocked(stop, abs));
  bool retry = false;
  Result<std::vector<float>> reply = exchangeLocked(stop, write, true, &retry);
  if (!retry) return reply;
  ZAR_CHECK(ensureSessionLocked(stop, abs));
  return exchangeLocked(stop, write, false, &retry);
}

namespace {

// The caller's context, or one that ends after d when the caller's has no deadline.
struct callContext {
  std::optional<base::CancelableContext> derived;
  const base::Context* ctx;
  callContext(const base::Context& in, std::chrono::nanoseconds d) : ctx(&in) {
    if (in.Deadline()) return;
    derived = base::WithTimeout(in, std::chrono::duration_cast<base::Context::Clock::duration>(d));
    ctx = &derived->ctx;
  }
  ~callContext() {
    if (derived) derived->cancel();
  }
};

}  // namespace

Result<std::vector<float>> Engine::Infer(const base::Context& ctx_in, const std::string& dir, Tensor t) {
  if (closing_->load()) return Fail(ErrEngineClosed);
  callContext c(ctx_in, timeout_.load());
  ZAR_CHECK(start(*c.ctx));
  if (t.Name.empty()) t.Name = "model.onnx";
  return roundTrip(*c.ctx, dir, [&t](wasm::OutputStream& w, const wasm::StopFn& stop) {
    return writeRequest(w, t, stop);
  });
}

Result<std::vector<float>> Engine::InferNamed(const base::Context& ctx_in, const std::string& dir,
                                              std::string_view model, std::string_view output,
                                              std::span<const Tensor> inputs) {
  if (closing_->load()) return Fail(ErrEngineClosed);
  callContext c(ctx_in, timeout_.load());
  ZAR_CHECK(start(*c.ctx));
  return roundTrip(*c.ctx, dir, [&](wasm::OutputStream& w, const wasm::StopFn& stop) {
    return writeRequestNamed(w, model, output, inputs, stop);
  });
}

Status Engine::Close() {
  closing_->store(true);
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  stopSessionLocked({});
  std::optional<Error> err;
  if (Status st = closeHelper(); !st) err = st.error();
  if (runner_) {
    if (Status st = runner_->Close(); !st) err = st.error();
    runner_.reset();
  }
  // The runtime keeps nothing in its cache folder, so letting it go cannot fail; a
  // failure here would count only when none came before.
  cache_.clear();
  if (err) return Fail(*err);
  return {};
}

}  // namespace zar::vision
