#include "plugins/lifecycle/installed_report.h"

#include <mutex>
#include <optional>

#include "base/strings.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_transactions.h"

namespace zar::plugins {
namespace {

InspectReport installedStubReport(const Record& rec) {
  InspectReport r;
  r.ID = rec.ID;
  r.Name = rec.ID;
  r.Version = rec.Version;
  r.ContentDigest = rec.ContentDigest;
  r.ArchiveDigest = rec.ArchiveDigest;
  r.LicenseExpression = "NOASSERTION";
  r.ReleaseTrust = base::TrimSpace(rec.ReleaseTrust).empty() ? "unsigned" : rec.ReleaseTrust;
  return r;
}

}  // namespace

Result<InspectReport> PluginInstalledReport(RegistryTransactions* host, std::string_view id) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  Record rec;
  std::optional<std::string> archive;
  std::string digest;
  {
    base::MutexLock lock(host->Mutex());
    rec = ZAR_TRY(host->PluginGetLocked(id));
    if (rec.Kind != "v1" || base::TrimSpace(rec.ContentDigest).empty()) return installedStubReport(rec);
    RegistryPlugin none;
    const RegistryPlugin* entry = &none;
    for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
      if (p.ID == id) {
        entry = &p;
        break;
      }
    }
    digest = entry->ActiveContentDigest.empty() ? rec.ContentDigest : entry->ActiveContentDigest;
    // No stored archive for the digest falls back to the stub rather than failing.
    if (auto path = host->archivePathFor(digest, *entry)) archive = *path;
  }
  if (!archive) return installedStubReport(rec);
  plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(*archive));
  InspectReport r = inspectReportFromManifest(manifest, digest, rec.ArchiveDigest);
  if (std::string_view trimmed = base::TrimSpace(id); !trimmed.empty()) {
    r.IconPath = "/api/v1/plugins/" + std::string(trimmed) + "/icons/current";
  }
  if (!base::TrimSpace(rec.ReleaseTrust).empty()) r.ReleaseTrust = rec.ReleaseTrust;
  return r;
}

}  // namespace zar::plugins
