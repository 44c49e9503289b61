#include "plugins/runtime/dispatcher.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/runtime/capabilities.h"

namespace zar::plugins::runtime {

namespace pc = zar::plugincontract;

namespace {

// The budget is kept behind a shared pointer: context values are immutable, the count is not.
const base::ContextKey kHostCallBudgetKey{"plugins.hostCallBudget"};

Result<HostCallAnswer> invalidRequest(std::string_view detail) {
  return marshalHostProblem("plugin.invalid_input", "Invalid host request", detail);
}

// A string member trimmed; any other type counts as empty.
std::string_view trimmedText(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Get(name);
  if (!v || !v->IsString()) return {};
  return base::TrimUnicodeSpace(v->AsString());
}

// Whether the scope lets operation through: a scope whose "operations" is a list allows
// only its string members; any other scope places no restriction.
bool scopeAllowsOperation(const AnyMap& scope, std::string_view operation) {
  auto it = scope.find("operations");
  if (it == scope.end() || !it->second.IsArray()) return true;
  for (const json::Value& op : it->second.Elements()) {
    if (op.IsString() && op.AsString() == operation) return true;
  }
  return false;
}

}  // namespace

base::Context withInvokeHostCallBudget(const base::Context& ctx) {
  if (hostCallBudget(ctx)) return ctx;
  return base::WithValue(ctx, kHostCallBudgetKey, std::make_shared<invokeHostCallBudget>());
}

invokeHostCallBudget* hostCallBudget(const base::Context& ctx) {
  const auto* held = ctx.Value<std::shared_ptr<invokeHostCallBudget>>(kHostCallBudgetKey);
  return held ? held->get() : nullptr;
}

void cleanupInvokeHostCallBudget(const base::Context& ctx) {
  invokeHostCallBudget* budget = hostCallBudget(ctx);
  if (!budget) return;
  if (std::shared_ptr<hostFileWriteTransfer> transfer = std::move(budget->fileWrite)) transfer->Close();
  std::vector<std::function<void()>> releases = std::move(budget->releases);
  budget->releases.clear();
  for (auto& release : releases) release();
}

Status consumeHttpFetchBudget(const base::Context& ctx) {
  invokeHostCallBudget* budget = hostCallBudget(ctx);
  if (!budget) return {};
  if (budget->httpFetches >= kMaxHttpFetchesPerInvoke) {
    return pc::FailIssue("plugin.limit_exceeded", "max http fetch host calls per invocation reached");
  }
  ++budget->httpFetches;
  return {};
}

Result<HostCallAnswer> handlePluginHostCall(const HostCallHost* host, const base::Context& ctx,
                                            std::string_view plugin_id, std::string_view content_digest,
                                            std::string_view request) {
  if (!host) return marshalHostProblem("plugin.internal", "Plugins unavailable", "host not configured");
  auto doc = json::Parse(request);
  if (!doc || !doc->IsObject()) return invalidRequest("host request is not JSON");
  const json::Value* schema = doc->Get("schema");
  if (!schema || !schema->IsString() || schema->AsString() != kHostRequestSchema) {
    return invalidRequest("schema must be zar.plugin.host.request/v1");
  }
  std::string capability(trimmedText(*doc, "capability"));
  std::string operation(trimmedText(*doc, "operation"));
  if (capability.empty() || operation.empty()) return invalidRequest("capability and operation are required");
  if (!isHostCallCapability(capability)) {
    return marshalHostProblem("plugin.capability_denied", "Capability not granted", capability);
  }
  GrantLookup grant = host->lookupGrant(plugin_id, content_digest, capability);
  if (!grant.Found) return notGrantedAnswer(capability);
  if (!scopeAllowsOperation(grant.Scope, operation)) {
    return marshalHostProblem("plugin.capability_denied", "Operation not granted",
                              operation + " is not allowed for " + capability);
  }
  if (capability == "http.client" && (operation == "fetch" || operation == "download")) {
    if (auto admitted = consumeHttpFetchBudget(ctx); !admitted) return hostProblemFromError(&admitted.error());
  }
  return dispatchPluginHostCall(host->hostCalls(), HostCallRequest{ctx, plugin_id, content_digest, capability,
                                                                   operation, *doc});
}

Result<HostCallAnswer> notGrantedAnswer(std::string_view capability) {
  return marshalHostProblem("plugin.capability_denied", "Capability not granted",
                            std::string(capability) + " is not granted to this digest");
}

Result<HostCallAnswer> dispatchPluginHostCall(const HostCallTable& table, const HostCallRequest& call) {
  if (const HostCallRoute* route = table.Find(call.Capability)) return (*route)(call);
  // project.files.create-output and browser.bridge have no host side: each answers that
  // it is unsupported.
  return marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                            std::string(call.Capability) + "." + std::string(call.Operation) +
                                " is not implemented yet");
}

HostCallHandler pluginHostCallHandler(const HostCallHost* host) {
  return [host](const base::Context& ctx, std::string_view plugin_id, std::string_view content_digest,
                std::string_view request) {
    return handlePluginHostCall(host, ctx, plugin_id, content_digest, request);
  };
}

}  // namespace zar::plugins::runtime
