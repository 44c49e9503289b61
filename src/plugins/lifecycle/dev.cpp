#include "plugins/lifecycle/dev.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/archives.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/registry_write.h"
#include "plugins/lifecycle/release_change.h"
#include "plugins/lifecycle/reverify.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/lifecycle/withdraw.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

std::string devActor(std::string_view raw) {
  std::string actor(base::TrimSpace(raw));
  if (actor.empty()) actor = kDevActor;
  return actor;
}

// The grants of a development release: exactly its manifest's requests, checked as the
// operator's grants document would be.
Result<RegistryGrants> devGrantsFor(std::string_view id, std::string_view digest,
                                    const plugincontract::schema::Document& manifest) {
  const std::vector<Grant> grants = grantsFromManifest(manifest);
  const plugincontract::schema::Document document = grantsDocument(id, digest, grants);
  const std::string grant_digest = ZAR_TRY(computeGrantDigest(document));
  const std::string schema_root = ZAR_TRY(plugincontract::schema::SourceRoot());
  ZAR_CHECK(asGrantIssue(plugincontract::manifest::ValidateOperatorGrants(schema_root, manifest, document)));
  return RegistryGrants{std::string(digest), grant_digest, registryGrantsFrom(grants)};
}

RegistryApproval devApproval(std::string_view digest, const std::string& at, const std::string& actor) {
  return RegistryApproval{std::string(digest), at, actor, std::string(kDevApprovalNote)};
}

// A profile whose flag holds is kept and touched; anything else is replaced by a new one.
void touchDevProfile(RegistryPlugin& entry, const std::string& at) {
  if (entry.DevProfile && entry.DevProfile->LoopbackOnly) {
    entry.DevProfile->UpdatedAt = at;
    return;
  }
  entry.DevProfile = RegistryDevProfile{true, at, at};
}

void appendHistory(RegistryPlugin& entry, std::string event, const std::string& at, const std::string& actor,
                   const std::string& from, std::string_view to) {
  RegistryHistoryEntry h;
  h.Event = std::move(event);
  h.At = at;
  h.Actor = actor;
  h.FromContentDigest = from;
  h.ToContentDigest = std::string(to);
  entry.UpdateHistory.push_back(std::move(h));
}

// Without the host lock: one worker of the release, then its services and the
// "plugin.enabled" event whatever the start gave. The start's error is returned.
Status startDevRelease(LifecycleHost& host, base::MutexLock& lock, std::string_view id, std::string_view digest)
    REQUIRES(host.Mutex()) NO_THREAD_SAFETY_ANALYSIS {
  lock.unlock();
  Status started = host.startRuntimeWorkers(id, digest, 1);
  const base::Context bg = base::Context::Background();
  host.OnServiceSchedulerPluginEnabled(bg, id);
  host.emitPluginLifecycleEvent(bg, "plugin.enabled", id, digest);
  lock.lock();
  return started;
}

