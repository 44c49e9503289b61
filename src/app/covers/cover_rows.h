// The folder cover store seen by the side-store observer: covers follow a moved or
// copied path (and a copy's are forgotten again), a volume rename counts and moves the
// covers on that volume, the bare-path migration moves bare covers into the
// home volume form, and the engine's close closes the store. A removed volume's covers
// stay.
#pragma once

#include <string_view>

#include "app/core/side_store.h"

namespace zar::app {

class Core;

class CoverRows : public SideStore {
 public:
  explicit CoverRows(Core& core) : core_(core) {}

  Status FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) override;
  Status RemoveCopiedPathLocked(std::string_view path, bool prefix) override;
  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) override;
  Status MigratePathsLocked(files::PathMigrateCounts& counts) override;
  Status CloseLocked() override;

 private:
  Core& core_;
};

}  // namespace zar::app
