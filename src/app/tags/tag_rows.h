// The tag store as a side store: it holds the project's tags.sqlite, opened on first
// use, for the tags room. Memberships follow a moved or copied path (and a copy's are
// forgotten again), go with a path that leaves the index or a purged trash item, and a
// volume rename counts and moves the memberships kept in volume form; the engine's
// close closes the store. A trashed path keeps its memberships for a restore, a
// removed volume's memberships stay, and the bare-path migration leaves them as they
// are: home paths are kept bare on purpose.
//
// Every call runs with the engine's main lock held.
#pragma once

#include <memory>
#include <string_view>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::tags {
class Store;
}

namespace zar::app {

class Core;

class TagRows : public SideStore {
 public:
  explicit TagRows(Core& core) : core_(core) {}

  // The tag store, opened on first use; a failed open keeps nothing and is retried on
  // the next call.
  Result<std::shared_ptr<tags::Store>> ensureStoreLocked() REQUIRES(mainLock);
  // The store, or null for a project that never tagged anything (no tags.sqlite): what
  // only forgets or rewrites memberships does not create the file.
  Result<std::shared_ptr<tags::Store>> existingStoreLocked() REQUIRES(mainLock);

  // Failures are ignored: a membership left behind names a path that is gone.
  void DropPathLocked(std::string_view canonical, bool prefix) REQUIRES(mainLock) override;
  Status FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy)
      REQUIRES(mainLock) override;
  Status RemoveCopiedPathLocked(std::string_view path, bool prefix) REQUIRES(mainLock) override;
  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status CloseLocked() REQUIRES(mainLock) override;

 private:
  Core& core_;
  std::shared_ptr<tags::Store> store_;  // tags.sqlite, null until first opened
};

}  // namespace zar::app
