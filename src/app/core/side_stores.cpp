// The loops over the registered side stores. A failing store stops a rename, purge or
// migration where it is: the steps before it stay done, as the index's own steps do.
#include <optional>
#include <vector>

#include "app/core/side_store.h"
#include "files/refs/migrate_paths.h"

namespace zar::app {

void SideStores::dropPathLocked(std::string_view canonical, bool prefix) {
  for (auto& s : stores_) s->DropPathLocked(canonical, prefix);
}

void SideStores::trashedPathLocked(std::string_view canonical, bool prefix) {
  for (auto& s : stores_) s->TrashedPathLocked(canonical, prefix);
}

void SideStores::changedPathLocked(std::string_view canonical) {
  for (auto& s : stores_) s->ChangedPathLocked(canonical);
}

Status SideStores::followPathLocked(std::string_view from, std::string_view to, bool prefix, bool copy) {
  for (auto& s : stores_) ZAR_CHECK(s->FollowPathLocked(from, to, prefix, copy));
  return {};
}

Status SideStores::removeCopiedPathLocked(std::string_view path, bool prefix) {
  std::vector<Error> errs;
  for (auto& s : stores_) {
    if (auto st = s->RemoveCopiedPathLocked(path, prefix); !st) errs.push_back(st.error());
  }
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return {};
}

Status SideStores::countVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts) {
  for (auto& s : stores_) ZAR_CHECK(s->CountVolumeRenameLocked(prefix, id, counts));
  return {};
}

Status SideStores::renameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  // The side stores' counters report what the rename rewrote, not what the count
  // before it found.
  counts.Tags = counts.Folders = counts.Bindings = counts.Objects = counts.Vectors = 0;
  for (auto& s : stores_) ZAR_CHECK(s->RenameVolumeLocked(id, new_id, counts));
  return {};
}

Status SideStores::closeVolumeLocked(std::string_view id) {
  for (auto& s : stores_) ZAR_CHECK(s->CloseVolumeLocked(id));
  return {};
}

Status SideStores::purgeVolumeLocked(std::string_view id) {
  for (auto& s : stores_) ZAR_CHECK(s->PurgeVolumeLocked(id));
  return {};
}

Status SideStores::migratePathsLocked(files::PathMigrateCounts& counts) {
  for (auto& s : stores_) ZAR_CHECK(s->MigratePathsLocked(counts));
  return {};
}

Status SideStores::closeLocked() {
  std::optional<Error> first;
  for (auto& s : stores_) {
    if (auto st = s->CloseLocked(); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

}  // namespace zar::app
