// The folder cover store's handle and its part in drops, moves and copies, volume
// renames, the migration and the close.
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

Result<std::shared_ptr<folders::Store>> CoverRows::ensureStoreLocked() {
  if (store_) return store_;
  auto st = folders::Store::Open(folders::StorePath(core_.Root));
  if (!st) return Fail(st.error());
  store_ = std::move(*st);
  return store_;
}

Result<std::shared_ptr<folders::Store>> CoverRows::existingStoreLocked() {
  if (!store_ && !base::Exists(folders::StorePath(core_.Root))) return std::shared_ptr<folders::Store>();
  return ensureStoreLocked();
}

std::vector<std::string> CoverRows::coverKeys(std::string_view path) {
  std::vector<std::string> keys{Core::userDataStoragePath(path)};
  std::string volume_form = files::ZarHomePath(files::MustSlash(path));
  if (volume_form != keys.front()) keys.push_back(std::move(volume_form));
  return keys;
}

void CoverRows::DropPathLocked(std::string_view canonical, bool prefix) {
  auto st = existingStoreLocked();
  if (!st || !*st) return;
  for (const std::string& key : coverKeys(canonical)) {
    (void)(prefix ? (*st)->RemovePrefix(key) : (*st)->RemoveImage(key));
  }
}

Status CoverRows::FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) {
  const std::vector<std::string> from_forms = coverKeys(from);
  const std::vector<std::string> to_forms = coverKeys(to);
  if (from_forms.front() == to_forms.front()) return {};
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  // A home path moving to another volume has one key there: both of its forms go to it.
  for (size_t i = 0; i < from_forms.size(); ++i) {
    const std::string& dest = to_forms[std::min(i, to_forms.size() - 1)];
    ZAR_CHECK(copy ? st->DuplicatePaths(from_forms[i], dest, prefix) : st->RewritePaths(from_forms[i], dest, prefix));
  }
  return {};
}

Status CoverRows::RemoveCopiedPathLocked(std::string_view path, bool prefix) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  for (const std::string& form : coverKeys(path)) {
    ZAR_CHECK(prefix ? st->RemovePrefix(form) : st->RemoveImage(form));
  }
  return {};
}

Status CoverRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                          VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->CountZarVolumePaths(id));
  return {};
}

Status CoverRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->CountZarVolumePaths(id));
  return st->RewritePaths("@" + std::string(id), "@" + std::string(new_id), true);
}

Status CoverRows::MigratePathsLocked(files::PathMigrateCounts& counts) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  counts.Folders += ZAR_TRY(st->MigrateBarePaths());
  return {};
}

Status CoverRows::CloseLocked() {
  if (!store_) return {};
  std::shared_ptr<folders::Store> st = std::move(store_);
  store_.reset();
  return st->Close();
}

}  // namespace zar::app
