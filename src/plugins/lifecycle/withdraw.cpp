#include "plugins/lifecycle/withdraw.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/hooks.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/host/paths.h"
#include "plugins/lifecycle/registry_write.h"
#include "plugins/state/commit_journal.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

bool hasRelease(const RegistryPlugin& entry, std::string_view digest) {
  return std::any_of(entry.Releases.begin(), entry.Releases.end(),
                     [&](const RegistryRelease& r) { return r.ContentDigest == digest; });
}

std::unexpected<Error> unknownPlugin(const std::string& id) { return FailIssue("plugin.not_found", "unknown plugin " + id); }

// What the release's withdrawal stops beside the host, in the order disabling stops it:
// scheduled services, unfinished jobs, workers and bridge sessions, then the
// inspector results and the search text they fed. Called without the host lock.
Status stopQuarantinedRelease(LifecycleHost& host, const std::string& id, const std::vector<std::string>& paths) {
  const base::Context bg = base::Context::Background();
  // Queued work of a quarantined release must not run: its services and jobs go with
  // its workers.
  host.OnServiceSchedulerPluginDisabled(bg, id, "plugin.quarantine");
  const Status jobs_cancelled = host.CancelPluginJobsForPlugin(id);
  host.stopRuntime(id);
  ZAR_CHECK(purgePluginInspectorPartition(host.ProjectRoot(), id));
  ZAR_CHECK(host.refreshSearchPaths(bg, paths));
  return jobs_cancelled;
}

Result<Record> quarantine(LifecycleHost& host, base::MutexLock& lock, const std::string& id, const std::string& digest,
                          const std::string& reason, const std::string& actor)
    REQUIRES(host.Mutex()) NO_THREAD_SAFETY_ANALYSIS {
  if (!validQuarantineReason(reason)) {
    return FailIssue("plugin.precondition_failed",
                     "quarantine reason must be 1\u2013128 characters matching [a-z][a-z0-9._-]*");
  }
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return unknownPlugin(id);
  if (digest.empty() || digest != current->ActiveContentDigest) {
    return FailIssue("plugin.digest_stale", "quarantine digest is not the active content digest");
  }
  if (!hasRelease(*current, digest)) {
    return FailIssue("plugin.release_not_found", "quarantine digest is not an installed release");
  }

  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  entry.DurableState = "quarantined";
  entry.Enabled = false;
  entry.RuntimeState.clear();
  entry.Approval.reset();
  for (RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest == digest) r.Approval.reset();
  }
  entry.Quarantine = RegistryQuarantine{digest, reason, at, actor};
  entry.UpdateHistory.push_back(RegistryHistoryEntry{"quarantined", at, actor, "", digest, "", reason});
  ZAR_CHECK(commitRegistry(host, expected, std::move(next)));
  // The release no longer counts as enabled: nothing cached from it may be resolved.
  host.dropRuntimeCachesLocked();
  const std::vector<std::string> paths = ZAR_TRY(host.pluginSearchPaths(id, digest));

  lock.unlock();
  Status stopped = stopQuarantinedRelease(host, id, paths);
  lock.lock();
  ZAR_CHECK(std::move(stopped));
  return host.PluginGetLocked(id);
}

Result<Record> removeRelease(LifecycleHost& host, base::MutexLock& lock, const std::string& id,
                             const std::string& given_digest, const std::string& actor)
    REQUIRES(host.Mutex()) NO_THREAD_SAFETY_ANALYSIS {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return unknownPlugin(id);
  const std::string digest = given_digest.empty() ? current->ActiveContentDigest : given_digest;
  if (digest.empty()) return FailIssue("plugin.digest_stale", "remove requires a content digest");
  if (!hasRelease(*current, digest)) {
    return FailIssue("plugin.release_not_found", "remove digest is not an installed release");
  }
  const std::string state = current->DurableState.empty() ? "installed-disabled" : current->DurableState;
  const std::string& runtime = current->RuntimeState;
  if (current->Enabled || state == "enabled" || runtime == "ready" || runtime == "degraded" ||
      runtime == "starting") {
    return FailIssue("plugin.precondition_failed", "remove while enabled");
  }
  if (state != "installed-disabled" && state != "quarantined") {
    return FailIssue("plugin.precondition_failed", "remove from " + state);
  }
  const std::vector<std::string> archives = ZAR_TRY(archivePathsFor(host.ProjectRoot(), digest, *current));
  const std::vector<std::string> paths = ZAR_TRY(host.pluginSearchPaths(id, digest));

  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  std::erase_if(entry.Releases, [&](const RegistryRelease& r) { return r.ContentDigest == digest; });
  if (entry.ActiveContentDigest == digest) entry.ActiveContentDigest.clear();
  if (entry.Approval && entry.Approval->ContentDigest == digest) entry.Approval.reset();
  if (entry.Grants && entry.Grants->ContentDigest == digest) entry.Grants.reset();
  if (entry.Quarantine && entry.Quarantine->ContentDigest == digest) entry.Quarantine.reset();
  const bool remains = !entry.Releases.empty();
  if (remains) {
    if (entry.DurableState == "quarantined" && !entry.Quarantine) {
      entry.DurableState = "installed-disabled";
      entry.Enabled = false;
      entry.RuntimeState.clear();
    }
    RegistryHistoryEntry removed;
    removed.Event = "removed";
    removed.At = at;
    removed.Actor = actor;
    removed.FromContentDigest = digest;
    entry.UpdateHistory.push_back(std::move(removed));
  } else {
    std::erase_if(next.Plugins, [&](const RegistryPlugin& p) { return p.ID == id; });
  }
  ZAR_CHECK(saveRegistryCAS(host.ProjectRoot(), expected, next));
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  host.dropRuntimeCachesLocked();

  // The registry no longer names these files; one that cannot be deleted is only a
  // leftover, which the record list then shows as a discovered archive.
  for (const std::string& path : archives) (void)::unlink(path.c_str());
  ZAR_CHECK(purgePluginInspectorPartition(host.ProjectRoot(), id));
  ZAR_CHECK(purgeExecutableInspectPartition(host.ProjectRoot(), id));
  ZAR_CHECK(host.reloadRecords());

  lock.unlock();
  Status refreshed = host.refreshSearchPaths(base::Context::Background(), paths);
  lock.lock();
  ZAR_CHECK(std::move(refreshed));
  if (const RegistryPlugin* kept = registryEntry(host.RegistryLocked(), id); kept && !kept->Releases.empty()) {
    return host.PluginGetLocked(id);
  }
  Record gone;
  gone.ID = id;
  return gone;
}

