// The tag store seen by the side-store observer: memberships follow a moved or copied
// path (and a copy's are forgotten again), a volume rename counts and moves the
// memberships kept in volume form, and the engine's close closes the store. A removed
// volume's memberships stay, and the bare-path migration leaves them as they are:
// home paths are kept bare on purpose.
#pragma once

#include <string_view>

#include "app/core/side_store.h"

namespace zar::app {

class Core;

class TagRows : public SideStore {
 public:
  explicit TagRows(Core& core) : core_(core) {}

  Status FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) override;
  Status RemoveCopiedPathLocked(std::string_view path, bool prefix) override;
  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts) override;
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) override;
  Status CloseLocked() override;

 private:
  Core& core_;
};

}  // namespace zar::app
