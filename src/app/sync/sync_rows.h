// The sync store as a side store: it holds the project's sync.sqlite, opened on first
// use, for the sync room. A volume rename counts and moves the bindings on that volume,
// the bare-path migration writes bare binding paths in the home volume form, and the
// engine's close closes the store. Paths leaving the index keep their bindings and
// transfer records: a binding names a place to sync, which may be empty for a while.
//
// Every call but storeForRead runs with the engine's main lock held.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::remotes {
class Store;
}

namespace zar::app {

class Core;

class SyncRows : public SideStore {
 public:
  explicit SyncRows(Core& core) : core_(core) {}

  // The sync store. Without create a project that never made a remote or binding (no
  // sync.sqlite) gives null and no file; a failed open keeps nothing.
  Result<std::shared_ptr<remotes::Store>> storeLocked(bool create) REQUIRES(mainLock);
  // storeLocked(false) for a caller without the main lock, which it takes only when the
  // store is open or its file exists: a project without one answers every response's
  // policy header without waiting on the lock.
  Result<std::shared_ptr<remotes::Store>> storeForRead();

  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status MigratePathsLocked(files::PathMigrateCounts& counts) REQUIRES(mainLock) override;
  Status CloseLocked() REQUIRES(mainLock) override;

 private:
  Core& core_;
  std::shared_ptr<remotes::Store> store_;  // sync.sqlite, null until first opened
  // Whether store_ is set; written with it under the main lock, read without.
  std::atomic<bool> open_{false};
};

}  // namespace zar::app
