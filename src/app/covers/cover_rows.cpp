// The folder cover store's part in volume renames, the migration and the close.
#include "app/covers/cover_rows.h"

#include <string>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "files/refs/migrate_paths.h"
#include "folders/store.h"

namespace zar::app {

namespace {

// The store, or null for a project that never set a cover: counting, renaming or
// migrating does not create folders.sqlite.
Result<std::shared_ptr<folders::Store>> existingFolderStore(Core& core) {
  if (!core.folders_ && !base::Exists(folders::StorePath(core.Root))) return std::shared_ptr<folders::Store>();
  return core.ensureFolderStore();
}

}  // namespace

Status CoverRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                          VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingFolderStore(core_));
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->CountZarVolumePaths(id));
  return {};
}

Status CoverRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingFolderStore(core_));
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->CountZarVolumePaths(id));
  return st->RewritePaths("@" + std::string(id), "@" + std::string(new_id), true);
}

Status CoverRows::MigratePathsLocked(files::PathMigrateCounts& counts) {
  auto st = ZAR_TRY(existingFolderStore(core_));
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->MigrateBarePaths());
  return {};
}

Status CoverRows::CloseLocked() { return core_.closeFolderStoreLocked(); }

}  // namespace zar::app