Result<Record> devUpdate(LifecycleHost& host, base::MutexLock& lock, const std::string& id, const std::string& token,
                         const std::string& archive_digest, const std::string& content_digest,
                         std::string_view raw_actor) REQUIRES(host.Mutex()) {
  const Stage stage = ZAR_TRY(inspectStage(host.ProjectRoot(), token, base::Time::Now()));
  if (stage.State != kStageStateVerified) return FailIssue("plugin.bad_archive", "dev update without verification");
  if (archive_digest != stage.ArchiveDigest || content_digest != stage.ContentDigest) {
    return FailIssue("plugin.digest_stale", "stage digest does not match dev update request");
  }
  if (id.empty() || id != stage.Report.ID) {
    return FailIssue("plugin.precondition_failed", "staged package id does not match dev update target");
  }
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (current->DurableState == "quarantined") return FailIssue("plugin.quarantined", "dev update while quarantined");
  const bool active = current->ActiveContentDigest == stage.ContentDigest;
  if (!active && digestInstalled(host.RegistryLocked(), stage.ContentDigest)) {
    return FailIssue("plugin.already_installed", "content digest already installed");
  }
  const std::string actor = devActor(raw_actor);
  if (active) return finalizeDevRelease(host, lock, id, stage.ContentDigest, actor);

  const std::string stage_dir = stageFolder(host.ProjectRoot(), token);
  const plugincontract::schema::Document manifest =
      ZAR_TRY(readInstalledManifest(base::Join(stage_dir, kStageArchiveFile)));
  ZAR_CHECK(checkStateSchema(*current, manifest));
  // A development release replaces its predecessor however its version reads; the
  // repack is only recorded.
  const bool repacked = isRepack(*current, stage);
  const CommittedArchive stored = ZAR_TRY(commitStagedArchive(host, stage, stage_dir));
  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  auto prepared = [&]() -> Result<RegistryGrants> {
    RegistryGrants grants = ZAR_TRY(devGrantsFor(id, stage.ContentDigest, manifest));
    // The stored file is what the worker runs: it is checked as enabling checks it.
    ZAR_CHECK(inspectInstalledArchive(stored.Path, stage.ContentDigest));
    return grants;
  }();
  if (!prepared) {
    discardCommitted(stored);
    return std::unexpected(prepared.error());
  }

  RegistryPlugin& entry = *registryEntry(next, id);
  const std::string previous = entry.ActiveContentDigest;
  // A development loop makes a release per run: at the limit the oldest one that is
  // neither active nor the one before it makes room, so the loop never stops on it.
  std::vector<std::string> spare_archives;
  if (entry.Releases.size() >= kMaxPluginReleases) {
    const std::string spare = oldestSpareRelease(entry);
    if (!spare.empty()) {
      auto archives = archivePathsFor(host.ProjectRoot(), spare, entry);
      if (!archives) {
        discardCommitted(stored);
        return std::unexpected(archives.error());
      }
      spare_archives = std::move(*archives);
      std::erase_if(entry.Releases, [&](const RegistryRelease& r) { return r.ContentDigest == spare; });
      if (entry.Approval && entry.Approval->ContentDigest == spare) entry.Approval.reset();
      if (entry.Grants && entry.Grants->ContentDigest == spare) entry.Grants.reset();
      appendHistory(entry, "removed", at, actor, spare, "");
    }
  }
  if (Status room = checkReleaseRoom(entry); !room) {
    discardCommitted(stored);
    return std::unexpected(room.error());
  }
  rememberReleaseAuthority(entry);
  entry.Releases.push_back(releaseFromStage(stage, at, repacked));
  entry.ActiveContentDigest = stage.ContentDigest;
  entry.DurableState = "enabled";
  entry.Enabled = true;
  entry.RuntimeState.clear();
  entry.StateSchema = stateSchemaOf(manifest);
  entry.Approval = devApproval(stage.ContentDigest, at, actor);
  entry.Grants = std::move(*prepared);
  rememberReleaseAuthority(entry);
  touchDevProfile(entry, at);
  appendHistory(entry, "dev_active_digest_changed", at, actor, previous, stage.ContentDigest);
  if (Status saved = saveRegistryCAS(host.ProjectRoot(), expected, next); !saved) {
    discardCommitted(stored);
    return std::unexpected(saved.error());
  }
  keepCommitted(stored);
  // The registry no longer names these files; one left behind is only a leftover.
  for (const std::string& path : spare_archives) (void)::unlink(path.c_str());
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  // The enabled release changed: nothing resolved from the one before may be served.
  host.dropRuntimeCachesLocked();
  const std::vector<std::string> paths = ZAR_TRY(retirePreviousRelease(host, id, previous, stage_dir));
  ZAR_CHECK(stopRetiredRuntime(host, lock, id, paths));
  ZAR_CHECK(startDevRelease(host, lock, id, stage.ContentDigest));
  return host.PluginGetLocked(id);
}

}  // namespace

