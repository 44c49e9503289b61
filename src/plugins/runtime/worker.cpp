#include "plugins/runtime/worker.h"

#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/sigpipe.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/runtime/dispatcher.h"

namespace zar::plugins::runtime {

namespace pc = zar::plugincontract;
namespace wk = zar::plugincontract::worker;

namespace {

constexpr std::string_view kFraming = "B";

json::Value workerFrameHeader(std::string_view type, std::string id, std::string_view reply_to = {}) {
  json::Value h = json::Value::MakeObject({{"schema", json::Value(wk::kFrameSchema)},
                                           {"type", json::Value(type)},
                                           {"messageId", json::Value(std::move(id))},
                                           {"protocolMajor", json::Value(1)}});
  if (!reply_to.empty()) h.Set("replyTo", std::string(reply_to));
  return h;
}

std::string hostProblemBody(std::string_view code, std::string_view title, std::string_view detail) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema");
  w.String(kHostProblemSchema);
  w.Key("code");
  w.String(code);
  w.Key("title");
  w.String(title);
  w.Key("detail");
  w.String(detail);
  w.Key("retryable");
  w.Bool(false);
  w.EndObject();
  return *std::move(w).Finish();
}

std::string_view blobName(int64_t handle) {
  if (handle == 1) return "content";
  if (handle == 2) return "head";
  return "blob";
}

size_t blobBytes(const pc::Blobs& blobs) {
  size_t n = 0;
  for (const auto& [handle, bytes] : blobs) n += bytes.size();
  return n;
}

// Kills the child when ctx ends before the registration is reset.
class workerDeadlineWatch {
 public:
  workerDeadlineWatch(const base::Context& ctx, platform::Child& child)
      : reg_(ctx.OnDone([this, &child] {
          fired_.store(true);
          (void)child.KillGroup(SIGKILL);
        })) {}
  // Unregisters; whether the child was killed.
  bool Finish() {
    reg_.Reset();
    return fired_.load();
  }

 private:
  std::atomic<bool> fired_{false};
  base::DoneRegistration reg_;
};

}  // namespace

bool isWorkerLost(const Error& err) {
  if (err.Is(wk::ErrEndOfInput) || err.Is(wk::ErrUnexpectedEnd) || err.Is(ErrWorkerPipeClosed)) return true;
  std::string text = base::ToLowerAscii(err.Message());
  return text.find("broken pipe") != std::string::npos || text.find("file already closed") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

Error mapInvokeError(const Error& err) {
  if (err.As<pc::PackageIssue>()) return err;
  if (err.Is(base::ErrDeadlineExceeded)) return pc::IssueError("plugin.timeout", "invoke deadline exceeded");
  if (isWorkerLost(err)) return pc::IssueError("plugin.worker_lost", "worker exited unexpectedly");
  return err;
}

std::string NewInvokeCallID() {
  auto id = base::NewUlid();
  // Without the system's random source no id is safe to hand out.
  if (!id) std::abort();
  return *std::move(id);
}

Result<CallEnvelope> marshalCallEnvelope(std::string_view input, std::string_view call_id,
                                         const pc::Blobs& input_blobs) {
  std::string_view text = input.empty() ? std::string_view("{}") : input;
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Errorf("plugin call input is not JSON: %w", parsed.error()));
  return marshalCallEnvelope(text, *parsed, call_id, input_blobs);
}

