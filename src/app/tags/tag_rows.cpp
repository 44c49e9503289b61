// The tag store's part in moves and copies, volume renames and the engine's close.
#include "app/tags/tag_rows.h"

#include <string>

#include "app/core/core.h"
#include "base/fsutil.h"
#include "tags/store.h"

namespace zar::app {

namespace {

// The store, or null for a project that never tagged anything: counting or renaming
// does not create tags.sqlite.
Result<std::shared_ptr<tags::Store>> existingTagStore(Core& core) {
  if (!core.tagStoreOpenLocked() && !base::Exists(tags::StorePath(core.Root))) return std::shared_ptr<tags::Store>();
  return core.ensureTagStore();
}

}  // namespace

Status TagRows::FollowPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) {
  const std::string from_key = Core::userDataStoragePath(from);
  const std::string to_key = Core::userDataStoragePath(to);
  if (from_key == to_key) return {};
  auto st = ZAR_TRY(existingTagStore(core_));
  if (!st) return {};
  return copy ? st->DuplicatePaths(from_key, to_key, prefix) : st->RewritePaths(from_key, to_key, prefix);
}

Status TagRows::RemoveCopiedPathLocked(std::string_view path, bool prefix) {
  auto st = ZAR_TRY(existingTagStore(core_));
  if (!st) return {};
  const std::string key = Core::userDataStoragePath(path);
  return prefix ? st->DeleteMembershipPrefix(key) : st->DeleteMemberships(key);
}

Status TagRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                        VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingTagStore(core_));
  if (!st) return {};
  counts.Tags += ZAR_TRY(st->CountZarVolumePaths(id));
  return {};
}

Status TagRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  auto st = ZAR_TRY(existingTagStore(core_));
  if (!st) return {};
  counts.Tags += ZAR_TRY(st->CountZarVolumePaths(id));
  return st->RewritePaths("@" + std::string(id), "@" + std::string(new_id), true);
}

Status TagRows::CloseLocked() { return core_.closeTagStoreLocked(); }

}  // namespace zar::app
