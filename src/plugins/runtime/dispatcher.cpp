#include "plugins/runtime/dispatcher.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/files_find.h"
#include "plugins/hostapi/file_write.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/index_lists.h"
#include "plugins/hostapi/media_pages.h"
#include "plugins/hostapi/vectors.h"
#include "plugins/http/host_http.h"
#include "plugins/runtime/capabilities.h"
#include "plugins/state/hostcall.h"

namespace zar::plugins::runtime {

namespace pc = zar::plugincontract;

namespace {

// The budget is kept behind a shared pointer: context values are immutable, the count is not.
const base::ContextKey kHostCallBudgetKey{"plugins.hostCallBudget"};

Result<HostCallAnswer> invalidRequest(std::string_view detail) {
  return marshalHostProblem("plugin.invalid_input", "Invalid host request", detail);
}

Result<HostCallAnswer> notGranted(std::string_view capability) {
  return marshalHostProblem("plugin.capability_denied", "Capability not granted",
                            std::string(capability) + " is not granted to this digest");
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

Result<HostCallAnswer> handlePluginHostCall(Host* host, const base::Context& ctx, std::string_view plugin_id,
                                            std::string_view content_digest, std::string_view request) {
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
  if (!grant.Found) return notGranted(capability);
  if (!scopeAllowsOperation(grant.Scope, operation)) {
    return marshalHostProblem("plugin.capability_denied", "Operation not granted",
                              operation + " is not allowed for " + capability);
  }
  if (capability == "http.client" && (operation == "fetch" || operation == "download")) {
    if (auto admitted = consumeHttpFetchBudget(ctx); !admitted) return hostProblemFromError(&admitted.error());
  }
  return dispatchPluginHostCall(*host, ctx, plugin_id, content_digest, capability, operation, *doc);
}

Result<HostCallAnswer> dispatchPluginHostCall(Host& host, const base::Context& ctx, std::string_view plugin_id,
                                              std::string_view content_digest, std::string_view capability,
                                              std::string_view operation, const json::Value& request) {
  if (capability == "project.files.read-selected") {
    // Looked up again: the registry may have changed since the request was checked.
    GrantLookup grant = host.lookupGrant(plugin_id, content_digest, capability);
    if (!grant.Found) return notGranted(capability);
    json::Value scope = anyMapObject(grant.Scope);
    return hostapi::dispatchProjectFilesReadSelectedHostCall(host, ctx, grant.Capability, &scope, operation,
                                                             request);
  }
  if (capability == "project.files.find") {
    return hostapi::dispatchProjectFilesFindHostCall(host, ctx, operation, request);
  }
  if (capability == "project.files.write") {
    auto grant = hostapi::lookupEffectiveFileWriteGrant(host, plugin_id, content_digest);
    if (!grant) return hostProblemFromError(&grant.error());
    return hostapi::dispatchProjectFilesWriteHostCall(host, ctx, grant->Capability, grant->Scope, operation,
                                                      request);
  }
  if (capability == "http.client") {
    return http::dispatchHttpClientHostCall(host, ctx, plugin_id, content_digest, operation, request);
  }
  if (capability == "plugin.state") {
    return state::dispatchPluginStateHostCall(host, ctx, plugin_id, content_digest, operation, request);
  }
  if (capability == "project.capabilities") {
    return contrib::dispatchProjectCapabilitiesHostCall(host, ctx, operation, request);
  }
  if (capability == "project.index.hash-groups") {
    return hostapi::dispatchProjectIndexHashGroupsHostCall(host, ctx, operation, request);
  }
  if (capability == "project.index.media-list") {
    return hostapi::dispatchProjectIndexMediaListHostCall(host, ctx, operation, request);
  }
  if (capability == "project.media.page") {
    return hostapi::dispatchProjectMediaPageHostCall(host, ctx, plugin_id, content_digest, operation, request);
  }
  if (capability == "project.media.video") {
    return hostapi::dispatchProjectMediaVideoHostCall(host, ctx, plugin_id, content_digest, operation, request);
  }
  if (capability == "project.vectors.read") {
    return hostapi::dispatchProjectVectorsReadHostCall(host, ctx, operation, request);
  }
  if (capability == "project.vectors.manage") {
    return hostapi::dispatchProjectVectorsManageHostCall(host, ctx, operation, request);
  }
  // project.files.create-output and browser.bridge have no host side: each answers that
  // it is unsupported.
  return marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                            std::string(capability) + "." + std::string(operation) + " is not implemented yet");
}

HostCallHandler pluginHostCallHandler(Host* host) {
  return [host](const base::Context& ctx, std::string_view plugin_id, std::string_view content_digest,
                std::string_view request) {
    return handlePluginHostCall(host, ctx, plugin_id, content_digest, request);
  };
}

}  // namespace zar::plugins::runtime
