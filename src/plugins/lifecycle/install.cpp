#include "plugins/lifecycle/install.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/archive_commit.h"
#include "plugins/lifecycle/release_change.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

// The caches built from the installed set (package-runtime slots, the executable
// registry) would otherwise go on serving the set before this install.
void dropInstalledSetCaches(RegistryTransactions& host) REQUIRES(host.Mutex()) { host.dropRuntimeCachesLocked(); }

RegistryPlugin* installEntryByID(RegistryFile& reg, std::string_view id) {
  for (RegistryPlugin& p : reg.Plugins) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

Result<Record> installStage(RegistryTransactions& host, std::string_view token, std::string_view archive_digest,
                            std::string_view content_digest) REQUIRES(host.Mutex()) {
  Stage stage = ZAR_TRY(inspectStage(host.ProjectRoot(), token, base::Time::Now()));
  if (stage.State != kStageStateVerified) return FailIssue("plugin.bad_archive", "install without verification");
  if (archive_digest != stage.ArchiveDigest || content_digest != stage.ContentDigest) {
    return FailIssue("plugin.digest_stale", "stage digest does not match install request");
  }
  const std::string stage_dir = stageFolder(host.ProjectRoot(), token);
  const std::string staged = base::Join(stage_dir, kStageArchiveFile);
  const std::string now_digest = ZAR_TRY(archiveSHA256(staged));
  if (now_digest != stage.ArchiveDigest) return FailIssue("plugin.digest_stale", "staged archive digest changed");
  auto issues = plugincontract::ScanPackageZIP(staged);
  if (!issues) return FailIssue("plugin.bad_archive", issues.error().Message());
  if (!issues->empty()) return Fail(Error::Of(issues->front()));

  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const std::string& id = stage.Report.ID;
  std::optional<size_t> ghost;
  for (const RegistryPlugin& p : host.RegistryLocked().Plugins) {
    for (const RegistryRelease& r : p.Releases) {
      if (r.ContentDigest == stage.ContentDigest) {
        return FailIssue("plugin.already_installed",
                         Sprintf("content digest %s already installed", stage.ContentDigest));
      }
    }
  }
  for (size_t i = 0; i < host.RegistryLocked().Plugins.size(); ++i) {
    const RegistryPlugin& p = host.RegistryLocked().Plugins[i];
    if (p.ID != id) continue;
    if (!p.Releases.empty()) {
      return FailIssue("plugin.precondition_failed",
                       Sprintf("plugin %q already has an installed release; use update", id));
    }
    if (!ghost) ghost = i;
  }

  const std::string dir = ZAR_TRY(storedArchiveDir(host.ProjectRoot()));
  const std::string name =
      ZAR_TRY(allocateArchiveName(dir, id, stage.Report.Version, stage.ContentDigest, stage.ArchiveDigest));
  plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(staged));
  const std::string target = base::Join(dir, name);
  ZAR_CHECK(noteArchiveCommit(host.ProjectRoot(), name, stage.ContentDigest, stage.ArchiveDigest));
  auto committed = commitArchiveNoReplace(staged, target);
  if (!committed) {
    dropArchiveCommitNote(host.ProjectRoot(), name);
    return Fail(committed.error());
  }
  const bool created = *committed;
  if (installBoundaryHook) installBoundaryHook(target);

  const std::string at = base::FormatRfc3339(base::Time::Now());
  RegistryFile next = cloneRegistry(host.RegistryLocked());
  next.ETag = nextETag(expected);
  next.UpdatedAt = at;
  if (ghost) next.Plugins.erase(next.Plugins.begin() + static_cast<std::ptrdiff_t>(*ghost));
  next.Plugins.push_back(newInstalledPlugin(stage, manifest, at));
  if (Status saved = saveRegistryCAS(host.ProjectRoot(), expected, next); !saved) {
    if (created) (void)::unlink(target.c_str());
    dropArchiveCommitNote(host.ProjectRoot(), name);
    return std::unexpected(saved.error());
  }
  dropArchiveCommitNote(host.ProjectRoot(), name);
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  dropInstalledSetCaches(host);

  // The install is complete once the registry is saved: a stage folder that cannot be
  // removed now is left to the next staging call's sweep, rather than failing an install
  // that a retry would then meet as already installed.
  if (Status removed = base::RemoveAll(stage_dir); !removed) {
    fmt::print(stderr, "plugins: install of {}: stage folder left for the sweep: {}\n", id,
               removed.error().Message());
  }
  ZAR_CHECK(host.reloadRecords());
  return host.PluginGetLocked(id);
}

