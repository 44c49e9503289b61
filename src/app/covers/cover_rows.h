// The folder cover store as a side store: it holds the project's folders.sqlite, opened
// on first use, for the covers room. Covers follow a moved or copied path (and a copy's
// are forgotten again), go with a path that leaves the index or a purged trash item, a
// volume rename counts and moves the covers on that volume, the bare-path migration
// moves bare covers into the home volume form, and the engine's close closes the store.
// A trashed path keeps its covers for a restore, and a removed volume's covers stay.
//
// Every call runs with the engine's main lock held.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::folders {
class Store;
}

namespace zar::app {

class Core;

class CoverRows : public SideStore {
 public:
  explicit CoverRows(Core& core) : core_(core) {}

  // The folder cover store, opened on first use; a failed open keeps nothing and is
  // retried on the next call.
  Result<std::shared_ptr<folders::Store>> ensureStoreLocked() REQUIRES(mainLock);
  // The store, or null for a project that never set a cover (no folders.sqlite): what
  // only forgets or rewrites covers does not create the file.
  Result<std::shared_ptr<folders::Store>> existingStoreLocked() REQUIRES(mainLock);
  // The keys a path's covers may be filed under: the user-data key first, then for a
  // home path its volume form (covers are kept as given, and the bare-path migration
  // moves bare home paths into that form).
  static std::vector<std::string> coverKeys(std::string_view path);

  // A gone image leaves every folder it covered; a gone folder (prefix) takes its own
  // covers and every image inside it along. Failures are ignored.
  void DropPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock) override;
  Status FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy)
      REQUIRES(mainLock) override;
  Status RemoveCopiedPathLocked(std::string_view path, bool prefix) REQUIRES(mainLock) override;
  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status MigratePathsLocked(files::PathMigrateCounts& counts) REQUIRES(mainLock) override;
  Status CloseLocked() REQUIRES(mainLock) override;

 private:
  Core& core_;
  std::shared_ptr<folders::Store> store_;  // folders.sqlite, null until first opened
};

}  // namespace zar::app
