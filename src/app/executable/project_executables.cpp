#include "app/executable/project_executables.h"

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

InspectCacheIdentity executableInspectCacheIdentity(std::string_view root, std::string_view rel,
                                                    const files::Record& rec, int64_t fallback_size) {
  InspectCacheIdentity id{rec.Size != 0 ? rec.Size : fallback_size, rec.Modified};
  if ((id.Size <= 0 || rec.Modified.IsZero()) && !root.empty() && !rel.empty()) {
    if (auto info = base::Stat(files::AbsFromRel(root, rel))) {
      if (id.Size == 0) id.Size = info->size;
      id.Modified = base::Time::FromUnixNano(info->mtime_ns);
    }
  }
  return id;
}

Result<std::string> ProjectExecutables::ensureExecSalt() {
  auto lk = core_.lock();
  if (exec_salt_.empty()) {
    auto drawn = random_ ? random_(32) : base::RandomBytes(32);
    if (!drawn) return Fail(Errorf("executable salt unavailable: %w", drawn.error()));
    if (drawn->size() != 32) return Fail(Errorf("executable salt unavailable: %d random bytes", drawn->size()));
    exec_salt_ = std::move(*drawn);
  }
  return std::string(exec_salt_);
}

std::optional<InspectMemoHit> ProjectExecutables::inspectMemoHit(std::string_view root, std::string_view rel,
                                                                 const files::Record& rec) {
  std::optional<MemoEntry> entry;
  {
    std::lock_guard lk(inspect_memo_mu_);
    if (!inspect_memo_) return std::nullopt;
    auto it = inspect_memo_->find(rec.Path);
    if (it == inspect_memo_->end()) return std::nullopt;
    entry = it->second;
  }
  const std::string hash = base::ToLowerAscii(base::TrimSpace(rec.Hash));
  bool hit;
  if (!hash.empty()) {
    const std::string stored = base::ToLowerAscii(base::TrimSpace(entry->FileHash));
    hit = !stored.empty() && stored == hash;
  } else {
    InspectCacheIdentity id = executableInspectCacheIdentity(root, rel, rec, rec.Size);
    hit = id.Size == entry->Size && id.Modified == entry->Modified;
  }
  if (!hit) return std::nullopt;
  return InspectMemoHit{std::move(entry->Manifest), std::move(entry->Contribution)};
}

void ProjectExecutables::inspectMemoStore(std::string_view root, std::string_view rel, const files::Record& rec,
                                          const InspectContribution& c, const executable::Manifest& m) {
  // Outside the lock: the identity may read the file's metadata.
  InspectCacheIdentity id = executableInspectCacheIdentity(root, rel, rec, rec.Size);
  MemoEntry e{c, rec.Hash.empty() ? m.Source.SHA256 : rec.Hash, id.Size, id.Modified, m};
  std::lock_guard lk(inspect_memo_mu_);
  if (!inspect_memo_) inspect_memo_.emplace();
  inspect_memo_->insert_or_assign(rec.Path, std::move(e));
}

void ProjectExecutables::inspectMemoDrop(std::string_view path) {
  if (path.empty()) return;
  std::lock_guard lk(inspect_memo_mu_);
  if (!inspect_memo_) return;
  if (auto it = inspect_memo_->find(path); it != inspect_memo_->end()) inspect_memo_->erase(it);
}

Result<std::optional<executable::Manifest>> ProjectExecutables::loadCachedPluginExecutableInspect(
    std::string_view root, const executable::PeekedSource& peeked, const files::Record& rec,
    const InspectContribution& c, std::string_view rel) {
  std::shared_ptr<files::Store> st = ZAR_TRY(filesStore(false));
  if (!st) return std::optional<executable::Manifest>{};
  InspectCacheIdentity id = executableInspectCacheIdentity(root, rel, rec, peeked.Size);
  const std::string hash = FileIndex::fileHashIdentity(peeked.Revision, rec);
  auto row = ZAR_TRY(st->GetExecutableInspect(c.PluginID, c.ContentDigest, c.ContributionID, rec.Path));
  if (!row) return std::optional<executable::Manifest>{};
  bool hit = ZAR_TRY(st->ExecutableInspectCacheHit(c.PluginID, c.ContentDigest, c.ContributionID, rec.Path, id.Size,
                                                   id.Modified, hash));
  if (!hit) return std::optional<executable::Manifest>{};
  auto m = executable::UnmarshalManifest(row->ManifestJSON);
  if (!m) return Fail(Errorf("cached executable manifest of %s: %w", rec.Path, m.error()));
  return std::optional<executable::Manifest>(std::move(*m));
}

zar::Status ProjectExecutables::persistCachedPluginExecutableInspect(std::string_view root, std::string_view rel,
                                                                     const files::Record& rec,
                                                                     const InspectContribution& c,
                                                                     const executable::PeekedSource& peeked,
                                                                     const executable::Manifest& m) {
  std::shared_ptr<files::Store> st = ZAR_TRY(filesStore(true));
  if (!st) return Fail("file index unavailable");
  files::ExecutableInspectCacheRecord row;
  row.ManifestJSON = ZAR_TRY(executable::MarshalManifest(m));
  InspectCacheIdentity id = executableInspectCacheIdentity(root, rel, rec, peeked.Size);
  row.PluginID = c.PluginID;
  row.ContentDigest = c.ContentDigest;
  row.ContributionID = c.ContributionID;
  row.FilePath = rec.Path;
  row.FileHash = FileIndex::fileHashIdentity(peeked.Revision, rec);
  row.Size = id.Size;
  row.Modified = id.Modified;
  row.Complete = true;
  return st->UpsertExecutableInspect(row);
}

Result<std::shared_ptr<files::Store>> ProjectExecutables::filesStore(bool create) {
  return core_.sharedStore(create);
}

void ProjectExecutables::cachesFlushed(const CacheFlush& flush) {
  if (!flush.inspect) return;
  std::lock_guard lk(inspect_memo_mu_);
  inspect_memo_.reset();
}

}  // namespace zar::app
