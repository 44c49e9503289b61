// What the operations that change a plugin's active release share (updates, rollbacks
// and development releases): the private-state declaration of a manifest and its
// compatibility with the stored one, the release record a stage becomes, the commit of
// the staged archive, and the retirement of the previously active release once the
// registry is saved. The functions taking the host's parts expect its lock held unless
// they take the lock itself as a parameter.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/archives.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {

class LifecycleHost;         // plugins/host/lifecycle_host.h
class RegistryTransactions;  // plugins/host/registry_transactions.h

// The most releases one plugin's registry entry holds.
inline constexpr size_t kMaxPluginReleases = 32;

// "plugin.limit_exceeded" when entry already holds kMaxPluginReleases releases. The
// registry would refuse the save anyway; this answer names the limit and the remedy
// (the oldest release that is not active) so the operator can act on it.
Status checkReleaseRoom(const RegistryPlugin& entry);

// The oldest release of entry that is neither the active one nor the newest of the
// others (the one a rollback goes back to); empty when there is none.
std::string oldestSpareRelease(const RegistryPlugin& entry);

// True when the stage's version is a version text of a release already recorded for entry.
bool isRepack(const RegistryPlugin& entry, const Stage& stage);

// True when any release of any plugin has content_digest.
bool digestInstalled(const RegistryFile& reg, std::string_view content_digest);

// The release a stage becomes: its digests, version, trust and one transport installed
// at at, marked repacked when repacked, carrying the stage's signature outcomes.
RegistryRelease releaseFromStage(const Stage& stage, const std::string& at, bool repacked);

// The staged archive of a stage committed into the stored-archive folder.
struct CommittedArchive {
  std::string Root;  // the project
  std::string Path;
  bool Created = false;  // false when identical bytes were already stored under the name
};

// Commits the staged archive of stage (in stage_dir) under a fresh stored name, after
// checking that its bytes are still those the stage recorded ("plugin.digest_stale"
// "staged archive digest changed"). The archive is noted as an install's is
// (noteArchiveCommit) until keepCommitted or discardCommitted.
Result<CommittedArchive> commitStagedArchive(RegistryTransactions& host, const Stage& stage,
                                             const std::string& stage_dir);

// Once the registry row that owns it is saved: the archive needs no note any more.
void keepCommitted(const CommittedArchive& archive);
// Removes a stored archive this call created; one it found in place stays.
void discardCommitted(const CommittedArchive& archive);

// After the save that moved the active release away from previous: the search paths
// the previous release's inspector rows fed (none when previous is empty), the removal
// of those rows and of its executable-inspection rows, of the stage folder (when
// stage_dir is not empty) and the rebuilt records. Returns the paths whose search text
// must be recomputed.
Result<std::vector<std::string>> retirePreviousRelease(LifecycleHost& host, std::string_view id,
                                                       std::string_view previous, const std::string& stage_dir)
    REQUIRES(host.Mutex());

// Releases lock, stops every worker of the plugin and recomputes the search text of
// paths, then takes lock again; the recomputation's error is returned.
Status stopRetiredRuntime(LifecycleHost& host, base::MutexLock& lock, std::string_view id,
                          const std::vector<std::string>& paths) REQUIRES(host.Mutex());

}  // namespace zar::plugins
