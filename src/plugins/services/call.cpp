#include "plugins/services/call.h"

#include <mutex>

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/guest_calls.h"
#include "plugins/host/primary_call.h"
#include "plugins/host/registry_reader.h"
#include "plugins/state/hostcall.h"

namespace zar::plugins::services {
namespace {

namespace schema = plugincontract::schema;
using plugincontract::FailIssue;

// The call input: members in this order, the optional ones left out when empty.
struct serviceCallContext {
  std::string serve_started_at;
  std::string enabled_at;
  std::string reason;
  static constexpr auto JsonFields() {
    using C = serviceCallContext;
    return json::Fields(json::Field("serve_started_at", &C::serve_started_at),
                        json::Field("enabled_at", &C::enabled_at), json::Field("reason", &C::reason, json::OmitEmpty));
  }
};
struct serviceCall {
  std::string schema = "zar.plugin.service-call/v1";
  std::string phase;
  std::string occurred_at;
  int64_t missed_ticks = 0;
  serviceCallContext context;
  static constexpr auto JsonFields() {
    using C = serviceCall;
    return json::Fields(json::Field("schema", &C::schema), json::Field("phase", &C::phase),
                        json::Field("occurred_at", &C::occurred_at),
                        json::Field("missed_ticks", &C::missed_ticks, json::OmitEmpty),
                        json::Field("context", &C::context));
  }
};

}  // namespace

bool isServicePhase(std::string_view phase) {
  return phase == "startup" || phase == "tick" || phase == "health" || phase == "shutdown";
}

Status validateServiceCallInput(std::string_view input) {
  Result<schema::Document> doc = schema::DecodeJSONDocument(input);
  if (!doc) return FailIssue("plugin.invalid_input", "service call input is not JSON");
  std::string root = ZAR_TRY(schema::SourceRoot());
  return schema::Validate(root, "zar.plugin.service-call/v1", *doc);
}

Result<std::string> buildServiceCallInput(std::string_view phase, const ServiceCallArgs& args) {
  if (!isServicePhase(phase)) return FailIssue("plugin.invalid_input", "unknown service phase");
  serviceCall call;
  call.phase = std::string(phase);
  call.occurred_at = args.OccurredAt;
  if (phase == "tick" && args.MissedTicks > 0) call.missed_ticks = args.MissedTicks;
  call.context = {args.ServeStartedAt, args.EnabledAt, args.Reason};
  std::string text = ZAR_TRY(json::Encode(call));
  ZAR_CHECK(validateServiceCallInput(text));
  return text;
}

Result<std::string> servicePhaseEntrypoint(std::string_view phase, const ServiceContribution& service) {
  const std::string* entry = nullptr;
  std::string missing;
  if (phase == "startup") {
    entry = &service.StartupEntrypoint;
    missing = "service has no entrypoint for phase startup";
  } else if (phase == "tick") {
    entry = &service.TickEntrypoint;
    missing = "service has no tick_entrypoint";
  } else if (phase == "health") {
    entry = &service.HealthEntrypoint;
    missing = "service has no health_entrypoint";
  } else if (phase == "shutdown") {
    entry = &service.ShutdownEntrypoint;
    missing = "service has no shutdown_entrypoint";
  } else {
    return FailIssue("plugin.invalid_input", "unknown service phase");
  }
  std::string trimmed(base::TrimUnicodeSpace(*entry));
  if (trimmed.empty()) return FailIssue("plugin.invalid_input", std::move(missing));
  return trimmed;
}

Status validateServiceResultOutput(std::string_view output) {
  Result<schema::Document> doc = schema::DecodeJSONDocument(output);
  if (!doc) return FailIssue("plugin.invalid_input", "guest service output is not JSON");
  std::string root = ZAR_TRY(schema::SourceRoot());
  return schema::Validate(root, "zar.plugin.service-result/v1", *doc);
}

Status validateServiceResultLocked(std::string_view result, const ServiceContribution&) {
  std::string output = ZAR_TRY(resultEnvelopeOutput(result));
  return validateServiceResultOutput(output);
}

Result<ServiceCallResult> invokeService(GuestCalls& host, const base::Context& ctx, const ServiceContribution& service,
                                        std::string_view phase, const ServiceCallArgs& args) {
  std::string input = ZAR_TRY(buildServiceCallInput(phase, args));
  std::string entry = ZAR_TRY(servicePhaseEntrypoint(phase, service));
  const std::string& id = service.PluginID;
  const std::string& digest = service.ContentDigest;
  ZAR_CHECK(ensurePrimaryWorker(host, id, digest, "service plugin has no server module"));
  PrimaryCallResult out = ZAR_TRY(invokePrimaryWorker(host, ctx, id, digest, entry, input));
  ZAR_CHECK(validateServiceResultLocked(out.Body, service));
  return ServiceCallResult{std::move(out.Body), std::move(out.CallID)};
}

Result<ServiceCallResult> PluginInvokeService(const ServiceParts* parts, const base::Context& ctx,
                                              std::string_view plugin_id, std::string_view service_id,
                                              std::string_view phase, const ServiceCallArgs& args) {
  if (!parts) return std::unexpected(PluginsNotLoaded());
  ServiceContribution service;
  {
    base::MutexLock lock(parts->registry.Mutex());
    service = ZAR_TRY(resolveServiceContributionLocked(parts->registry, plugin_id, service_id, args.ForDisableDrain));
  }
  if (!isServicePhase(phase)) return FailIssue("plugin.invalid_input", "unknown service phase");
  if (args.ForDisableDrain && phase == "shutdown") {
    return invokeService(parts->guests, state::WithDisableDrainRelease(ctx, service.PluginID, service.ContentDigest),
                         service, phase, args);
  }
  return invokeService(parts->guests, ctx, service, phase, args);
}

}  // namespace zar::plugins::services
