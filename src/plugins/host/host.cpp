#include "plugins/host/host.h"

#include <utility>

#include "base/context.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/paths.h"

namespace zar::plugins {

namespace {

// Another process saving between this writer's load and its compare-and-swap makes it
// start over; a writer that loses this often in a row meets a registry that changes
// faster than it can be read, and gives up with the conflict.
constexpr int kRuntimeStateAttempts = 16;

}  // namespace

Error PluginsNotLoaded() { return plugincontract::IssueError("plugin.not_found", "plugins not loaded"); }

Error PluginReadOnlyMode() { return plugincontract::IssueError("plugin.read_only_mode", "server is read-only"); }

const base::ContextKey kJobArtifactBatchKey{"job-artifact-batch"};

// The service scheduler's tasks call into the host, so they end before any other
// member goes.
Host::~Host() { serviceSched.reset(); }

void Host::SetContentReader(std::shared_ptr<ContentReader> v) { services.content = std::move(v); }
void Host::SetFileRecordReader(std::shared_ptr<FileRecordReader> v) { services.fileRecord = std::move(v); }
void Host::SetFileSearchReader(std::shared_ptr<FileSearchReader> v) { services.fileSearch = std::move(v); }
void Host::SetHashGroupsReader(std::shared_ptr<HashGroupsReader> v) { services.hashGroups = std::move(v); }
void Host::SetMediaIndexReader(std::shared_ptr<MediaIndexReader> v) { services.mediaIndex = std::move(v); }
void Host::SetVectorIndexReader(std::shared_ptr<VectorIndexReader> v) { services.vectorIndexes = std::move(v); }
void Host::SetVectorSearchReader(std::shared_ptr<VectorSearchReader> v) { services.vectorSearch = std::move(v); }
void Host::SetVectorOperation(std::shared_ptr<VectorOperation> v) { services.vectorOperation = std::move(v); }
void Host::SetMediaVolumeReader(std::shared_ptr<MediaVolumeReader> v) { services.mediaVolumes = std::move(v); }
void Host::SetThumbnailReader(std::shared_ptr<ThumbnailReader> v) { services.thumbnail = std::move(v); }
void Host::SetFileWriteBackend(std::shared_ptr<FileWriteBackend> v) { services.fileWrite = std::move(v); }
void Host::SetMediaPageBackend(std::shared_ptr<MediaPageBackend> v) { services.mediaPage = std::move(v); }
void Host::SetJobCommitBackend(std::shared_ptr<JobCommitBackend> v) { services.jobCommit = std::move(v); }
void Host::SetJobExtractBackend(std::shared_ptr<JobExtractBackend> v) { services.jobExtract = std::move(v); }
void Host::SetJobInspectBackend(std::shared_ptr<JobInspectBackend> v) { services.jobInspect = std::move(v); }
void Host::SetSearchIndexBackend(std::shared_ptr<SearchIndexBackend> v) { services.searchIndex = std::move(v); }
void Host::SetEventLog(std::shared_ptr<EventLog> v) { services.eventLog = std::move(v); }

void Host::LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  if (services.eventLog) services.eventLog->Event(level, event, kv);
}

std::vector<Record> Host::PluginList() const {
  base::MutexLock lock(mu);
  return records;
}

RegistryFile Host::Registry() const {
  base::MutexLock lock(mu);
  return cloneRegistry(registry);
}

TrustStoreFile Host::TrustStore() const {
  base::MutexLock lock(mu);
  return cloneTrustStore(trustStore);
}

Result<Record> Host::PluginGet(std::string_view id) const {
  base::MutexLock lock(mu);
  return PluginGetLocked(id);
}

Result<Record> Host::PluginGetLocked(std::string_view id) const { return findRecord(records, id); }

Result<host::Status> Host::PluginStatus(std::string_view id) const {
  base::MutexLock lock(mu);
  return PluginStatusLocked(id);
}

Result<host::Status> Host::PluginStatusLocked(std::string_view id) const {
  Record rec = ZAR_TRY(PluginGetLocked(id));
  host::Status out = statusFrom(rec, registry);
  if (Status journal = stateJournalCheck ? stateJournalCheck(rec.ID) : Status{}; !journal) {
    const auto* issue = journal.error().As<plugincontract::PackageIssue>();
    out.StateProblem = issue ? issue->Detail : journal.error().Message();
  }
  return out;
}

zar::Status Host::reloadRecords() {
  std::vector<plugincontract::PluginArchive> archives = ZAR_TRY(plugincontract::ScanPluginArchives(root));
  records = buildRecords(root, registry, archives, plugins, unsafeFS);
  recordsETag = registry.ETag;
  return {};
}

zar::Status Host::ReloadRegistryLocked() {
  registry = ZAR_TRY(loadRegistry(root));
  return {};
}

zar::Status Host::reloadTrustStore() {
  trustStore = ZAR_TRY(loadTrustStore(root));
  return {};
}

Result<std::string> Host::archivePathFor(std::string_view content_digest, const RegistryPlugin& entry) const {
  return plugins::archivePathFor(Dir(root), content_digest, entry);
}

zar::Status Host::setRuntimeState(std::string_view id, std::string_view state) {
  base::MutexLock lock(mu);
  for (int attempt = 1;; attempt++) {
    RegistryFile loaded = ZAR_TRY(loadRegistry(root));
    RegistryFile copy = cloneRegistry(loaded);
    if (RegistryPlugin* entry = registryEntry(copy, id)) entry->RuntimeState = std::string(state);
    auto saved = saveRegistryCAS(root, loaded.ETag, copy);
    if (saved) {
      capUpdateHistory(copy);
      registry = std::move(copy);
      return {};
    }
    const auto* issue = saved.error().As<plugincontract::PackageIssue>();
    if (issue == nullptr || issue->Code != "plugin.conflict" || attempt == kRuntimeStateAttempts) return saved;
  }
}

zar::Status Host::updateRegistryStateSchema(std::string_view id, std::string_view writer_version,
                                            std::string_view reader_min_version,
                                            std::string_view reader_max_version) {
  base::MutexLock lock(mu);
  registry = ZAR_TRY(loadRegistry(root));
  const std::string expected = registry.ETag;
  RegistryFile copy = cloneRegistry(registry);
  RegistryPlugin* entry = registryEntry(copy, id);
  if (entry == nullptr) return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  copy.ETag = nextETag(expected);
  if (writer_version.empty() && reader_min_version.empty() && reader_max_version.empty()) {
    entry->StateSchema.reset();
  } else {
    entry->StateSchema = RegistryStateSchema{std::string(writer_version), std::string(reader_min_version),
                                             std::string(reader_max_version)};
  }
  ZAR_CHECK(saveRegistryCAS(root, expected, copy));
  capUpdateHistory(copy);
  registry = std::move(copy);
  return reloadRecords();
}

GrantLookup Host::lookupGrant(std::string_view id, std::string_view content_digest,
                              std::string_view capability) const {
  base::MutexLock lock(mu);
  return lookupGrantLocked(id, content_digest, capability);
}

GrantLookup Host::lookupGrantLocked(std::string_view id, std::string_view content_digest,
                                    std::string_view capability) const {
  for (const RegistryPlugin& p : registry.Plugins) {
    if (p.ID != id) continue;
    if (!p.Grants || p.Grants->ContentDigest != content_digest) return {};
    for (const RegistryGrant& g : p.Grants->Grants) {
      if (g.Capability == capability) return {g.Capability, cloneAnyMap(g.Scope), true};
    }
    return {};
  }
  return {};
}

}  // namespace zar::plugins
