// Side stores: what the project keeps per project path outside the file index (tags,
// folder covers, thumbnails, sync and trash rows, vector entries...). Each such store
// lives in its room, owns its store handle, implements SideStore and registers once with
// the engine core's SideStores; a path leaving the index, a volume rename or removal and
// the bare-path migration are then one loop over the registered stores, adding up the
// counts the results report.
//
// Every call runs with the engine's main lock held, in registration order. A store
// overrides only what it keeps; the defaults do nothing and count nothing.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/volumes.h"
#include "base/error.h"

namespace zar::files {
struct PathMigrateCounts;
}

namespace zar::app {

class SideStore {
 public:
  virtual ~SideStore() = default;

  // The path left the index, or the trash let go of a trashed path (a purge); prefix:
  // everything below it too.
  virtual void DropPathLocked(std::string_view /*canonical*/, bool /*prefix*/) REQUIRES(mainLock) {}
  // The path went to the trash: what a restore brings back stays, what was made from
  // the bytes goes.
  virtual void TrashedPathLocked(std::string_view /*canonical*/, bool /*prefix*/) REQUIRES(mainLock) {}
  // The file's content changed: what was made from the old bytes is stale.
  virtual void ChangedPathLocked(std::string_view /*canonical*/) REQUIRES(mainLock) {}
  // The path moved to `to` (copy: was copied there, the old data stays); prefix: with
  // everything below it. The paths come in any project form; each store files them
  // under its own keys.
  virtual Status FollowPathLocked(std::string_view /*from*/, std::string_view /*to*/, bool /*prefix*/, bool /*copy*/)
      REQUIRES(mainLock) {
    return {};
  }
  // Forgets what a copy at path received from FollowPathLocked (prefix: and below it).
  virtual Status RemoveCopiedPathLocked(std::string_view /*path*/, bool /*prefix*/) REQUIRES(mainLock) { return {}; }
  // Adds what renaming the volume would rewrite; prefix is "@<id>".
  virtual Status CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view /*id*/,
                                         VolumeRenameCounts& /*counts*/) REQUIRES(mainLock) {
    return {};
  }
  // Rewrites the volume's rows to the new id and adds what it rewrote (the side-store
  // counters start from zero for this step).
  virtual Status RenameVolumeLocked(std::string_view /*id*/, std::string_view /*new_id*/,
                                    VolumeRenameCounts& /*counts*/) REQUIRES(mainLock) {
    return {};
  }
  // Lets go of what the store holds open for the volume before its index moves or goes.
  virtual Status CloseVolumeLocked(std::string_view /*id*/) REQUIRES(mainLock) { return {}; }
  // Drops everything the store keeps for the volume (a confirmed removal).
  virtual Status PurgeVolumeLocked(std::string_view /*id*/) REQUIRES(mainLock) { return {}; }
  // Rewrites bare home paths into the volume form and adds what it rewrote.
  virtual Status MigratePathsLocked(files::PathMigrateCounts& /*counts*/) REQUIRES(mainLock) { return {}; }
  // Closes the store at engine close.
  virtual Status CloseLocked() REQUIRES(mainLock) { return {}; }
};

// The registered side stores of one engine. Guarded by the engine's main lock.
class SideStores {
 public:
  // Adds a store; it is called in registration order from then on.
  void Register(std::shared_ptr<SideStore> store) { stores_.push_back(std::move(store)); }

  void dropPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock);
  void trashedPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock);
  void changedPathLocked(std::string_view canonical) REQUIRES(mainLock);
  // Stops at the first failing store; the stores before it stay shifted.
  Status followPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) REQUIRES(mainLock);
  // Every store is asked; the failures come back joined.
  Status removeCopiedPathLocked(std::string_view path, bool prefix) REQUIRES(mainLock);
  Status countVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts)
      REQUIRES(mainLock);
  Status renameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock);
  Status closeVolumeLocked(std::string_view id) REQUIRES(mainLock);
  Status purgeVolumeLocked(std::string_view id) REQUIRES(mainLock);
  Status migratePathsLocked(files::PathMigrateCounts& counts) REQUIRES(mainLock);
  // Closes every store; each close runs, the first failure is reported.
  Status closeLocked() REQUIRES(mainLock);

 private:
  std::vector<std::shared_ptr<SideStore>> stores_;
};

}  // namespace zar::app
