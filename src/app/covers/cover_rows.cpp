// The folder cover store's part in moves and copies, volume renames, the migration and
// the close.
#include "app/covers/cover_rows.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "files/index/paths.h"
#include "files/refs/migrate_paths.h"
#include "folders/store.h"

namespace zar::app {

namespace {

// The store, or null for a project that never set a cover: counting, renaming or
// migrating does not create folders.sqlite.
Result<std::shared_ptr<folders::Store>> existingFolderStore(Core& core) {
  if (!core.folderStoreOpenLocked() && !base::Exists(folders::StorePath(core.Root))) return std::shared_ptr<folders::Store>();
  return core.ensureFolderStore();
}

}  // namespace

Status CoverRows::FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) {
  const std::vector<std::string> from_forms = Core::coverKeys(from);
  const std::vector<std::string> to_forms = Core::coverKeys(to);
  if (from_forms.front() == to_forms.front()) return {};
  auto st = ZAR_TRY(existingFolderStore(core_));
  if (!st) return {};
  // A home path moving to another volume has one key there: both of its forms go to it.
  for (size_t i = 0; i < from_forms.size(); ++i) {
    const std::string& dest = to_forms[std::min(i, to_forms.size() - 1)];
    ZAR_CHECK(copy ? st->DuplicatePaths(from_forms[i], dest, prefix) : st->RewritePaths(from_forms[i], dest, prefix));
  }
  return {};
}

Status CoverRows::RemoveCopiedPathLocked(std::string_view path, bool prefix) {
  auto st = ZAR_TRY(existingFolderStore(core_));
  if (!st) return {};
  for (const std::string& form : Core::coverKeys(path)) {
    ZAR_CHECK(prefix ? st->RemovePrefix(form) : st->RemoveImage(form));
  }
  return {};
}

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
