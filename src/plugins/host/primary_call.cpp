#include "plugins/host/primary_call.h"

#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/guest_calls.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins {

Status ensurePrimaryWorker(GuestCalls& host, std::string_view plugin_id, std::string_view content_digest,
                           std::string_view no_module) {
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(plugin_id, content_digest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(plugin_id, content_digest));
  if (paths.Module.empty()) return plugincontract::FailIssue("plugin.wasm_invalid", std::string(no_module));
  std::optional<bool> runnable = host.Runtime()->cachedModuleRunnable(content_digest);
  if (!runnable) {
    std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
    runnable = host.Runtime()->moduleRunnableFor(content_digest, module);
  }
  if (!*runnable) return plugincontract::FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  return {};
}

Result<PrimaryCallResult> invokePrimaryWorker(GuestCalls& host, const base::Context& ctx, std::string_view plugin_id,
                                              std::string_view content_digest, std::string_view entry,
                                              std::string_view input) {
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope(input, runtime::NewInvokeCallID(), {}));
  Result<runtime::InvokeResult> out =
      host.Runtime()->invokeWithPool(ctx, plugin_id, content_digest, entry, envelope.Envelope, host.hostCallHandler(),
                                     host.beginInvokeLogAudit(plugin_id, content_digest, entry), {}, false);
  if (!out) return std::unexpected(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxPrimaryCallResultBytes) {
    return plugincontract::FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  return PrimaryCallResult{std::move(out->Body), std::move(envelope.CallID)};
}

Result<std::string> resultEnvelopeOutput(std::string_view result) {
  using plugincontract::FailIssue;
  Result<json::Value> doc = json::Parse(result);
  if (!doc || !doc->IsObject()) return FailIssue("plugin.invalid_input", "guest result is not JSON");
  const json::Value* s = doc->Get("schema");
  if (!s || !s->IsString() || s->AsString() != "zar.plugin.result/v1") {
    return FailIssue("plugin.invalid_input", "guest result schema must be zar.plugin.result/v1");
  }
  const json::Value* output = doc->Get("output");
  if (!output) return FailIssue("plugin.invalid_input", "guest result missing output");
  std::string text = ZAR_TRY(json::Encode(*output));
  if (text.size() > kMaxPrimaryCallResultBytes) {
    return FailIssue("plugin.limit_exceeded", "guest output exceeds max size");
  }
  return text;
}

}  // namespace zar::plugins