Result<Record> finalizeDevRelease(LifecycleHost& host, base::MutexLock& lock, std::string_view id,
                                  std::string_view digest, std::string_view actor) REQUIRES(host.Mutex()) {
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  // A development release is the author's, never the operator's lifting of a
  // quarantine: only removing the release ends one.
  if (current->DurableState == "quarantined") return FailIssue("plugin.quarantined", "enable while quarantined");
  const std::string archive = ZAR_TRY(host.archivePathFor(digest, *current));
  const plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
  RegistryGrants grants = ZAR_TRY(devGrantsFor(id, digest, manifest));
  const bool start = !(current->Enabled && current->DurableState == "enabled");
  if (start) ZAR_CHECK(inspectInstalledArchive(archive, digest));

  const std::string expected = host.RegistryLocked().ETag;
  const std::string at = operationStamp();
  const std::string who(actor);
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  touchDevProfile(entry, at);
  if (entry.DurableState.empty() || entry.DurableState == "installed-disabled") {
    entry.DurableState = "approved";
    entry.Approval = devApproval(digest, at, who);
    appendHistory(entry, "approved", at, who, "", digest);
  }
  if (!entry.Grants || entry.Grants->ContentDigest != digest) {
    entry.Grants = std::move(grants);
    appendHistory(entry, "grants_updated", at, who, "", digest);
  }
  rememberReleaseAuthority(entry);
  if (start) {
    entry.DurableState = "enabled";
    entry.Enabled = true;
    entry.RuntimeState.clear();
    appendHistory(entry, "enabled", at, who, "", digest);
  }
  ZAR_CHECK(commitRegistry(host, expected, std::move(next)));
  if (start) ZAR_CHECK(startDevRelease(host, lock, id, digest));
  return host.PluginGetLocked(id);
}

Result<Record> PluginDevUpdate(LifecycleHost* host, std::string_view id, std::string_view token,
                               std::string_view archive_digest, std::string_view content_digest,
                               std::string_view actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return devUpdate(*host, lock, std::string(base::TrimSpace(id)), std::string(base::TrimSpace(token)),
                   std::string(base::TrimSpace(archive_digest)), std::string(base::TrimSpace(content_digest)), actor);
}

Result<Record> PluginDev(LifecycleHost* host, std::string_view raw_token, std::string_view raw_archive_digest,
                         std::string_view raw_content_digest, std::string_view raw_actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string token(base::TrimSpace(raw_token));
  const std::string archive_digest(base::TrimSpace(raw_archive_digest));
  const std::string content_digest(base::TrimSpace(raw_content_digest));
  base::MutexLock lock(host->Mutex());
  const Stage stage = ZAR_TRY(inspectStage(host->ProjectRoot(), token, base::Time::Now()));
  if (stage.State != kStageStateVerified) return FailIssue("plugin.bad_archive", "dev without verification");
  if (archive_digest != stage.ArchiveDigest || content_digest != stage.ContentDigest) {
    return FailIssue("plugin.digest_stale", "stage digest does not match dev request");
  }
  ZAR_CHECK(host->ReloadRegistryLocked());
  const std::string& id = stage.Report.ID;
  const std::string actor = devActor(raw_actor);
  if (const RegistryPlugin* known = registryEntry(host->RegistryLocked(), id)) {
    // The active release itself: nothing to install, and the stage stays until it
    // expires.
    if (known->ActiveContentDigest == stage.ContentDigest) {
      return finalizeDevRelease(*host, lock, id, stage.ContentDigest, actor);
    }
    lock.unlock();
    return PluginDevUpdate(host, id, token, archive_digest, content_digest, actor);
  }
  // Requests that no grants document can hold would leave a plugin installed that this
  // call can never enable: refused before anything is written.
  const plugincontract::schema::Document manifest =
      ZAR_TRY(readInstalledManifest(base::Join(stageFolder(host->ProjectRoot(), token), kStageArchiveFile)));
  ZAR_CHECK(devGrantsFor(id, stage.ContentDigest, manifest));
  lock.unlock();
  const Record installed = ZAR_TRY(PluginInstall(host, token, archive_digest, content_digest));
  lock.lock();
  return finalizeDevRelease(*host, lock, id, installed.ContentDigest, actor);
}

}  // namespace zar::plugins
