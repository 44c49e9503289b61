// The vector indexes as a side store: a volume rename counts and rewrites the source
// paths of that volume in every index, and the bare-path migration moves bare source
// paths into the home volume form. Each index rewrites in one transaction; the indexes
// before a failing one stay rewritten, as the other stores' steps do.
//
// Every call runs with the engine's main lock held, which the index writers of the
// engine take too while they apply what they embedded.
#pragma once

#include <string_view>

#include "app/core/main_lock.h"
#include "app/core/side_store.h"
#include "base/error.h"

namespace zar::app {

class Core;

class VectorRows : public SideStore {
 public:
  explicit VectorRows(Core& core) : core_(core) {}

  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts)
      REQUIRES(mainLock) override;
  Status MigratePathsLocked(files::PathMigrateCounts& counts) REQUIRES(mainLock) override;

 private:
  Core& core_;
};

}  // namespace zar::app