Result<Record> purgeState(LifecycleHost& host, base::MutexLock& lock, const std::string& id, bool confirm)
    REQUIRES(host.Mutex()) NO_THREAD_SAFETY_ANALYSIS {
  // The id names a folder below the data folder: one that could name another is
  // refused before anything is read.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos) {
    return unknownPlugin(id);
  }
  if (!confirm) return FailIssue("plugin.precondition_failed", "purge-state requires confirmation");
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  if (registryEntry(host.RegistryLocked(), id) == nullptr) return unknownPlugin(id);
  ZAR_CHECK(base::RemoveAll(PluginDataDir(host.ProjectRoot(), id)));
  // An unfinished commit journal would bring the purged records back at the next load.
  ZAR_CHECK(state::removeStateCommitJournal(host.ProjectRoot(), id));

  // A new etag makes every client's copy stale. The recorded state schema described the
  // state just deleted; kept, it would refuse a later update against nothing.
  RegistryFile next = draftRegistry(host.RegistryLocked(), operationStamp());
  registryEntry(next, id)->StateSchema.reset();
  ZAR_CHECK(commitRegistry(host, expected, std::move(next)));

  lock.unlock();
  host.stopRuntime(id);
  lock.lock();
  return host.PluginGetLocked(id);
}

}  // namespace

bool validQuarantineReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 128) return false;
  if (reason[0] < 'a' || reason[0] > 'z') return false;
  return std::all_of(reason.begin() + 1, reason.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

Result<std::vector<std::string>> archivePathsFor(const std::string& root, std::string_view content_digest,
                                                 const RegistryPlugin& entry) {
  std::set<std::string, std::less<>> wanted;
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest != content_digest) continue;
    for (const RegistryTransport& t : r.Transports) {
      if (!t.ArchiveDigest.empty()) wanted.insert(t.ArchiveDigest);
    }
  }
  std::vector<std::string> out;
  if (wanted.empty()) return out;
  const std::string dir = Dir(root);
  auto listed = base::ReadDir(dir);
  if (!listed) {
    if (listed.error().Is(base::ErrNotExist)) return out;
    return Fail(listed.error());
  }
  for (const base::DirEntry& e : *listed) {
    if (e.IsDir()) continue;
    const std::string path = base::Join(dir, e.name);
    auto digest = archiveSHA256(path);
    if (digest && wanted.contains(*digest)) out.push_back(path);
  }
  return out;
}

Result<Record> PluginQuarantineRelease(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                                       std::string_view reason, std::string_view actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  const std::string who = ZAR_TRY(operationActor(actor));
  return quarantine(*host, lock, std::string(base::TrimSpace(id)), std::string(base::TrimSpace(content_digest)),
                    std::string(base::TrimSpace(reason)), who);
}

Result<Record> PluginRemove(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                            std::string_view actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  const std::string who = ZAR_TRY(operationActor(actor));
  return removeRelease(*host, lock, std::string(base::TrimSpace(id)), std::string(base::TrimSpace(content_digest)),
                       who);
}

Result<Record> PluginPurgeState(LifecycleHost* host, std::string_view id, bool confirm, std::string_view actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(operationActor(actor));
  return purgeState(*host, lock, std::string(base::TrimSpace(id)), confirm);
}

}  // namespace zar::plugins
