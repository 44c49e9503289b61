// The host following registry.json and the trust store that other processes write: the
// plugin commands change them while a server runs, and the server must run, offer and
// list what the files say from its next request on.
#include <map>
#include <string>
#include <utility>

#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

// The releases that run: an enabled entry's active release, by plugin id.
std::map<std::string, std::string> runningReleases(const RegistryFile& reg) {
  std::map<std::string, std::string> out;
  for (const RegistryPlugin& p : reg.Plugins) {
    if (p.Enabled && p.DurableState == "enabled") out.emplace(p.ID, p.ActiveContentDigest);
  }
  return out;
}

}  // namespace

zar::Status Host::followFiles() {
  std::map<std::string, std::string> before, after;
  {
    std::lock_guard lock(mu);
    // Taken before the reads: a change made while reading shows as a new stamp next time.
    std::vector<base::FileStamp> now = base::StampsOf({RegistryPath(root), TrustStorePath(root)});
    if (now == followedStamps) return {};
    RegistryFile reg = ZAR_TRY(loadRegistry(root));
    before = runningReleases(registry);
    // Every save advances the etag, save the runtime state this host records itself:
    // records built from this etag stand, and the archives are not scanned again.
    const bool rebuild = reg.ETag != recordsETag;
    registry = std::move(reg);
    // A trust store that cannot be read keeps the copy, as at every other reload.
    (void)reloadTrustStore();
    if (rebuild) {
      ZAR_CHECK(reloadRecords());
      dropRuntimeCachesLocked();
    }
    followedStamps = std::move(now);
    after = runningReleases(registry);
  }
  // What another process turned off stops here too; nothing of it outlives the change.
  const base::Context bg = base::Context::Background();
  for (const auto& [id, digest] : before) {
    auto it = after.find(id);
    if (it != after.end() && it->second == digest) continue;
    OnServiceSchedulerPluginDisabled(bg, id, "plugin.disable");
    (void)CancelPluginJobsForPlugin(id);
    stopRuntime(id);
  }
  for (const auto& [id, digest] : after) {
    auto it = before.find(id);
    if (it != before.end() && it->second == digest) continue;
    OnServiceSchedulerPluginEnabled(bg, id);
  }
  return {};
}

}  // namespace zar::plugins