Result<CallEnvelope> marshalCallEnvelope(std::string_view text, const json::Value& parsed, std::string_view call_id,
                                         const pc::Blobs& input_blobs) {
  const json::Value* doc = &parsed;
  if (doc->IsObject() && wk::TextMember(*doc, "schema") == kCallSchema) {
    std::string own = std::string(base::TrimSpace(wk::TextMember(*doc, "callId")));
    if (!own.empty()) return CallEnvelope{std::string(text), std::move(own)};
    json::Value with_id = parsed;
    with_id.Set("callId", std::string(call_id));
    json::Writer w;
    w.WriteValue(with_id);
    return CallEnvelope{ZAR_TRY(std::move(w).Finish()), std::string(call_id)};
  }
  json::Writer w;
  w.BeginObject();
  w.Key("schema");
  w.String(kCallSchema);
  w.Key("callId");
  w.String(call_id);
  w.Key("input");
  w.WriteValue(*doc);
  w.Key("blobs");
  w.BeginArray();
  for (const auto& [handle, bytes] : input_blobs) {
    w.BeginObject();
    w.Key("name");
    w.String(blobName(handle));
    w.Key("handle");
    w.Int(handle);
    w.Key("bytes");
    w.Uint(bytes.size());
    w.Key("mediaType");
    w.String("application/octet-stream");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return CallEnvelope{ZAR_TRY(std::move(w).Finish()), std::string(call_id)};
}

runtimeWorker::runtimeWorker(platform::Child child, std::string plugin_id, std::string content_digest,
                             WorkerTimeouts timeouts)
    : child_(std::move(child)),
      plugin_id_(std::move(plugin_id)),
      content_digest_(std::move(content_digest)),
      timeouts_(std::move(timeouts)) {
  if (!timeouts_.Now) timeouts_.Now = [] { return WorkerClock::now(); };
  last_used_ = timeouts_.Now();
  reader_.emplace(child_.Stdout().Get());
}

void runtimeWorker::touch() {
  std::lock_guard lk(state_mu_);
  last_used_ = timeouts_.Now();
}

bool runtimeWorker::idleSince(WorkerClock::time_point cutoff) {
  std::lock_guard lk(state_mu_);
  return !busy_ && last_used_ <= cutoff;
}

runtimeWorker::~runtimeWorker() { stop(); }

std::string runtimeWorker::nextID(std::string_view word) { return Sprintf("%s-%d", word, ++counter_); }

Status runtimeWorker::writeFrameLocked(std::string_view kind, const json::Value& header, std::string_view body) {
  if (!child_.Stdin().Valid()) {
    dead_.store(true);
    return Fail(Wrap(ErrWorkerPipeClosed, "plugin worker input"));
  }
  // A child that died leaves its input pipe broken: the write fails, the program goes on.
  base::SigpipeBlock block;
  wk::FrameWriter out(child_.Stdin().Get());
  auto st = wk::WriteWorkerFrame(out, kind, header, body);
  if (!st) dead_.store(true);
  return st;
}

Status runtimeWorker::writeFrame(std::string_view kind, const json::Value& header, std::string_view body) {
  std::lock_guard lk(write_mu_);
  return writeFrameLocked(kind, header, body);
}

Result<wk::WorkerFrame> runtimeWorker::readFrame() {
  if (!reader_) {
    dead_.store(true);
    return Fail(Wrap(ErrWorkerPipeClosed, "plugin worker output"));
  }
  auto frame = wk::ReadWorkerFrame(*reader_, kFraming);
  if (!frame) {
    dead_.store(true);
    return Fail(Wrap(frame.error(), "read plugin worker frame"));
  }
  return frame;
}

void runtimeWorker::closeOutputLocked() {
  reader_.reset();
  child_.Stdout().Reset();
}

Status runtimeWorker::handshake(const base::Context& ctx, std::string_view module, uint32_t memory_pages) {
  workerDeadlineWatch watch(ctx, child_);
  auto run = [&]() -> Status {
    wk::WorkerFrame hello = ZAR_TRY(readFrame());
    if (auto type = wk::TextMember(hello.Header, "type"); type != "hello") {
      return Fail(Errorf("worker hello expected, got %q", type));
    }
    ZAR_CHECK(writeFrame(kFraming, workerFrameHeader("hello", nextID("p-hello"), wk::TextMember(hello.Header, "messageId"))));
    auto load = workerFrameHeader("load", nextID("p-load"));
    load.Set("pluginId", plugin_id_);
    load.Set("contentDigest", content_digest_);
    // The manifest's memory limit rides in the frame's limits member; a child that does
    // not know it ignores it, as it ignores every member it does not read.
    if (memory_pages != 0) {
      load.Set("limits", json::Value::MakeObject({{"memoryPages", json::Value(static_cast<long long>(memory_pages))}}));
    }
    ZAR_CHECK(writeFrame(kFraming, load, module));
    wk::WorkerFrame answer = ZAR_TRY(readFrame());
    std::string type = wk::TextMember(answer.Header, "type");
    if (type == "ready") return {};
    if (type == "problem") return Fail(pc::IssueError("plugin.wasm_invalid", answer.Body));
    return Fail(Errorf("unexpected worker frame %q during start", type));
  };
  auto st = run();
  if (watch.Finish() && !st) {
    dead_.store(true);
    (void)child_.Wait();
    return Fail(mapInvokeError(ctx.Err().error()));
  }
  return st;
}

Result<InvokeResult> runtimeWorker::invoke(const base::Context& ctx, std::string_view plugin_id,
                                           std::string_view content_digest, std::string_view operation,
                                           std::string_view input, const HostCallHandler& handler,
                                           const InvokeAudit& audit, const pc::Blobs& input_blobs) {
  {
    std::lock_guard lk(state_mu_);
    if (busy_) return pc::FailIssue("plugin.limit_exceeded", "worker already has an active invoke");
    if (stopped_) return Fail("plugin worker is stopped");
    busy_ = true;
    last_used_ = timeouts_.Now();
  }
  struct release {
    runtimeWorker* w;
    ~release() {
      std::lock_guard lk(w->state_mu_);
      w->busy_ = false;
      // stop left the output open for this reader.
      if (w->stopped_) w->closeOutputLocked();
    }
  } releaser{this};
  if (dead_.load()) return Fail(mapInvokeError(Wrap(ErrWorkerPipeClosed, "plugin worker")));
  // A call given up already must not cost the child its life through the deadline watch.
  if (auto done = ctx.Err(); !done) return Fail(done.error());

  std::string fallback_id = nextID("p-invoke");
  CallEnvelope call = ZAR_TRY(marshalCallEnvelope(input, fallback_id, input_blobs));
  std::string id = call.CallID.empty() ? fallback_id : call.CallID;
  auto header = workerFrameHeader("invoke", id);
  header.Set("operation", std::string(operation));
  header.Set("callId", id);
  std::string body;
  if (blobBytes(input_blobs) <= kMaxHeaderBlobBytes) {
    if (auto map = pc::encodeWorkerBlobPayloads(input_blobs)) header.Set("inputBlobPayloads", std::move(*map));
    body = std::move(call.Envelope);
  } else {
    body = ZAR_TRY(wk::MarshalInvokeBody(call.Envelope, input_blobs));
  }

  // The budget outlives the deadline: it is released (and any write transfer still
  // open in it closed) after the deadline is.
  base::Context budgeted = withInvokeHostCallBudget(ctx);
  struct budgetRelease {
    const base::Context& ctx;
    ~budgetRelease() { cleanupInvokeHostCallBudget(ctx); }
  } budget_release{budgeted};
  auto deadline = base::WithTimeout(budgeted, timeouts_.Invoke);
  workerDeadlineWatch watch(deadline.ctx, child_);
  auto outcome = [&]() -> Result<InvokeResult> {
    ZAR_CHECK(writeFrame(kFraming, header, body));
    return awaitOutcome(deadline.ctx, plugin_id, content_digest, handler, audit);
  }();
  bool killed = watch.Finish();
  deadline.cancel();
  if (!killed) return outcome;
  // The child was killed mid-invoke: its stream can no longer be trusted.
  dead_.store(true);
  (void)child_.Wait();
  {
    std::lock_guard lk(state_mu_);
    closeOutputLocked();
  }
  if (outcome) return outcome;  // the answer came in just before the deadline
  auto why = deadline.ctx.Err();
  if (!why) return Fail(mapInvokeError(why.error()));
  return Fail(mapInvokeError(base::ErrDeadlineExceeded));
}

Result<InvokeResult> runtimeWorker::awaitOutcome(const base::Context& ctx, std::string_view plugin_id,
                                                 std::string_view content_digest, const HostCallHandler& handler,
                                                 const InvokeAudit& audit) {
  for (;;) {
    auto next = readFrame();
    if (!next) return Fail(mapInvokeError(next.error()));
    wk::WorkerFrame frame = std::move(*next);
    std::string type = wk::TextMember(frame.Header, "type");
    if (type == "log") {
      if (audit) audit(frame.Body);
    } else if (type == "result") {
      if (frame.Body.size() > kMaxResultBytes) {
        return pc::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
      }
      InvokeResult r;
      r.Body = frame.Body.empty() ? std::string("{}") : std::move(frame.Body);
      if (auto blobs = pc::decodeWorkerBlobPayloads(frame.Header, "outputBlobPayloads")) {
        r.OutputBlobs = std::move(*blobs);
      }
      return r;
    } else if (type == "problem") {
      auto doc = json::Parse(frame.Body);
      if (!doc) return pc::FailIssue("plugin.internal", "worker problem envelope invalid: " + doc.error().Message());
      std::string code = wk::TextMember(*doc, "code");
      std::string detail = wk::TextMember(*doc, "detail");
      if (detail.empty()) detail = wk::TextMember(*doc, "title");
      if (detail.empty()) detail = "guest invoke failed";
      return pc::FailIssue(code.empty() ? std::string("plugin.internal") : std::move(code), std::move(detail));
    } else if (type == "host_call") {
      ZAR_CHECK(replyHostCall(ctx, kFraming, frame.Header, frame.Body, plugin_id, content_digest, handler));
    }
  }
}

Status runtimeWorker::replyHostCall(const base::Context& ctx, std::string_view kind, const json::Value& header,
                                    std::string_view body, std::string_view plugin_id,
                                    std::string_view content_digest, const HostCallHandler& handler) {
  std::string reply_to = wk::TextMember(header, "messageId");
  auto problem = [&](std::string_view code, std::string_view title, std::string_view detail) {
    return writeFrame(kind, workerFrameHeader("host_problem", nextID("p-host"), reply_to),
                      hostProblemBody(code, title, detail));
  };
  if (!handler) return problem("plugin.internal", "Host unavailable", "parent host handler is not configured");
  auto answer = handler(ctx, plugin_id, content_digest, body);
  if (!answer) {
    const auto* issue = answer.error().As<pc::PackageIssue>();
    if (!issue) return problem("plugin.internal", "Host call failed", answer.error().Message());
    return problem(issue->Code.empty() ? std::string_view("plugin.internal") : std::string_view(issue->Code),
                   "Host call failed", issue->Detail);
  }
  if (answer->Body.empty()) return problem("plugin.internal", "Host call failed", "empty host reply");
  std::string_view type = answer->Problem ? "host_problem" : "host_result";
  return writeFrame(kind, workerFrameHeader(type, nextID("p-host"), reply_to), answer->Body);
}

void runtimeWorker::stop() {
  {
    std::lock_guard lk(state_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    // Waits for a frame being written; an invoke's deadline bounds that write.
    std::lock_guard lk(write_mu_);
    if (child_.Stdin().Valid()) {
      (void)writeFrameLocked(kFraming, workerFrameHeader("drain", nextID("p-drain")), {});
      child_.Stdin().Reset();
    }
  }
  auto ended = child_.WaitFor(timeouts_.StopGrace);
  if (!ended || !*ended) {
    (void)child_.KillGroup(SIGKILL);
    (void)child_.Wait();
  }
  dead_.store(true);
  std::lock_guard lk(state_mu_);
  if (!busy_) closeOutputLocked();
}

bool runtimeWorker::Alive() {
  if (dead_.load()) return false;
  auto ended = child_.WaitFor(std::chrono::milliseconds(0));
  return ended && !*ended;
}

std::optional<platform::ExitStatus> runtimeWorker::Exited() {
  auto ended = child_.WaitFor(std::chrono::milliseconds(0));
  return ended ? *ended : std::nullopt;
}

Result<std::shared_ptr<runtimeWorker>> spawnWorker(const base::Context& ctx, std::string_view executable,
                                                   std::string_view plugin_id, std::string_view content_digest,
                                                   std::string_view module, WorkerTimeouts timeouts,
                                                   uint32_t memory_pages) {
  platform::SpawnOptions opts;
  opts.argv = {std::string(executable), "plugin-worker"};
  // A guest's child gets nothing of our environment but where programs are.
  if (const char* path = std::getenv("PATH")) opts.env.push_back(std::string("PATH=") + path);
  opts.std_in = platform::Stdio::Pipe();
  opts.std_out = platform::Stdio::Pipe();
  opts.std_err = platform::Stdio::Inherit();
  // $ZAR_WORKER_EXE may be a wrapper that starts the real worker as its own child: the
  // kill at a deadline must reach that one too, or the call waits on its output.
  opts.OwnProcessGroup = true;
  platform::Child child = ZAR_TRY(platform::Spawn(std::move(opts)));
  auto hello = timeouts.Hello;
  auto worker = std::make_shared<runtimeWorker>(std::move(child), std::string(plugin_id),
                                                std::string(content_digest), std::move(timeouts));
  auto deadline = base::WithTimeout(ctx, hello);
  if (auto st = worker->handshake(deadline.ctx, module, memory_pages); !st) {
    worker->stop();
    return Fail(st.error());
  }
  return worker;
}

}  // namespace zar::plugins::runtime
