// Which index store serves which volume: the shared files.sqlite, or a sharded
// volume's own index.sqlite, opened on first need and seeded from the shared index.
#include "app/core/core.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/shards.h"
#include "files/index/store.h"

namespace zar::app {

Result<std::shared_ptr<files::Store>> Core::openIndexFile(const std::string& path, bool create) {
  // The whole-file check runs beside the first reads (a rescan's walk): every write
  // waits for its verdict, and a scan asks for it before it reports.
  if (create || !for_reading_) return files::Store::Open(path, files::IndexCheck::BesideFirstWrite);
  auto ro = files::Store::OpenReadOnly(path, reads_pages_once_ ? files::PageReads::Once : files::PageReads::Mapped);
  if (!ro || !(*ro)->Outdated()) return ro;
  // A file of an earlier schema is migrated where this user may write it; one that
  // cannot be written is read as it is, answering what its schema can.
  auto rw = files::Store::Open(path);
  if (!rw) return ro;
  (void)(*ro)->Close();
  return rw;
}

Result<std::shared_ptr<files::Store>> Core::sharedStore(bool create) {
  base::MutexLock lk(mainMutex());
  return ensureStore(create);
}

Result<std::shared_ptr<files::Store>> Core::ensureStore(bool create) {
  if (store_ && (!create || !store_->ReadOnly())) return store_;
  std::string path = storePath();
  // Readers never create the index: a missing file means the project was never scanned.
  if (!create && !base::Stat(path)) return std::shared_ptr<files::Store>();
  auto st = openIndexFile(path, create);
  if (!st) return Fail(st.error());
  // A read-only store replaced here stays open for whoever still holds it and closes
  // with its last holder.
  store_ = std::move(*st);
  store_ok_ = true;
  // Listings read the store through the published folder view.
  dirsChanged();
  return store_;
}

bool Core::volumeUsesShardLocked(std::string_view id) const {
  if (id.empty() || id == "home") return false;
  for (const auto& v : cfg_.Volumes) {
    if (v.ID != id) continue;
    if (v.Kind == "virtual") return false;
    return base::EqualFoldAscii(base::TrimSpace(v.IndexMode), "sharded");
  }
  return false;
}

Result<std::string> Core::volumeShardKeyLocked(std::string_view id) const {
  for (const auto& v : cfg_.Volumes) {
    if (v.ID != id) continue;
    std::string_view key = base::TrimSpace(v.IndexKey);
    return std::string(key.empty() ? id : key);
  }
  return Fail(Errorf("%w: %q", files::ErrUnknownVolume, id));
}

Result<std::string> Core::volumeIndexPathLocked(std::string_view id) const {
  auto key = volumeShardKeyLocked(id);
  if (!key) return Fail(key.error());
  return files::VolumeShardPath(Root, *key);
}

Result<std::shared_ptr<files::Store>> Core::ensureVolumeIndexLocked(std::string_view id, bool create) {
  if (!volumeUsesShardLocked(id)) return ensureStore(create);
  if (auto it = shards_.find(id); it != shards_.end() && (!create || !it->second->ReadOnly())) return it->second;
  auto path = volumeIndexPathLocked(id);
  if (!path) return Fail(path.error());
  if (!create && !base::Stat(*path)) return std::shared_ptr<files::Store>();
  auto opened = openIndexFile(*path, create);
  if (!opened) return Fail(Errorf("open volume %q index: %w", id, opened.error()));
  std::shared_ptr<files::Store> shard = std::move(*opened);

  // Rows that reached the shared index for this volume (before it was sharded, or after
  // a failed switch) move into the shard. They leave the shared index only after the
  // copy and the scan summary are written, so a failure here loses nothing and the
  // next opening completes the move (upserts are idempotent).
  auto seed = [&]() -> Status {
    auto shared = ensureStore(false);
    if (!shared) return Fail(shared.error());
    if (!*shared) return {};
    auto rows = (*shared)->AllVolume(id);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return {};
    ZAR_CHECK(shard->UpsertBatch(*rows));
    auto meta = (*shared)->MetaVolume(id);
    if (!meta) return Fail(meta.error());
    if (*meta) ZAR_CHECK(shard->WriteMeta(**meta));
    // A read may have opened the shared index read-only.
    auto writable = ensureStore(true);
    if (!writable) return Fail(writable.error());
    return (*writable)->PurgeVolume(id);
  };
  // A shard opened read-only cannot take the rows: they stay in the shared index until
  // the shard's next read-write opening moves them.
  if (auto st = shard->ReadOnly() ? Status{} : seed(); !st) {
    (void)shard->Close();
    return Fail(st.error());
  }
  // Replaces a read-only shard that a read opened before.
  shards_.insert_or_assign(std::string(id), shard);
  return shard;
}

Status Core::closeVolumeIndexLocked(std::string_view id) {
  auto it = shards_.find(id);
  if (it == shards_.end()) return {};
  // Forgotten first, so nothing hands out the shard while it closes; users holding it
  // keep it alive and see the store's closed error.
  std::shared_ptr<files::Store> shard = std::move(it->second);
  shards_.erase(it);
  return shard->Close();
}

Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> Core::volumeIndexStores(
    const std::vector<std::string>& ids) {
  base::MutexLock lk(mainMutex());
  return volumeIndexStoresLocked(ids);
}

Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> Core::volumeIndexStoresLocked(
    const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  if (ids.empty()) {
    wanted.push_back("home");
    for (const auto& v : cfg_.Volumes) wanted.push_back(v.ID);
  } else {
    wanted = ids;
  }
  std::vector<volumeIndexStore> stores;
  std::vector<std::string> shared_ids;
  for (const auto& raw : wanted) {
    std::string id(base::TrimSpace(raw));
    if (id.empty()) continue;
    if (!volumeUsesShardLocked(id)) {
      shared_ids.push_back(std::move(id));
      continue;
    }
    auto st = ensureVolumeIndexLocked(id, false);
    if (!st) return Fail(st.error());
    if (*st) stores.push_back(volumeIndexStore{id, *st});
  }
  if (!shared_ids.empty()) {
    auto shared = ensureStore(false);
    if (!shared) return Fail(shared.error());
    if (*shared) stores.insert(stores.begin(), volumeIndexStore{"shared", *shared});
  }
  return std::pair{std::move(stores), std::move(shared_ids)};
}

Result<std::vector<std::shared_ptr<files::Store>>> Core::existingShards() {
  std::vector<std::shared_ptr<files::Store>> shards;
  base::MutexLock lk(mainMutex());
  for (const auto& v : cfg_.Volumes) {
    if (!volumeUsesShardLocked(v.ID)) continue;
    auto st = ensureVolumeIndexLocked(v.ID, false);
    if (!st) return Fail(st.error());
    if (*st) shards.push_back(std::move(*st));
  }
  return shards;
}

}  // namespace zar::app
