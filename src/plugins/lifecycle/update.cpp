#include "plugins/lifecycle/update.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/inspect.h"
#include "plugins/lifecycle/registry_write.h"
#include "plugins/lifecycle/release_change.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

RegistryHistoryEntry historyEntry(std::string event, const std::string& at, const std::string& actor,
                                  const std::string& from, const std::string& to) {
  RegistryHistoryEntry h;
  h.Event = std::move(event);
  h.At = at;
  h.Actor = actor;
  h.FromContentDigest = from;
  h.ToContentDigest = to;
  return h;
}

// What the locked part of an update or rollback hands to the unlocked part.
struct retired {
  std::vector<std::string> SearchPaths;
};

Result<retired> updateLocked(LifecycleHost& host, const std::string& id, const std::string& token,
                             const std::string& archive_digest, const std::string& content_digest,
                             const std::string& actor, bool acknowledged) REQUIRES(host.Mutex()) {
  const Stage stage = ZAR_TRY(inspectStage(host.ProjectRoot(), token, base::Time::Now()));
  if (stage.State != kStageStateVerified) return FailIssue("plugin.bad_archive", "update without verification");
  if (archive_digest != stage.ArchiveDigest || content_digest != stage.ContentDigest) {
    return FailIssue("plugin.digest_stale", "stage digest does not match update request");
  }
  if (id.empty() || id != stage.Report.ID) {
    return FailIssue("plugin.precondition_failed", "staged package id does not match update target");
  }

  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (current->DurableState == "quarantined") return FailIssue("plugin.quarantined", "update while quarantined");
  if (digestInstalled(host.RegistryLocked(), stage.ContentDigest)) {
    return FailIssue("plugin.already_installed", "content digest already installed");
  }
  const std::string stage_dir = stageFolder(host.ProjectRoot(), token);
  const plugincontract::schema::Document manifest =
      ZAR_TRY(readInstalledManifest(base::Join(stage_dir, kStageArchiveFile)));
  ZAR_CHECK(checkStateSchema(*current, manifest));
  const bool repacked = isRepack(*current, stage);
  if (repacked && !acknowledged) {
    return FailIssue("plugin.version_repacked", "update requires version-repacked acknowledgement");
  }
  ZAR_CHECK(checkReleaseRoom(*current));
  const CommittedArchive stored = ZAR_TRY(commitStagedArchive(host, stage, stage_dir));

  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  const std::string previous = entry.ActiveContentDigest;
  // The release that stops being active keeps the approval and grants it had.
  rememberReleaseAuthority(entry);
  entry.Releases.push_back(releaseFromStage(stage, at, repacked));
  entry.ActiveContentDigest = stage.ContentDigest;
  entry.DurableState = "installed-disabled";
  entry.Enabled = false;
  entry.RuntimeState.clear();
  entry.StateSchema = stateSchemaOf(manifest);
  entry.UpdateHistory.push_back(historyEntry("active_digest_changed", at, actor, previous, stage.ContentDigest));
  if (Status saved = saveRegistryCAS(host.ProjectRoot(), expected, next); !saved) {
    discardCommitted(stored);
    return std::unexpected(saved.error());
  }
  keepCommitted(stored);
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  host.dropRuntimeCachesLocked();
  return retired{ZAR_TRY(retirePreviousRelease(host, id, previous, stage_dir))};
}

// The approval a rollback restores for target: the first release of target carrying
// one, else the entry's own when it names target.
std::optional<RegistryApproval> approvalForRelease(std::string_view target, const RegistryPlugin& entry) {
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest == target && r.Approval) return r.Approval;
  }
  if (entry.Approval && entry.Approval->ContentDigest == target) return entry.Approval;
  return std::nullopt;
}

Result<retired> rollbackLocked(LifecycleHost& host, const std::string& id, const std::string& target,
                               const std::string& actor) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (current->DurableState == "quarantined") return FailIssue("plugin.quarantined", "rollback while quarantined");
  bool recorded = false;
  for (const RegistryRelease& r : current->Releases) recorded = recorded || r.ContentDigest == target;
  if (!recorded) return FailIssue("plugin.release_not_found", "rollback digest is not an installed release");
  if (target == current->ActiveContentDigest) {
    return FailIssue("plugin.precondition_failed", "rollback target is already the active digest");
  }
  std::optional<RegistryApproval> approval = approvalForRelease(target, *current);
  if (!approval) return FailIssue("plugin.precondition_failed", "rollback without approval on target");

  const std::string archive = ZAR_TRY(host.archivePathFor(target, *current));
  const plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
  std::optional<RegistryGrants> grants = releaseGrants(target, *current);
  std::vector<std::string> requested;
  for (const CapabilityRequestSummary& r : capabilityRequests(manifest)) requested.push_back(r.Capability);
  ZAR_CHECK(plugincontract::manifest::GrantsCoverRequests(requested, grantsForRelease(target, *current)));
  ZAR_CHECK(checkStateSchema(*current, manifest));

  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  const std::string previous = entry.ActiveContentDigest;
  rememberReleaseAuthority(entry);
  entry.ActiveContentDigest = target;
  entry.DurableState = "approved";
  entry.Enabled = false;
  entry.RuntimeState.clear();
  entry.StateSchema = stateSchemaOf(manifest);
  entry.Approval = std::move(approval);
  entry.Grants = std::move(grants);
  entry.UpdateHistory.push_back(historyEntry("rollback", at, actor, previous, target));
  ZAR_CHECK(saveRegistryCAS(host.ProjectRoot(), expected, next));
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  host.dropRuntimeCachesLocked();
  return retired{ZAR_TRY(retirePreviousRelease(host, id, previous, ""))};
}

}  // namespace

Result<Record> PluginUpdate(LifecycleHost* host, std::string_view raw_id, std::string_view raw_token,
                            std::string_view raw_archive_digest, std::string_view raw_content_digest,
                            std::string_view raw_actor, bool acknowledge_version_repacked) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string id(base::TrimSpace(raw_id));
  const std::string token(base::TrimSpace(raw_token));
  const std::string archive_digest(base::TrimSpace(raw_archive_digest));
  const std::string content_digest(base::TrimSpace(raw_content_digest));
  base::MutexLock lock(host->Mutex());
  const std::string actor = ZAR_TRY(operationActor(raw_actor));
  const retired done =
      ZAR_TRY(updateLocked(*host, id, token, archive_digest, content_digest, actor, acknowledge_version_repacked));
  ZAR_CHECK(stopRetiredRuntime(*host, lock, id, done.SearchPaths));
  return host->PluginGetLocked(id);
}

Result<Record> PluginRollback(LifecycleHost* host, std::string_view raw_id, std::string_view raw_target,
                              std::string_view raw_actor) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  const std::string id(base::TrimSpace(raw_id));
  const std::string target(base::TrimSpace(raw_target));
  base::MutexLock lock(host->Mutex());
  const std::string actor = ZAR_TRY(operationActor(raw_actor));
  if (target.empty()) return FailIssue("plugin.digest_stale", "rollback requires a target content digest");
  const retired done = ZAR_TRY(rollbackLocked(*host, id, target, actor));
  ZAR_CHECK(stopRetiredRuntime(*host, lock, id, done.SearchPaths));
  return host->PluginGetLocked(id);
}

}  // namespace zar::plugins
