// The trash store seen by the side-store observer: a volume rename moves the items'
// former locations to the new id, and the engine's close closes the store. A removed
// volume's items stay: their payloads lie in the project's own trash folder and can
// still be restored once a volume of that id exists again.
#pragma once

#include <string_view>

#include "app/core/side_store.h"

namespace zar::app {

class Core;

class TrashRows : public SideStore {
 public:
  explicit TrashRows(Core& core) : core_(core) {}

  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) override;
  Status CloseLocked() override;

 private:
  Core& core_;
};

}  // namespace zar::app
