#include "plugins/lifecycle/enable.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/hooks.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/lifecycle/inspect.h"
#include "plugins/lifecycle/registry_write.h"
#include "plugins/lifecycle/reverify.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;
using plugincontract::manifest::GrantEntry;

const RegistryRelease* releaseOf(const RegistryPlugin& entry, std::string_view digest) {
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest == digest) return &r;
  }
  return nullptr;
}

std::string durableStateOf(const RegistryPlugin& entry) {
  return entry.DurableState.empty() ? "installed-disabled" : entry.DurableState;
}

// Two releases under one version text are different contents the operator could take
// for each other; enabling either is a choice that must be acknowledged.
bool needsRepackAcknowledgement(const RegistryPlugin& entry, const RegistryRelease& release) {
  for (const RegistryTransport& t : release.Transports) {
    if (t.VersionRepacked) return true;
  }
  if (release.Version.empty()) return false;
  return std::any_of(entry.Releases.begin(), entry.Releases.end(), [&](const RegistryRelease& other) {
    return other.ContentDigest != release.ContentDigest && other.Version == release.Version;
  });
}

// The registry write both operations end their checks with: the entry's new state on a
// deep copy, the compare-and-swap save against expected, and the host adopting it.
Status writeEnabled(LifecycleHost& host, const std::string& expected, std::string_view id, std::string_view digest,
                    std::string_view actor, bool enabled) REQUIRES(host.Mutex()) {
  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  entry.DurableState = enabled ? "enabled" : "installed-disabled";
  entry.Enabled = enabled;
  entry.RuntimeState.clear();
  RegistryHistoryEntry h;
  h.Event = enabled ? "enabled" : "disabled";
  h.At = at;
  h.Actor = std::string(actor);
  h.ToContentDigest = std::string(digest);
  entry.UpdateHistory.push_back(std::move(h));
  Status st = commitRegistry(host, expected, std::move(next));
  // Also after a refused save: an emptied cache only costs a rebuild, a stale one
  // would serve a release that is no longer enabled.
  host.dropRuntimeCachesLocked();
  return st;
}

// Everything of enabling that runs under the host lock, up to the adopted registry.
Status enableLocked(LifecycleHost& host, const std::string& id, const std::string& digest, const std::string& actor,
                    bool acknowledged) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* entry = registryEntry(host.RegistryLocked(), id);
  if (entry == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  const std::string state = durableStateOf(*entry);
  if (state == "quarantined") return FailIssue("plugin.quarantined", "enable while quarantined");
  if (digest.empty() || digest != entry->ActiveContentDigest) {
    return FailIssue("plugin.digest_stale", "enable digest is not the active content digest");
  }
  const RegistryRelease* release = releaseOf(*entry, digest);
  if (release == nullptr) return FailIssue("plugin.release_not_found", "enable digest is not an installed release");
  if (entry->Enabled && state == "enabled") return FailIssue("plugin.already_enabled", "release is already enabled");
  if (!entry->Approval || entry->Approval->ContentDigest != digest) {
    return FailIssue("plugin.precondition_failed", "enable without approval");
  }
  if (state != "approved" && state != "installed-disabled") {
    return FailIssue("plugin.precondition_failed", "enable from " + state);
  }
  if (!acknowledged && needsRepackAcknowledgement(*entry, *release)) {
    return FailIssue("plugin.version_repacked", "enable requires version-repacked acknowledgement");
  }

  const std::string archive = ZAR_TRY(host.archivePathFor(digest, *entry));
  const plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
  std::vector<std::string> requested;
  for (const CapabilityRequestSummary& r : capabilityRequests(manifest)) requested.push_back(r.Capability);
  std::vector<GrantEntry> granted;
  if (entry->Grants && entry->Grants->ContentDigest == digest) {
    for (const RegistryGrant& g : entry->Grants->Grants) granted.push_back({g.Capability});
  }
  ZAR_CHECK(plugincontract::manifest::GrantsCoverRequests(requested, granted));
  // The archive on disk is what runs next: an archive changed since the install must
  // not start, however well the registry speaks of it.
  ZAR_CHECK(inspectInstalledArchive(archive, digest));

  return writeEnabled(host, expected, id, digest, actor, true);
}

