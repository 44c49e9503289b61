#include "plugins/lifecycle/icons.h"

#include <mutex>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/icon/icon.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {

Result<std::string> readIconFromZip(const std::string& path) {
  plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(path));
  const std::string icon(base::TrimSpace(plugincontract::manifest::textOf(&manifest, "icon")));
  if (icon.empty()) return plugincontract::FailIssue("plugin.manifest_invalid", "icon is required");
  std::string bytes = ZAR_TRY(plugincontract::readZIPMemberBounded(path, icon, plugincontract::kMaxMemberBytes));
  ZAR_CHECK(plugincontract::icon::ValidatePluginIcon(bytes));
  return bytes;
}

Result<std::string> PluginIcon(RegistryTransactions* host, std::string_view id) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  std::string archive;
  {
    base::MutexLock lock(host->Mutex());
    Record rec = ZAR_TRY(host->PluginGetLocked(id));
    if (rec.Kind != "v1" || base::TrimSpace(rec.ContentDigest).empty()) {
      return plugincontract::FailIssue("plugin.not_found", "plugin has no installed v1 icon");
    }
    const RegistryPlugin* entry = nullptr;
    for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
      if (p.ID == rec.ID) {
        entry = &p;
        break;
      }
    }
    if (entry == nullptr) return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
    const std::string digest = entry->ActiveContentDigest.empty() ? rec.ContentDigest : entry->ActiveContentDigest;
    archive = ZAR_TRY(host->archivePathFor(digest, *entry));
  }
  return readIconFromZip(archive);
}

Result<std::string> PluginStageIcon(RegistryTransactions* host, std::string_view token) {
  ZAR_CHECK(PluginInspect(host, token));
  const std::string archive = base::Join(stageFolder(host->ProjectRoot(), token), kStageArchiveFile);
  if (auto info = base::Stat(archive); !info) {
    if (info.error().Is(base::ErrNotExist)) {
      return plugincontract::FailIssue("plugin.stage_not_found", "unknown stage token");
    }
    return std::unexpected(info.error());
  }
  return readIconFromZip(archive);
}

}  // namespace zar::plugins
