// The tag store's handle and its part in drops, moves and copies, volume renames and
// the engine's close.
#include "app/tags/tag_rows.h"

#include <string>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "tags/store.h"

namespace zar::app {

Result<std::shared_ptr<tags::Store>> TagRows::ensureStoreLocked() {
  if (store_) return store_;
  auto st = tags::Store::Open(tags::StorePath(core_.Root));
  if (!st) return Fail(st.error());
  store_ = std::move(*st);
  return store_;
}

Result<std::shared_ptr<tags::Store>> TagRows::existingStoreLocked() {
  if (!store_ && !base::Exists(tags::StorePath(core_.Root))) return std::shared_ptr<tags::Store>();
  return ensureStoreLocked();
}

void TagRows::DropPathLocked(std::string_view canonical, bool prefix) {
  auto st = existingStoreLocked();
  if (!st || !*st) return;
  const std::string key = Core::userDataStoragePath(canonical);
  (void)(prefix ? (*st)->DeleteMembershipPrefix(key) : (*st)->DeleteMemberships(key));
}

Status TagRows::FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) {
  const std::string from_key = Core::userDataStoragePath(from);
  const std::string to_key = Core::userDataStoragePath(to);
  if (from_key == to_key) return {};
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  return copy ? st->DuplicatePaths(from_key, to_key, prefix) : st->RewritePaths(from_key, to_key, prefix);
}

Status TagRows::RemoveCopiedPathLocked(std::string_view path, bool prefix) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  const std::string key = Core::userDataStoragePath(path);
  return prefix ? st->DeleteMembershipPrefix(key) : st->DeleteMemberships(key);
}

Status TagRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                        VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  counts.Tags += ZAR_TRY(st->CountZarVolumePaths(id));
  return {};
}

Status TagRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingStoreLocked());
  if (!st) return {};
  counts.Tags += ZAR_TRY(st->CountZarVolumePaths(id));
  return st->RewritePaths("@" + std::string(id), "@" + std::string(new_id), true);
}

Status TagRows::CloseLocked() {
  if (!store_) return {};
  std::shared_ptr<tags::Store> st = std::move(store_);
  store_.reset();
  return st->Close();
}

}  // namespace zar::app
