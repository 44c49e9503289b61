// The host-call dispatcher: a guest's host request checked for its form, for a
// capability the host offers, for the operator's grant to exactly the calling release
// and against the invocation's budget, then routed through the host's table
// (host_calls.h) to the host API that registered its capability.
// Every refusal is a problem answer the guest reads; only an envelope that cannot be
// encoded is an error. Host calls of one invocation arrive one at a time; calls of
// different invocations may be dispatched concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"
#include "plugins/runtime/host_calls.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::runtime {

// At most this many http.client fetch and download calls are served per invocation.
inline constexpr int64_t kMaxHttpFetchesPerInvoke = 16;

// A project file-write transfer opened by a guest during one invocation. The file-write
// capability does not exist yet; until it does nothing opens one.
class hostFileWriteTransfer {
 public:
  virtual ~hostFileWriteTransfer() = default;
  // Ends the transfer, dropping what it staged.
  virtual void Close() = 0;
};

// The per-invocation host-call budget. Used only by the task running the invocation,
// whose host calls are served one after another, so it needs no lock.
struct invokeHostCallBudget {
  int64_t httpFetches = 0;  // fetch and download calls admitted so far
  std::shared_ptr<hostFileWriteTransfer> fileWrite;
  // What the invocation left in the host for its own later calls (the page blobs it
  // stored), released when it ends: its bytes reached the guest already, and a guest
  // that trapped or forgot to dispose must not hold them for the next invocation.
  std::vector<std::function<void()>> releases;
};

// ctx itself when it carries a budget already (nested use shares one), else a child
// carrying a fresh one. Called once at the start of each invocation on a worker.
base::Context withInvokeHostCallBudget(const base::Context& ctx);
// The budget ctx carries, or null.
invokeHostCallBudget* hostCallBudget(const base::Context& ctx);
// Closes and clears the file-write transfer the budget still holds and runs its
// releases; a context without a budget is left alone. Run when the invocation ends.
void cleanupInvokeHostCallBudget(const base::Context& ctx);
// Admits one fetch or download: always without a budget; refused with
// "plugin.limit_exceeded" once kMaxHttpFetchesPerInvoke were admitted (not counted).
Status consumeHttpFetchBudget(const base::Context& ctx);

// The answer to one host request of the release (plugin id, content digest). host null
// is answered "plugin.internal" "Plugins unavailable". Takes the host lock briefly for
// the grant lookup, so the caller must not hold it.
Result<HostCallAnswer> handlePluginHostCall(const HostCallHost* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view content_digest,
                                            std::string_view request);
// Routes a checked request to the route its capability registered in table; a
// capability with no route answers "plugin.unsupported".
Result<HostCallAnswer> dispatchPluginHostCall(const HostCallTable& table, const HostCallRequest& call);

// "plugin.capability_denied" "Capability not granted": the capability is not granted
// to the calling release's digest.
Result<HostCallAnswer> notGrantedAnswer(std::string_view capability);

// The worker's host-call handler over handlePluginHostCall of host (null: every call
// is answered "Plugins unavailable"). host must outlive the invocations using it.
HostCallHandler pluginHostCallHandler(const HostCallHost* host);

}  // namespace zar::plugins::runtime