Result<Record> approveRelease(RegistryTransactions& host, std::string_view raw_id, std::string_view raw_digest,
                              std::string_view raw_actor, std::string_view note) REQUIRES(host.Mutex()) {
  const std::string id(base::TrimSpace(raw_id));
  const std::string digest(base::TrimSpace(raw_digest));
  std::string actor(base::TrimSpace(raw_actor));
  if (actor.empty()) actor = "operator";
  if (actor.size() > kMaxActorBytes) {
    return FailIssue("plugin.precondition_failed", "approved_by is longer than 256 characters");
  }
  if (note.size() > kMaxApprovalNoteBytes) {
    return FailIssue("plugin.precondition_failed", "approval note is longer than 4096 characters");
  }

  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  const std::string state = current->DurableState.empty() ? "installed-disabled" : current->DurableState;
  if (state == "quarantined") return FailIssue("plugin.quarantined", "approve while quarantined");
  if (state != "installed-disabled") return FailIssue("plugin.precondition_failed", "approve from " + state);
  if (digest.empty() || digest != current->ActiveContentDigest) {
    return FailIssue("plugin.digest_stale", "approval digest is not the active content digest");
  }
  const bool released = std::any_of(current->Releases.begin(), current->Releases.end(),
                                    [&](const RegistryRelease& r) { return r.ContentDigest == digest; });
  if (!released) return FailIssue("plugin.digest_stale", "approval digest is not an installed release");

  const std::string at = base::FormatRfc3339(base::Time::Now());
  RegistryFile next = cloneRegistry(host.RegistryLocked());
  next.ETag = nextETag(expected);
  next.UpdatedAt = at;
  RegistryPlugin& entry = *installEntryByID(next, id);
  // An earlier approval stays with the release it named before the entry's is replaced.
  rememberReleaseAuthority(entry);
  entry.DurableState = "approved";
  entry.Enabled = false;
  entry.Approval = RegistryApproval{digest, at, actor, std::string(note)};
  rememberReleaseAuthority(entry);
  entry.UpdateHistory.push_back(RegistryHistoryEntry{"approved", at, actor, "", digest, "", ""});
  ZAR_CHECK(saveRegistryCAS(host.ProjectRoot(), expected, next));
  capUpdateHistory(next);
  host.AdoptRegistryLocked(std::move(next));
  ZAR_CHECK(host.reloadRecords());
  return host.PluginGetLocked(id);
}

}  // namespace

RegistryPlugin newInstalledPlugin(const Stage& stage, const plugincontract::schema::Document& manifest,
                                  const std::string& at) {
  RegistryPlugin p;
  p.ID = stage.Report.ID;
  p.ActiveContentDigest = stage.ContentDigest;
  p.DurableState = "installed-disabled";
  p.Enabled = false;
  RegistryTransport transport;
  transport.ArchiveDigest = stage.ArchiveDigest;
  transport.InstalledAt = at;
  for (const SignatureReport& s : stage.Report.Signatures) transport.Signatures.push_back({s.KeyID, s.Outcome});
  RegistryRelease release;
  release.ContentDigest = stage.ContentDigest;
  release.Version = stage.Report.Version;
  release.ReleaseTrust = stage.Report.ReleaseTrust;
  release.Transports.push_back(std::move(transport));
  p.Releases.push_back(std::move(release));
  RegistryHistoryEntry installed;
  installed.Event = "installed";
  installed.At = at;
  installed.ToContentDigest = stage.ContentDigest;
  p.UpdateHistory.push_back(std::move(installed));

  p.StateSchema = stateSchemaOf(manifest);
  return p;
}

Result<Record> PluginInstall(RegistryTransactions* host, std::string_view token, std::string_view archive_digest,
                             std::string_view content_digest) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return installStage(*host, token, archive_digest, content_digest);
}

Result<Record> PluginApprove(RegistryTransactions* host, std::string_view id, std::string_view content_digest,
                             std::string_view actor, std::string_view note) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return approveRelease(*host, id, content_digest, actor, note);
}

}  // namespace zar::plugins
