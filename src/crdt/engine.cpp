#include "crdt/engine.h"

#include <cstdlib>
#include <utility>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "base/registry.h"
#include "wasm/runtime.h"

namespace zar::crdt {

namespace {

base::RootRegistry<Engine>& registry() {
  static auto* r = new base::RootRegistry<Engine>();
  return *r;
}

std::string stderrText(const std::shared_ptr<wasm::Buffer>& b) { return b ? b->Text() : "<nil>"; }

}  // namespace

void SessionOutcome::Put(Status s) {
  std::lock_guard lk(mu);
  if (!outcome) outcome = std::move(s);
  cv.notify_all();
}

std::optional<Status> SessionOutcome::TryTake() {
  std::lock_guard lk(mu);
  return outcome;
}

Status SessionOutcome::Wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return outcome.has_value(); });
  return *outcome;
}

std::string moduleBytes() {
  const char* path = std::getenv("ZAR_CRDT_MODULE");
  if (path == nullptr || *path == '\0') return {};
  auto bytes = base::ReadFileLimited(path, 256 << 20);
  if (!bytes || bytes->empty()) return {};
  return std::move(*bytes);
}

std::string CacheDir(std::string_view root) { return base::Join(root, ".zevarizov", "cache", "wasm"); }

std::shared_ptr<Engine> For(const std::string& root) {
  return registry().For(root, [&] { return std::make_shared<Engine>(CacheDir(root), moduleBytes()); });
}

Status Release(const std::string& root) {
  std::shared_ptr<Engine> e = registry().Take(root);
  if (!e) return {};
  return e->Close();
}

void DropLoaded(const std::string& root, std::string_view id) {
  std::shared_ptr<Engine> e = registry().Find(root);
  // An engine that never started is not started only to forget a document.
  if (!e || !e->Started()) return;
  request req;
  req.op = "drop";
  req.id = std::string(id);
  (void)e->call(base::Context::Background(), req);
}

Engine::Engine(std::string cache_dir, std::string module) : cacheDir_(std::move(cache_dir)), module_(std::move(module)) {}

Engine::~Engine() { (void)Close(); }

Status Engine::start(const base::Context&) {
  std::call_once(once_, [&] {
    if (closed_.load()) {
      err_ = Error(ErrNoGuestModule);
      return;
    }
    if (module_.empty()) {
      // No module file: the built-in module answers, with no runtime to start.
      started_ = true;
      return;
    }
    if (auto s = startRuntime(); !s) {
      err_ = s.error();
      return;
    }
    started_ = true;
  });
  if (err_) return Fail(*err_);
  return {};
}

std::string Engine::SessionName() {
  std::lock_guard lk(mu_);
  return sess_ ? sess_->name : std::string();
}

Status Engine::ensureSessionLocked(const base::Context&) {
  if (sess_) {
    if (sess_->native) return {};
    std::optional<Status> out = sess_->done->TryTake();
    if (!out) return {};
    if (sess_->task.joinable()) sess_->task.join();
    sess_.reset();
    if (!*out) return Fail(out->error());
  }
  stopSessionLocked();
  auto s = std::make_unique<session>();
  ++runs_;
  s->name = Sprintf("crdt-%d", runs_);
  if (module_.empty()) {
    s->native = std::make_unique<NativeModule>();
  } else {
    ZAR_CHECK(startGuestLocked(*s));
  }
  sess_ = std::move(s);
  return {};
}

void Engine::stopSessionLocked() {
  if (!sess_) return;
  if (!sess_->native) {
    sess_->stdin->CloseWrite();
    // The documents of a stopped session are gone either way; a guest that is not
    // reading is interrupted rather than waited for.
    sess_->interrupt->store(true);
    sess_->stdout->CloseRead();
    (void)sess_->done->Wait();
    if (sess_->task.joinable()) sess_->task.join();
  }
  sess_.reset();
}

