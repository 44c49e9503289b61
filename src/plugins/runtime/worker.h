// The parent side of one plugin-worker child: spawnWorker starts `zar plugin-worker`
// and hands it a guest module (handshake), then invoke runs one operation after another
// on it, answering the guest's host calls on the way, and stop ends it.
// A runtimeWorker may be shared between threads: one invoke runs at a time (a second is
// refused at once), and stop may be called from any thread, also during an invoke.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/worker/frame.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins::runtime {

inline constexpr std::string_view kCallSchema = "zar.plugin.call/v1";
// Input blobs up to this many bytes in all travel base64-encoded in the invoke header;
// more would crowd its 1 MiB, so they go in an invoke body document instead.
inline constexpr size_t kMaxHeaderBlobBytes = 524288;
// The largest guest result the parent takes.
inline constexpr size_t kMaxResultBytes = 8388608;

using WorkerClock = std::chrono::steady_clock;

// How long the parent waits on a child, and the clock its idle time is read from.
// Tests shorten the waits and move the clock.
struct WorkerTimeouts {
  // One invoke, from its frame written to its result or problem read.
  std::chrono::milliseconds Invoke = std::chrono::seconds(120);
  // From the drain to the kill of a child that has not exited.
  std::chrono::milliseconds StopGrace = std::chrono::seconds(5);
  // From the spawn to the child's "ready" for its module.
  std::chrono::milliseconds Hello = std::chrono::seconds(30);
  // Now, for lastUsed; the steady clock when unset.
  std::function<WorkerClock::time_point()> Now;
};

// A frame could not be read or written because the worker's pipe is already closed.
inline const Sentinel ErrWorkerPipeClosed{"file already closed"};

// The error of every failed invocation, as the invoking callers report it: a plugin
// issue unchanged; a passed deadline "plugin.timeout" "invoke deadline exceeded"; a
// child that went away "plugin.worker_lost" "worker exited unexpectedly"; anything
// else (a cancellation included) unchanged.
Error mapInvokeError(const Error& err);
// Whether err says the child is gone: an end of its output, a closed or broken pipe,
// or a reset connection.
bool isWorkerLost(const Error& err);
// A fresh call id: a ULID of the current millisecond and 80 random bits.
std::string NewInvokeCallID();

// The host's answer to one guest host request (its compact JSON): a host result or,
// flagged, a host problem envelope, or an error whose PackageIssue (if any) becomes the
// host problem.
using HostCallHandler = std::function<Result<HostCallAnswer>(const base::Context& ctx, std::string_view plugin_id,
                                                          std::string_view content_digest, std::string_view request)>;
// Takes the body of each log frame a child writes during an invoke.
using InvokeAudit = std::function<void(std::string_view log_body)>;

struct InvokeResult {
  std::string Body;  // the guest's output, "{}" when it left none
  plugincontract::Blobs OutputBlobs;
};

struct CallEnvelope {
  std::string Envelope;
  std::string CallID;
};

// The call envelope for input (empty: {}): a call document with a call id of its own is
// sent unchanged, one without gets call_id, any other JSON is wrapped with call_id and
// a list of the input blobs. Input that is not JSON is an error.
// The same for an input parsed already: text is its JSON text, doc its parse.
Result<CallEnvelope> marshalCallEnvelope(std::string_view text, const json::Value& doc, std::string_view call_id,
                                         const plugincontract::Blobs& input_blobs);
Result<CallEnvelope> marshalCallEnvelope(std::string_view input, std::string_view call_id,
                                         const plugincontract::Blobs& input_blobs);

class runtimeWorker {
 public:
  runtimeWorker(platform::Child child, std::string plugin_id, std::string content_digest, WorkerTimeouts timeouts);
  runtimeWorker(const runtimeWorker&) = delete;
  runtimeWorker& operator=(const runtimeWorker&) = delete;
  // Stops the child if stop has not run.
  ~runtimeWorker();

  const std::string& PluginID() const { return plugin_id_; }
  const std::string& ContentDigest() const { return content_digest_; }
  pid_t Pid() const { return child_.Pid(); }

