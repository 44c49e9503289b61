// The trash store's part in volume renames and the engine's close.
#include "app/trash/trash_rows.h"

#include <string>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "trash/store.h"

namespace zar::app {

Status TrashRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& /*counts*/) {
  // A project that never trashed anything gets no trash.sqlite from a rename.
  if (!core_.trashStoreOpenLocked() && !base::Exists(trash::StorePath(core_.Root))) return {};
  auto st = ZAR_TRY(core_.ensureTrashStore());
  auto moved = st->RewriteOriginalPrefix("@" + std::string(id), "@" + std::string(new_id));
  if (!moved) return Fail(moved.error());
  return {};
}

Status TrashRows::CloseLocked() { return core_.closeTrashStoreLocked(); }

}  // namespace zar::app
