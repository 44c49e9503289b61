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

// What a change of the files turned off and on, for the calls made once mu is released.
struct Host::followedChange {
  std::map<std::string, std::string> before, after;
};

zar::Status Host::followFilesLocked(followedChange& change) {
  // Taken before the reads: a change made while reading shows as a new stamp next time.
  std::vector<base::FileStamp> now = base::StampsOf({RegistryPath(root), TrustStorePath(root)});
  if (now == followedStamps) return {};
  RegistryFile reg = ZAR_TRY(loadRegistry(root));
  change.before = runningReleases(registry);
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
  change.after = runningReleases(registry);
  return {};
}

void Host::applyFollowedChange(const followedChange& change) {
  // What another process turned off stops here too; nothing of it outlives the change.
  const base::Context bg = base::Context::Background();
  for (const auto& [id, digest] : change.before) {
    auto it = change.after.find(id);
    if (it != change.after.end() && it->second == digest) continue;
    OnServiceSchedulerPluginDisabled(bg, id, "plugin.disable");
    (void)CancelPluginJobsForPlugin(id);
    stopRuntime(id);
  }
  for (const auto& [id, digest] : change.after) {
    auto it = change.before.find(id);
    if (it != change.before.end() && it->second == digest) continue;
    OnServiceSchedulerPluginEnabled(bg, id);
  }
}

zar::Status Host::followFiles() {
  followedChange change;
  {
    base::MutexLock lock(mu);
    ZAR_CHECK(followFilesLocked(change));
  }
  applyFollowedChange(change);
  return {};
}

Result<std::pair<std::vector<Record>, RegistryFile>> Host::FollowedListing() {
  followedChange change;
  std::pair<std::vector<Record>, RegistryFile> out;
  {
    base::MutexLock lock(mu);
    ZAR_CHECK(followFilesLocked(change));
    out = {records, cloneRegistry(registry)};
  }
  applyFollowedChange(change);
  return out;
}

}  // namespace zar::plugins