// Everything of disabling that runs under the host lock: whether there is anything to
// do, the write, and the search paths that the purge will leave without their text.
struct disablePlan {
  bool Unchanged = false;
  std::vector<std::string> SearchPaths;
};

Result<disablePlan> disableLocked(LifecycleHost& host, const std::string& id, const std::string& digest,
                                  const std::string& actor) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* entry = registryEntry(host.RegistryLocked(), id);
  if (entry == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (digest.empty() || digest != entry->ActiveContentDigest) {
    return FailIssue("plugin.digest_stale", "disable digest is not the active content digest");
  }
  if (releaseOf(*entry, digest) == nullptr) {
    return FailIssue("plugin.release_not_found", "disable digest is not an installed release");
  }
  const std::string state = durableStateOf(*entry);
  if (state == "quarantined" || (state == "installed-disabled" && !entry->Enabled)) {
    // The records were built from the registry before this reload; the answer must
    // show the state on disk that made this a no-op, not the one another writer
    // replaced.
    ZAR_CHECK(host.reloadRecords());
    return disablePlan{.Unchanged = true};
  }
  ZAR_CHECK(writeEnabled(host, expected, id, digest, actor, false));
  disablePlan plan;
  plan.SearchPaths = ZAR_TRY(host.pluginSearchPaths(id, digest));
  return plan;
}

}  // namespace

std::vector<GrantEntry> grantsForRelease(std::string_view content_digest, const RegistryPlugin& entry) {
  std::vector<GrantEntry> out;
  if (std::optional<RegistryGrants> grants = releaseGrants(content_digest, entry)) {
    for (const RegistryGrant& g : grants->Grants) out.push_back({g.Capability});
  }
  return out;
}

Result<Record> PluginEnable(LifecycleHost* host, std::string_view raw_id, std::string_view raw_digest,
                            std::string_view raw_actor, bool acknowledge_version_repacked) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string id(base::TrimSpace(raw_id));
  const std::string digest(base::TrimSpace(raw_digest));
  {
    base::MutexLock lock(host->Mutex());
    const std::string actor = ZAR_TRY(operationActor(raw_actor));
    ZAR_CHECK(enableLocked(*host, id, digest, actor, acknowledge_version_repacked));
  }
  // The release stays enabled when its worker does not start: the runtime starts
  // workers again at the release's next invocation.
  ZAR_CHECK(host->startRuntimeWorkers(id, digest, 1));
  host->WarmPackageRuntimeForPlugin(id, digest);
  host->OnServiceSchedulerPluginEnabled(base::Context::Background(), id);
  host->emitPluginLifecycleEvent(base::Context::Background(), "plugin.enabled", id, digest);
  return host->PluginGet(id);
}

Result<Record> PluginDisable(LifecycleHost* host, std::string_view raw_id, std::string_view raw_digest,
                             std::string_view raw_actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string id(base::TrimSpace(raw_id));
  const std::string digest(base::TrimSpace(raw_digest));
  disablePlan plan;
  {
    base::MutexLock lock(host->Mutex());
    const std::string actor = ZAR_TRY(operationActor(raw_actor));
    plan = ZAR_TRY(disableLocked(*host, id, digest, actor));
    if (plan.Unchanged) return host->PluginGetLocked(id);
  }
  // Everything of the plugin goes, not only of this release: a worker, service, job or
  // stored row of an older release would otherwise outlive the disable.
  const base::Context bg = base::Context::Background();
  host->OnServiceSchedulerPluginDisabled(bg, id, "plugin.disable");
  // The disable is committed either way; jobs whose cancellation could not be saved
  // stay queued in the file, and the caller must hear of it rather than find them
  // running later. The rest of the sequence still runs first.
  const zar::Status jobs_cancelled = host->CancelPluginJobsForPlugin(id);
  host->stopRuntime(id);
  ZAR_CHECK(purgePluginInspectorPartition(host->ProjectRoot(), id));
  ZAR_CHECK(host->refreshSearchPaths(bg, plan.SearchPaths));
  ZAR_CHECK(purgeExecutableInspectPartition(host->ProjectRoot(), id));
  host->emitPluginLifecycleEvent(bg, "plugin.disabled", id, digest);
  ZAR_CHECK(jobs_cancelled);
  return host->PluginGet(id);
}

}  // namespace zar::plugins
