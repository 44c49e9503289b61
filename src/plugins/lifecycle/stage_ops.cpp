#include "plugins/lifecycle/stage_ops.h"

#include <mutex>
#include <string>

#include "base/fsutil.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {

Result<Stage> PluginStage(RegistryTransactions* host, const StageReader& reader) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  // The reload replaces the host's copy, which the host lock guards; staging itself
  // works on its own copy without the lock.
  auto reload = [host]() -> Result<TrustStoreFile> {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(host->reloadTrustStore());
    return cloneTrustStore(host->TrustStoreLocked());
  };
  return stageArchive(host->ProjectRoot(), reader, reload, base::Time::Now());
}

Result<Stage> PluginInspect(RegistryTransactions* host, std::string_view token) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  return inspectStage(host->ProjectRoot(), token, base::Time::Now());
}

Result<Stage> PluginRefreshStageInspect(RegistryTransactions* host, std::string_view token) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  if (!validStageToken(token)) return plugincontract::FailIssue("plugin.stage_not_found", "unknown stage token");
  base::MutexLock lock(host->Mutex());
  auto reload = [host]() REQUIRES(host->Mutex()) -> Result<TrustStoreFile> {
    ZAR_CHECK(host->reloadTrustStore());
    return cloneTrustStore(host->TrustStoreLocked());
  };
  return refreshStageInspect(host->ProjectRoot(), token, reload, base::Time::Now());
}

Status PluginDropStage(RegistryTransactions* host, std::string_view token) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string trimmed(base::TrimSpace(token));
  // The token is checked before it names a folder: nothing outside the staging folder
  // can be reached through it.
  if (!validStageToken(trimmed)) return plugincontract::FailIssue("plugin.stage_not_found", "unknown stage token");
  const std::string dir = stageFolder(host->ProjectRoot(), trimmed);
  if (!base::Exists(dir)) return plugincontract::FailIssue("plugin.stage_not_found", "unknown stage token");
  return base::RemoveAll(dir);
}

}  // namespace zar::plugins