Result<response> Engine::call(const base::Context& ctx_in, const request& req) {
  std::optional<base::CancelableContext> derived;
  const base::Context* ctx = &ctx_in;
  if (!ctx_in.Deadline()) {
    derived = base::WithTimeout(ctx_in, std::chrono::duration_cast<base::Context::Clock::duration>(timeout_));
    ctx = &derived->ctx;
  }
  struct Cancel {
    std::optional<base::CancelableContext>& d;
    ~Cancel() {
      if (d) d->cancel();
    }
  } cancel{derived};

  ZAR_CHECK(start(*ctx));
  std::lock_guard lk(mu_);
  if (closed_.load()) return Fail(ErrNoGuestModule);
  ZAR_CHECK(ensureSessionLocked(*ctx));
  Result<response> resp;
  if (sess_->native) {
    StringOutput sink;
    if (auto w = writeRequest(sink, req); !w) {
      stopSessionLocked();
      return Fail(w.error());
    }
    auto answer = sess_->native->Answer(sink.out);
    if (!answer) {
      resp = Fail(answer.error());
    } else {
      wasm::BytesInput in{std::move(*answer)};
      resp = readResponse(in);
    }
  } else {
    wasm::StopFn stop = wasm::StopOnDone(*ctx);
    for (int attempt = 0;; ++attempt) {
      if (auto w = writeRequest(*sess_->stdin, req, stop); !w) {
        // A guest that already ended has closed its input: that is the same as ending
        // before answering, and is told the same way.
        if (!w.error().Is(wasm::ErrClosedPipe)) {
          stopSessionLocked();
          return Fail(w.error());
        }
        resp = Fail(w.error());
      } else {
        resp = readResponse(*sess_->stdout, stop);
      }
      if (resp || attempt > 0 || !(resp.error().Is(ErrEof) || resp.error().Is(wasm::ErrClosedPipe))) break;
      // The guest ended before answering. When that end was a clean exit between
      // calls, the request goes to a new session without a word.
      sess_->stdin->CloseWrite();
      Status out = sess_->done->Wait();
      if (!out) break;
      if (sess_->task.joinable()) sess_->task.join();
      sess_.reset();
      ZAR_CHECK(ensureSessionLocked(*ctx));
    }
  }
  if (!resp) {
    // The read error keeps its identity, so a passed deadline is told apart.
    Error e = Errorf("%w: %w: %s", ErrGuestFailed, resp.error(), stderrText(sess_->stderr));
    stopSessionLocked();
    return Fail(e);
  }
  if (resp->ok) return resp;
  if (resp->error == "unknown document") return Fail(Errorf("%w: %s", ErrUnknownDocument, req.id));
  // The in-process module refusing a request is no guest failing: its own text says why.
  if (sess_->native) return Fail(Errorf("crdt: %s", resp->error));
  return Fail(Errorf("%w: %s", ErrGuestFailed, resp->error));
}

Status Engine::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  stopSessionLocked();
  std::optional<Error> first;
  if (rt_) {
    if (auto s = rt_->Close(); !s) first = s.error();
    rt_.reset();
    compiled_.reset();
  }
  if (first) return Fail(*first);
  return {};
}

namespace {
request req(std::string op, std::string_view id) {
  request r;
  r.op = std::move(op);
  r.id = std::string(id);
  return r;
}
}  // namespace

Status Engine::Create(const base::Context& ctx, std::string_view id, std::string_view actor) {
  request r = req("create", id);
  r.actor = std::string(actor);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::Load(const base::Context& ctx, std::string_view id, std::string_view actor, std::string_view saved) {
  request r = req("load", id);
  r.actor = std::string(actor);
  r.bin = base::Base64Encode(saved);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::ImportJSON(const base::Context& ctx, std::string_view id, std::string_view json,
                          const std::vector<std::string>& text_keys) {
  if (!json::Valid(json)) return Fail(ErrJsonNotValid);
  request r = req("import_json", id);
  r.json = json::Raw(std::string(json));
  r.text = text_keys;
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::Put(const base::Context& ctx, std::string_view id, std::string_view key, std::string_view value) {
  request r = req("put", id);
  r.key = std::string(key);
  r.value = json::Raw(std::string(value));
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::SpliceText(const base::Context& ctx, std::string_view id, std::string_view key, int64_t index,
                          int64_t del, std::string_view insert) {
  request r = req("splice_text", id);
  r.key = std::string(key);
  r.index = index;
  r.del = del;
  r.insert = std::string(insert);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::Clone(const base::Context& ctx, std::string_view id, std::string_view dest, std::string_view actor) {
  request r = req("clone", id);
  r.dest = std::string(dest);
  r.actor = std::string(actor);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::Merge(const base::Context& ctx, std::string_view id, std::string_view other) {
  request r = req("merge", id);
  r.other = std::string(other);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Result<std::string> Engine::Save(const base::Context& ctx, std::string_view id) {
  response resp = ZAR_TRY(call(ctx, req("save", id)));
  if (resp.bin.empty()) return std::string();
  auto bytes = base::Base64Decode(resp.bin);
  if (!bytes) return Fail(Errorf("crdt: save bin: %w", bytes.error()));
  return std::move(*bytes);
}

Result<std::string> Engine::ExportJSON(const base::Context& ctx, std::string_view id) {
  response resp = ZAR_TRY(call(ctx, req("export_json", id)));
  if (resp.json.Empty() || resp.json.Text() == "null") return Fail(ErrEmptyExport);
  return resp.json.Text();
}

Result<std::string> Engine::GenerateSync(const base::Context& ctx, std::string_view id, std::string_view peer) {
  request r = req("generate_sync", id);
  r.peer = std::string(peer);
  response resp = ZAR_TRY(call(ctx, r));
  if (resp.sync.empty()) return std::string();
  auto bytes = base::Base64Decode(resp.sync);
  if (!bytes) return Fail(Errorf("crdt: sync frame: %w", bytes.error()));
  return std::move(*bytes);
}

Status Engine::ReceiveSync(const base::Context& ctx, std::string_view id, std::string_view peer,
                           std::string_view message) {
  request r = req("receive_sync", id);
  r.peer = std::string(peer);
  r.sync = base::Base64Encode(message);
  ZAR_CHECK(call(ctx, r));
  return {};
}

Status Engine::Drop(const base::Context& ctx, std::string_view id) {
  ZAR_CHECK(call(ctx, req("drop", id)));
  return {};
}

}  // namespace zar::crdt