  // Marks the worker as used now.
  void touch();
  // Whether the worker has not been used after cutoff and no invoke runs on it.
  bool idleSince(WorkerClock::time_point cutoff);
  // Set once a read or write failed or a deadline killed the child; never reused then.
  bool Dead() const { return dead_.load(); }

  // Greets the child and loads module into it, with the guest's memory limit in pages
  // when memory_pages is not 0; ready, or plugin.wasm_invalid with the child's problem
  // body. The child is killed when ctx ends first.
  Status handshake(const base::Context& ctx, std::string_view module, uint32_t memory_pages = 0);
  // Runs operation with input (see marshalCallEnvelope) and input_blobs. handler answers
  // host calls (none: every host call gets "Host unavailable"); audit, when set, takes
  // the child's log frames. A busy worker refuses with plugin.limit_exceeded; past the
  // invoke deadline the child is killed and the call fails with plugin.timeout (with
  // ctx's own error when ctx is cancelled); the guest's problem comes back as its issue.
  Result<InvokeResult> invoke(const base::Context& ctx, std::string_view plugin_id, std::string_view content_digest,
                              std::string_view operation, std::string_view input, const HostCallHandler& handler,
                              const InvokeAudit& audit, const plugincontract::Blobs& input_blobs);
  // Answers one host_call frame with a host_result or host_problem frame.
  Status replyHostCall(const base::Context& ctx, std::string_view kind, const json::Value& header,
                       std::string_view body, std::string_view plugin_id, std::string_view content_digest,
                       const HostCallHandler& handler);
  // Drains the child, closes its input, and kills it when it has not exited within the
  // grace. Later calls do nothing.
  void stop();

  // False once a frame could not be read or written, or after stop or a timeout.
  bool Alive();
  // How the child ended, once it has been reaped.
  std::optional<platform::ExitStatus> Exited();

 private:
  std::string nextID(std::string_view word);
  // Writes one frame of the given kind; a failure marks the worker dead.
  Status writeFrame(std::string_view kind, const json::Value& header, std::string_view body = {});
  Status writeFrameLocked(std::string_view kind, const json::Value& header, std::string_view body);
  // Reads the child's next frame; a failure marks the worker dead.
  Result<plugincontract::worker::WorkerFrame> readFrame();
  Result<InvokeResult> awaitOutcome(const base::Context& ctx, std::string_view plugin_id,
                                    std::string_view content_digest, const HostCallHandler& handler,
                                    const InvokeAudit& audit);
  void closeOutputLocked();

  platform::Child child_;
  const std::string plugin_id_;
  const std::string content_digest_;
  WorkerTimeouts timeouts_;  // Now is always set
  std::atomic<int64_t> counter_{0};  // the last message id number handed out
  std::atomic<bool> dead_{false};

  // Guards the child's input: frames are written whole, and stop closes it only between frames.
  std::mutex write_mu_;
  // Only the thread of the handshake or of the one active invoke reads; reader_ is
  // reset with the child's output.
  std::optional<plugincontract::worker::FrameReader> reader_;

  // Guards the flags below and the closing of the child's output: it is closed by stop
  // when no invoke reads it, else by that invoke when it ends. Never held together
  // with write_mu_.
  std::mutex state_mu_;
  bool busy_ = false;  // one invoke holds the worker; taken only by a try
  bool stopped_ = false;
  WorkerClock::time_point last_used_;
};

// Starts executable as `plugin-worker` with only PATH of our environment, its input and
// output piped and its standard error ours, and runs the handshake within the hello
// timeout ("plugin.timeout" "invoke deadline exceeded" past it). The child is stopped
// when that fails. memory_pages (0: none) limits the guest's memory.
Result<std::shared_ptr<runtimeWorker>> spawnWorker(const base::Context& ctx, std::string_view executable,
                                                   std::string_view plugin_id, std::string_view content_digest,
                                                   std::string_view module, WorkerTimeouts timeouts = {},
                                                   uint32_t memory_pages = 0);

}  // namespace zar::plugins::runtime
