// The host's side of the plugin runtime: where a release's guest module comes from,
// where its runtime state goes, the checks before an invocation and the shutdown. The
// starting, pooling and invoking are the runtime's.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "platform/proc.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins {
namespace runtimeops {
namespace {

namespace pc = zar::plugincontract;
using pc::schema::Document;

// The "runtime"."module" member the manifest names, or "".
std::string moduleMember(const Document& manifest) {
  const Document* runtime = manifest.Get("runtime");
  const Document* module = runtime ? runtime->Get("module") : nullptr;
  const std::string* name = module ? module->AsText() : nullptr;
  return name ? *name : std::string();
}


runtime::RuntimeHooks hooksOf(Host& host) {
  runtime::RuntimeHooks hooks;
  hooks.SetRuntimeState = [&host](std::string_view id, std::string_view state) {
    return host.setRuntimeState(id, state);
  };
  hooks.Paths = [&host](std::string_view id, std::string_view digest) { return host.runtimePaths(id, digest); };
  hooks.OnDisable = [&host](std::string_view id) {
    host.OnRuntimeStopped(id);
  };
  return hooks;
}

}  // namespace
}  // namespace runtimeops

Result<std::string> Host::WorkerExecutable() {
  if (const char* exe = std::getenv("ZAR_WORKER_EXE"); exe && *exe) return std::string(exe);
  return platform::SelfImage();
}

void Host::ensureRuntime() {
  std::call_once(runtimeOnce, [this] {
    runtime::SupervisorOptions options;
    options.Timeouts = workerTimeouts;
    runtime = std::make_shared<runtime::runtimeSupervisor>(root, "", std::move(options));
  });
}

Result<runtime::RuntimePaths> Host::runtimePaths(std::string_view id, std::string_view content_digest) {
  base::MutexLock lock(mu);
  const RegistryPlugin* entry = registryEntry(registry, id);
  if (!entry) return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  runtime::RuntimePaths paths;
  paths.Archive = ZAR_TRY(archivePathFor(content_digest, *entry));
  plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(paths.Archive));
  paths.Module = runtimeops::moduleMember(manifest);
  return paths;
}

zar::Status Host::startRuntimeWorkers(std::string_view id, std::string_view content_digest, int count) {
  std::lock_guard start(runtimeStartMu);
  ensureRuntime();
  return runtime::startRuntimeWorkers(base::Context::Background(), *runtime, id, content_digest, count,
                                      runtimeops::hooksOf(*this));
}

void Host::OnRuntimeStopped(std::string_view id) {
  for (const auto& stopped : runtimeStopListeners) stopped(id);
}

void Host::stopRuntime(std::string_view id) {
  ensureRuntime();
  runtime::stopRuntime(*runtime, id, runtimeops::hooksOf(*this));
}

zar::Status Host::ShutdownContext(const base::Context& ctx) {
  std::shared_ptr<LifecycleHooks> subsystems;
  {
    base::MutexLock lock(mu);
    subsystems = hooks;
  }
  ZAR_CHECK(subsystems->StopJobRunnerContext(ctx));
  subsystems->StopServiceScheduler(ctx);
  ZAR_CHECK(ctx.Err());
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu);
    for (const RegistryPlugin& p : registry.Plugins) ids.push_back(p.ID);
  }
  ensureRuntime();
  for (const std::string& id : ids) {
    runtime->stop(id);
    OnRuntimeStopped(id);
  }
  runtime->close();
  return {};
}

runtime::InvokeAudit Host::beginInvokeLogAudit(std::string_view, std::string_view, std::string_view) {
  return {};
}

runtime::HostCallHandler Host::hostCallHandler() const { return runtime::pluginHostCallHandler(this); }

Result<std::string> Host::invokePrepare(const base::Context& ctx, std::string_view id, std::string_view content_digest,
                                        std::string_view operation, std::string_view input) {
  // The plugin must be allowed to run before any worker starts for it.
  {
    RegistryFile reloaded = ZAR_TRY(loadRegistry(root));
    base::MutexLock lock(mu);
    registry = std::move(reloaded);
    const RegistryPlugin* entry = registryEntry(registry, id);
    if (!entry) return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
    if (entry->Quarantine) return plugincontract::FailIssue("plugin.quarantined", "invoke while quarantined");
    if (!entry->Enabled || entry->DurableState != "enabled") {
      return plugincontract::FailIssue("plugin.not_enabled", "plugin is not enabled");
    }
    if (entry->ActiveContentDigest.empty()) {
      return plugincontract::FailIssue("plugin.not_enabled", "plugin has no active release");
    }
    if (!entry->Approval || entry->Approval->ContentDigest != entry->ActiveContentDigest) {
      return plugincontract::FailIssue("plugin.precondition_failed", "invoke without approval");
    }
    if (entry->ActiveContentDigest != content_digest) {
      return plugincontract::FailIssue("plugin.digest_stale", "content digest is not active");
    }
    std::string archive = ZAR_TRY(archivePathFor(content_digest, *entry));
    plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
    std::vector<plugincontract::manifest::GrantEntry> granted;
    if (entry->Grants && entry->Grants->ContentDigest == content_digest) {
      for (const RegistryGrant& g : entry->Grants->Grants) granted.push_back({g.Capability});
    }
    ZAR_CHECK(plugincontract::manifest::GrantsCoverRequests(manifestRequestedCapabilities(manifest), granted));
  }
  ensureRuntime();
  ZAR_CHECK(startRuntimeWorkers(id, content_digest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(runtimePaths(id, content_digest));
  if (paths.Module.empty()) return std::string("{}");
  std::string module = ZAR_TRY(runtime->readModule(paths.Archive, paths.Module));
  if (!runtime->moduleRunnableFor(content_digest, module)) return std::string("{}");
  runtime::InvokeAudit audit = beginInvokeLogAudit(id, content_digest, operation);
  runtime::InvokeResult out = ZAR_TRY(
      runtime->invokeWithPool(ctx, id, content_digest, operation, input, runtime::pluginHostCallHandler(this), audit,
                              {}, false));
  return std::move(out.Body);
}

}  // namespace zar::plugins
