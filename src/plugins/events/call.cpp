#include "plugins/events/call.h"

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/events/project_event.h"
#include "plugins/host/event_chains.h"
#include "plugins/host/guest_calls.h"
#include "plugins/host/primary_call.h"

namespace zar::plugins::events {
namespace {

namespace schema = plugincontract::schema;
using plugincontract::FailIssue;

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
  std::string output = ZAR_TRY(resultEnvelopeOutput(result));
  std::string root = ZAR_TRY(schema::SourceRoot());
  return validateEventResultOutput(root, output);
}

Result<EventCallResult> invokeEvent(GuestCalls& host, const base::Context& ctx, const EventContribution& contribution,
                                    const ProjectEvent& event) {
  std::string input = ZAR_TRY(buildEventCallInput(event));
  const std::string& id = contribution.PluginID;
  const std::string& digest = contribution.ContentDigest;
  ZAR_CHECK(ensurePrimaryWorker(host, id, digest, "event plugin has no server module"));
  std::string entry(base::TrimUnicodeSpace(contribution.Entrypoint));
  if (entry.empty()) return FailIssue("plugin.invalid_input", "event has no entrypoint");
  PrimaryCallResult out = ZAR_TRY(invokePrimaryWorker(host, ctx, id, digest, entry, input));
  ZAR_CHECK(validateEventResultLocked(out.Body));
  EventCallResult result;
  // A job request in the answer is submitted for the handler (the jobs subsystem's hook).
  // The job continues this event's chain.
  base::Context in_chain = base::WithValue(ctx, kHandledEventChain, EventChain{event.RootEventID, event.Depth, id});
  auto augmented = host.CurrentLifecycleHooks()->augmentEventResultWithJobSubmit(in_chain, id, digest, out.Body);
  if (!augmented) {
    // Nobody waits for an event handler's answer: without this line the refused job
    // would vanish without a trace.
    host.LogEvent("warn", "plugin.event_job_refused",
                  {"plugin", id, "handler", contribution.ContributionID, "event", event.Class, "error",
                   augmented.error().Message()});
    return std::unexpected(augmented.error());
  }
  result.Result = std::move(*augmented);
  result.CallID = out.CallID;
  return result;
}

}  // namespace zar::plugins::events
