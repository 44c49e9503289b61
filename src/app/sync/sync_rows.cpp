// The sync store's handle and its part in volume renames, the migration and the close.
#include "app/sync/sync_rows.h"

#include <string>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "files/refs/migrate_paths.h"
#include "remotes/store/store.h"

namespace zar::app {

Result<std::shared_ptr<remotes::Store>> SyncRows::storeLocked(bool create) {
  if (store_) return store_;
  const std::string path = remotes::StorePath(core_.Root);
  if (!create) {
    auto info = base::Stat(path);
    if (!info) return std::shared_ptr<remotes::Store>();
  }
  store_ = ZAR_TRY(remotes::Store::Open(path));
  open_.store(true, std::memory_order_release);
  return store_;
}

Result<std::shared_ptr<remotes::Store>> SyncRows::storeForRead() {
  // A file made after the look is as if made after the read; one that exists is
  // opened under the lock, as storeLocked would.
  if (!open_.load(std::memory_order_acquire) && !base::Exists(remotes::StorePath(core_.Root))) {
    return std::shared_ptr<remotes::Store>();
  }
  auto lk = core_.lock();
  return storeLocked(false);
}

Status SyncRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                         VolumeRenameCounts& counts) {
  if (id == "home") return {};
  auto st = ZAR_TRY(storeLocked(false));
  if (!st) return {};
  // The impact does not depend on the new id; any other id than the old one asks for it.
  const remotes::VolumeRenameCounts n = ZAR_TRY(st->VolumeRenameImpact(id, ""));
  counts.Bindings += n.Bindings;
  counts.Objects += n.Objects;
  return {};
}

Status SyncRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  if (id == "home" || id == new_id) return {};
  auto st = ZAR_TRY(storeLocked(false));
  if (!st) return {};
  const remotes::VolumeRenameCounts n = ZAR_TRY(st->RenameVolumeID(id, new_id));
  counts.Bindings += n.Bindings;
  counts.Objects += n.Objects;
  return {};
}

Status SyncRows::MigratePathsLocked(files::PathMigrateCounts& counts) {
  auto st = ZAR_TRY(storeLocked(false));
  if (!st) return {};
  const remotes::BarePathCounts n = ZAR_TRY(st->MigrateBarePaths());
  counts.Bindings += n.Bindings;
  counts.Objects += n.Objects;
  return {};
}

Status SyncRows::CloseLocked() {
  if (!store_) return {};
  std::shared_ptr<remotes::Store> st = std::move(store_);
  store_.reset();
  open_.store(false, std::memory_order_release);
  return st->Close();
}

}  // namespace zar::app
