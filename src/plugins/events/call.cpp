#include "plugins/events/call.h"

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/events/project_event.h"
#include "plugins/host/host.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::events {
namespace {

namespace schema = plugincontract::schema;
using plugincontract::FailIssue;

// Where a job request in a handler's answer is submitted for it. Job submission belongs
// to the plugin jobs subsystem, which does not exist yet: until it does, the answer is
// handed back as the guest gave it.
Result<std::string> augmentEventResultWithJobSubmit(const base::Context&, std::string result,
                                                    const EventContribution&) {
  return result;
}

}  // namespace

Status validateEventCallInput(std::string_view schema_root, std::string_view input) {
  Result<schema::Document> doc = schema::DecodeJSONDocument(input);
  if (!doc) return FailIssue("plugin.invalid_input", "event call input is not JSON");
  return schema::Validate(schema_root, "zar.plugin.event-call/v1", *doc);
}

Result<std::string> buildEventCallInput(const ProjectEvent& event) {
  std::string root = ZAR_TRY(schema::SourceRoot());
  ZAR_CHECK(ValidateProjectEvent(root, event));
  json::Value payload = json::Value::MakeObject();
  if (event.Payload) {
    for (const auto& [name, value] : *event.Payload) payload.Set(name, value);
  }
  std::string payload_text = ZAR_TRY(json::Encode(payload));
  if (payload_text.size() > kMaxEventPayloadBytes) {
    return FailIssue("plugin.limit_exceeded", "event payload exceeds max size");
  }
  std::string ev = ZAR_TRY(encodeProjectEvent(event));
  std::string input = R"({"schema":"zar.plugin.event-call/v1","event":)" + ev + "}";
  ZAR_CHECK(validateEventCallInput(root, input));
  return input;
}

Status validateEventResultOutput(std::string_view schema_root, std::string_view output) {
  Result<schema::Document> doc = schema::DecodeJSONDocument(output);
  if (!doc) return FailIssue("plugin.invalid_input", "guest event output is not JSON");
  if (!doc->AsObject()) return FailIssue("plugin.invalid_input", "guest event output is not an object");
  const schema::Document* s = doc->Get("schema");
  const std::string* id = s ? s->AsText() : nullptr;
  if (id && (*id == "zar.plugin.job-submit/v1" || *id == "zar.plugin.event-result/v1")) {
    return schema::Validate(schema_root, *id, *doc);
  }
  return FailIssue("plugin.invalid_input",
                   "guest event output schema must be zar.plugin.event-result/v1 or zar.plugin.job-submit/v1");
}

Status validateEventResultLocked(std::string_view result) {
  Result<json::Value> doc = json::Parse(result);
  if (!doc || !doc->IsObject()) return FailIssue("plugin.invalid_input", "guest result is not JSON");
  const json::Value* s = doc->Get("schema");
  if (!s || !s->IsString() || s->AsString() != "zar.plugin.result/v1") {
    return FailIssue("plugin.invalid_input", "guest result schema must be zar.plugin.result/v1");
  }
  const json::Value* output = doc->Get("output");
  if (!output) return FailIssue("plugin.invalid_input", "guest result missing output");
  std::string text = ZAR_TRY(json::Encode(*output));
  if (text.size() > kMaxEventResultBytes) return FailIssue("plugin.limit_exceeded", "guest output exceeds max size");
  std::string root = ZAR_TRY(schema::SourceRoot());
  return validateEventResultOutput(root, text);
}

Result<EventCallResult> invokeEvent(Host& host, const base::Context& ctx, const EventContribution& contribution,
                                    const ProjectEvent& event) {
  std::string input = ZAR_TRY(buildEventCallInput(event));
  const std::string& id = contribution.PluginID;
  const std::string& digest = contribution.ContentDigest;
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(id, digest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(id, digest));
  if (paths.Module.empty()) return FailIssue("plugin.wasm_invalid", "event plugin has no server module");
  // The verdict is bound to the content digest, so a release's module is read and
  // scanned once, not on every event.
  std::optional<bool> runnable = host.runtime->cachedModuleRunnable(digest);
  if (!runnable) {
    std::string module = ZAR_TRY(host.runtime->readModule(paths.Archive, paths.Module));
    runnable = host.runtime->moduleRunnableFor(digest, module);
  }
  if (!*runnable) return FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  std::string entry(base::TrimUnicodeSpace(contribution.Entrypoint));
  if (entry.empty()) return FailIssue("plugin.invalid_input", "event has no entrypoint");
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope(input, runtime::NewInvokeCallID(), {}));
  Result<runtime::InvokeResult> out =
      host.runtime->invokeWithPool(ctx, id, digest, entry, envelope.Envelope, runtime::pluginHostCallHandler(&host),
                                   host.beginInvokeLogAudit(id, digest, entry), {}, false);
  if (!out) return std::unexpected(runtime::mapInvokeError(out.error()));
  if (out->Body.size() > kMaxEventResultBytes) {
    return FailIssue("plugin.limit_exceeded", "guest result exceeds max output size");
  }
  ZAR_CHECK(validateEventResultLocked(out->Body));
  EventCallResult result;
  result.Result = ZAR_TRY(augmentEventResultWithJobSubmit(ctx, std::move(out->Body), contribution));
  result.CallID = envelope.CallID;
  return result;
}

}  // namespace zar::plugins::events
