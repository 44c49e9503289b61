#include "plugins/lifecycle/release_change.h"

#include <unistd.h>

#include <algorithm>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/versions.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/hooks.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/host/paths.h"
#include "plugins/lifecycle/archive_commit.h"

namespace zar::plugins {

using plugincontract::FailIssue;
using plugincontract::manifest::tableOf;
using plugincontract::manifest::textOf;

Status checkReleaseRoom(const RegistryPlugin& entry) {
  if (entry.Releases.size() < kMaxPluginReleases) return {};
  std::string remedy = "zar plugin remove " + entry.ID + " --digest ";
  std::string spare;
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest != entry.ActiveContentDigest) {
      spare = r.ContentDigest;
      break;
    }
  }
  remedy += spare.empty() ? "DIGEST" : spare;
  return plugincontract::FailIssue(
      "plugin.limit_exceeded",
      Sprintf("plugin %s already holds %d releases, the most it may hold; remove an old release with: %s --confirm",
              entry.ID, static_cast<int>(kMaxPluginReleases), remedy));
}

std::string oldestSpareRelease(const RegistryPlugin& entry) {
  std::string newest_other;
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest != entry.ActiveContentDigest) newest_other = r.ContentDigest;
  }
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest != entry.ActiveContentDigest && r.ContentDigest != newest_other) return r.ContentDigest;
  }
  return {};
}

bool isRepack(const RegistryPlugin& entry, const Stage& stage) {
  const std::string& version = stage.Report.Version;
  if (version.empty()) return false;
  return std::any_of(entry.Releases.begin(), entry.Releases.end(),
                     [&](const RegistryRelease& r) { return r.Version == version; });
}

bool digestInstalled(const RegistryFile& reg, std::string_view content_digest) {
  for (const RegistryPlugin& p : reg.Plugins) {
    for (const RegistryRelease& r : p.Releases) {
      if (r.ContentDigest == content_digest) return true;
    }
  }
  return false;
}

RegistryRelease releaseFromStage(const Stage& stage, const std::string& at, bool repacked) {
  RegistryTransport transport;
  transport.ArchiveDigest = stage.ArchiveDigest;
  transport.InstalledAt = at;
  transport.VersionRepacked = repacked;
  for (const SignatureReport& s : stage.Report.Signatures) transport.Signatures.push_back({s.KeyID, s.Outcome});
  RegistryRelease release;
  release.ContentDigest = stage.ContentDigest;
  release.Version = stage.Report.Version;
  release.ReleaseTrust = stage.Report.ReleaseTrust;
  release.Transports.push_back(std::move(transport));
  return release;
}

Result<CommittedArchive> commitStagedArchive(RegistryTransactions& host, const Stage& stage,
                                             const std::string& stage_dir) {
  const std::string staged = base::Join(stage_dir, kStageArchiveFile);
  // The registry records the stage's archive digest for the stored file: bytes changed
  // since staging would make that record false.
  const std::string now_digest = ZAR_TRY(archiveSHA256(staged));
  if (now_digest != stage.ArchiveDigest) return FailIssue("plugin.digest_stale", "staged archive digest changed");
  const std::string dir = ZAR_TRY(storedArchiveDir(host.ProjectRoot()));
  const std::string name =
      ZAR_TRY(allocateArchiveName(dir, stage.Report.ID, stage.Report.Version, stage.ContentDigest, stage.ArchiveDigest));
  CommittedArchive out;
  out.Root = host.ProjectRoot();
  out.Path = base::Join(dir, name);
  ZAR_CHECK(noteArchiveCommit(host.ProjectRoot(), name, stage.ContentDigest, stage.ArchiveDigest));
  auto created = commitArchiveNoReplace(staged, out.Path);
  if (!created) {
    dropArchiveCommitNote(host.ProjectRoot(), name);
    return Fail(created.error());
  }
  out.Created = *created;
  return out;
}

void keepCommitted(const CommittedArchive& archive) { dropArchiveCommitNote(archive.Root, base::Base(archive.Path)); }

void discardCommitted(const CommittedArchive& archive) {
  if (archive.Created) (void)::unlink(archive.Path.c_str());
  dropArchiveCommitNote(archive.Root, base::Base(archive.Path));
}

Result<std::vector<std::string>> retirePreviousRelease(LifecycleHost& host, std::string_view id,
                                                       std::string_view previous, const std::string& stage_dir) {
  std::vector<std::string> paths;
  if (!previous.empty()) paths = ZAR_TRY(host.pluginSearchPaths(id, previous));
  ZAR_CHECK(purgePluginInspectorOnDigestChange(host.ProjectRoot(), id, previous));
  ZAR_CHECK(purgeExecutableInspectOnDigestChange(host.ProjectRoot(), id, previous));
  if (!stage_dir.empty()) ZAR_CHECK(base::RemoveAll(stage_dir));
  ZAR_CHECK(host.reloadRecords());
  return paths;
}

Status stopRetiredRuntime(LifecycleHost& host, base::MutexLock& lock, std::string_view id,
                          const std::vector<std::string>& paths) REQUIRES(host.Mutex()) NO_THREAD_SAFETY_ANALYSIS {
  lock.unlock();
  host.stopRuntime(id);
  Status refreshed = host.refreshSearchPaths(base::Context::Background(), paths);
  lock.lock();
  return refreshed;
}

}  // namespace zar::plugins
