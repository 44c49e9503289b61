// The folder cover store seen by the side-store observer: a volume rename counts and
// moves the covers on that volume, the bare-path migration moves bare covers into the
// home volume form, and the engine's close closes the store. A removed volume's covers
// stay.
#pragma once

#include <string_view>

#include "app/sidestores/side_store.h"

namespace zar::app {

class Core;

class CoverRows : public SideStore {
 public:
  explicit CoverRows(Core& core) : core_(core) {}

  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) override;
  Status MigratePathsLocked(files::PathMigrateCounts& counts) override;
  Status CloseLocked() override;

 private:
  Core& core_;
};

}  // namespace zar::app
