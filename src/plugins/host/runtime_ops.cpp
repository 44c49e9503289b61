// The host's side of the plugin runtime: where a release's guest module comes from and
// where its runtime state goes. The starting and stopping are the runtime's.
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "platform/proc.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins {
namespace runtimeops {
namespace {

// The "runtime"."module" member the manifest names, or nothing.
std::optional<std::string> moduleMember(const plugincontract::schema::Document& manifest) {
  const plugincontract::schema::Document* runtime = manifest.Get("runtime");
  const plugincontract::schema::Document* module = runtime ? runtime->Get("module") : nullptr;
  const std::string* name = module ? module->AsText() : nullptr;
  if (!name || name->empty()) return std::nullopt;
  return *name;
}

}  // namespace
}  // namespace runtimeops

Result<std::string> Host::WorkerExecutable() {
  if (const char* exe = std::getenv("ZAR_WORKER_EXE"); exe && *exe) return std::string(exe);
  return platform::SelfExecutable();
}

namespace {

runtime::RuntimeHooks hooksOf(Host& host) {
  runtime::RuntimeHooks hooks;
  hooks.SetRuntimeState = [&host](std::string_view id, std::string_view state) {
    return host.setRuntimeState(id, state);
  };
  hooks.ReleaseModule = [&host](std::string_view id,
                                std::string_view digest) -> Result<std::optional<std::string>> {
    std::string archive;
    {
      std::lock_guard lock(host.mu);
      const RegistryPlugin* entry = nullptr;
      for (const RegistryPlugin& p : host.registry.Plugins) {
        if (p.ID == id) {
          entry = &p;
          break;
        }
      }
      if (!entry) return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
      archive = ZAR_TRY(host.archivePathFor(digest, *entry));
    }
    plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
    std::optional<std::string> member = runtimeops::moduleMember(manifest);
    if (!member) return std::optional<std::string>();
    return std::optional<std::string>(
        ZAR_TRY(plugincontract::readZIPMemberBounded(archive, *member, runtime::kMaxGuestModuleBytes)));
  };
  // OnDisable stays empty: the browser-bridge coordinator that would end sessions is a
  // seam that nothing fills in this build.
  return hooks;
}

}  // namespace

zar::Status Host::startRuntimeWorkers(std::string_view id, std::string_view content_digest, int target) {
  std::lock_guard start(runtimeStartMu);
  if (!runtime) runtime = std::make_shared<runtime::runtimeSupervisor>();
  std::string exe = ZAR_TRY(WorkerExecutable());
  return runtime::startRuntimeWorkers(base::Context::Background(), *runtime, exe, id, content_digest, target,
                                      hooksOf(*this));
}

void Host::stopRuntime(std::string_view id) {
  std::shared_ptr<runtime::runtimeSupervisor> supervisor;
  {
    std::lock_guard start(runtimeStartMu);
    supervisor = runtime;
  }
  runtime::runtimeSupervisor none;
  runtime::stopRuntime(supervisor ? *supervisor : none, id, hooksOf(*this));
}

}  // namespace zar::plugins
