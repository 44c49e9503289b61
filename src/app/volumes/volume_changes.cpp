// The write side of volume management: adding folder volumes, changing folder, name,
// index mode and read-only flag, renaming ids through the project's stores and removal
// with a purge of the index. Every change writes config.toml through the configuration
// layer and then reloads the engine's copy; none publishes an event.
#include "app/volumes/volume_changes.h"

#include <algorithm>

#include "app/volumes/project_volumes.h"
#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/virtualfiles.h"
#include "virtualvolume/location.h"

namespace zar::app {

namespace {

Error unknownVolume(std::string_view id) { return Errorf("%w: %q", files::ErrUnknownVolume, id); }

Error reserved() { return Errorf("config: volume %q is reserved", "home"); }

const config::Volume* findChangeRow(const std::vector<config::Volume>& rows, std::string_view id) {
  for (const auto& v : rows) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

// The path with the volume prefix old_prefix replaced by new_prefix; paths outside the
// prefix come back unchanged.
std::string swapPrefix(std::string_view path, std::string_view old_prefix, std::string_view new_prefix) {
  if (path == old_prefix) return std::string(new_prefix);
  if (path.size() > old_prefix.size() && base::HasPrefix(path, old_prefix) && path[old_prefix.size()] == '/') {
    return std::string(new_prefix) + std::string(path.substr(old_prefix.size()));
  }
  return std::string(path);
}

// The shard folder (the key's folder below .zevarizov/volumes) of a shard file path.
Status removeShardFolder(const std::string& shard_path) {
  if (auto st = base::RemoveAll(base::Dir(shard_path)); !st) {
    return Fail(Errorf("remove volume index: %w", st.error()));
  }
  return {};
}

}  // namespace

Status requireVolumeDir(std::string_view folder) {
  auto info = base::Stat(std::string(folder));
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(Errorf("volume path %q does not exist", folder));
    return Fail(info.error());
  }
  if (!info->IsDir()) return Fail(Errorf("volume path %q is not a directory", folder));
  return {};
}

namespace {
// What adding and changing a folder volume check first: a valid id and an existing
// folder, in its stored form and resolved.
struct folderVolumeTarget {
  std::string id;
  std::string path;
  std::string root;
};
Result<folderVolumeTarget> checkedFolderVolume(std::string_view id_in, std::string_view folder) {
  folderVolumeTarget t;
  t.id = std::string(base::TrimSpace(id_in));
  ZAR_CHECK(config::ValidateVolumeID(t.id));
  t.path = ZAR_TRY(config::NormalizeVolumePath(folder));
  ZAR_CHECK(requireVolumeDir(t.path));
  t.root = ZAR_TRY(resolveVolumeRoot(t.path));
  return t;
}
}  // namespace

Status validateVolumeRename(std::string_view id, std::string_view new_id) {
  id = base::TrimSpace(id);
  new_id = base::TrimSpace(new_id);
  if (id == new_id) return Fail(Errorf("config: %w", files::ErrVolumeUnchanged));
  if (id == "home" || new_id == "home") return Fail(reserved());
  return config::ValidateVolumeID(new_id);
}

bool withinVolumeRoot(std::string_view root, std::string_view path) {
  auto rel = base::Rel(root, path);
  if (!rel) return false;
  std::string r = *rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  return !(r == ".." || base::HasPrefix(r, "../") || r == ".");
}

bool volumeRootsOverlap(std::string_view a, std::string_view b) {
  std::string ca = base::Clean(a);
  std::string cb = base::Clean(b);
  if (ca == cb) return true;
  return withinVolumeRoot(ca, cb) || withinVolumeRoot(cb, ca);
}

std::string newVolumeIndexKey() {
  if (auto hex = base::RandomHex(24)) return "v-" + *hex;
  std::string t = Sprintf("%x", base::Time::Now().UnixNano());
  return "v-" + t.substr(0, 12);
}

// ---- Helpers under mu_ ----



Status ProjectVolumes::checkVolumeOverlapLocked(std::string_view root, std::string_view skip_id) {
  auto home = resolveVolumeRoot(core_.Root);
  if (!home) return Fail(home.error());
  if (volumeRootsOverlap(root, *home)) return Fail(ErrVolumeOverlap);
  for (const auto& v : core_.cfgLocked().Volumes) {
    if ((!skip_id.empty() && v.ID == skip_id) || v.Kind == "virtual") continue;
    auto other = resolveVolumeRoot(v.Path);
    if (!other) return Fail(Errorf("volume %q: %w", v.ID, other.error()));
    if (volumeRootsOverlap(root, *other)) return Fail(ErrVolumeOverlap);
  }
  return {};
}

Status ProjectVolumes::copyShardToSharedLocked(std::string_view id) {
  auto shard = core_.ensureVolumeIndexLocked(id, false);
  if (!shard) return Fail(shard.error());
  if (!*shard) return {};
  auto rows = (*shard)->AllVolume(id);
  if (!rows) return Fail(rows.error());
  auto shared = core_.ensureStore(true);
  if (!shared) return Fail(shared.error());
  if (!rows->empty()) ZAR_CHECK((*shared)->UpsertBatch(*rows));
  auto meta = (*shard)->MetaVolume(id);
  if (!meta) return Fail(meta.error());
  if (*meta) ZAR_CHECK((*shared)->WriteMeta(**meta));
  return {};
}

// ---- Adding and changing ----

Result<VolumeInfo> ProjectVolumes::AddVolumeWithOptions(std::string_view id_in, std::string_view folder,
                                                std::string_view name, std::string_view index_mode, bool read_only) {
  auto target = ZAR_TRY(checkedFolderVolume(id_in, folder));
  const std::string& id = target.id;

  auto lk = core_.lock();
  ZAR_CHECK(checkVolumeOverlapLocked(target.root, ""));
  std::string mode(base::TrimSpace(index_mode));
  if (mode.empty()) mode = "shared";
  if (mode != "shared" && mode != "sharded") {
    return Fail(Errorf("config: volume index_mode %q must be %q or %q", mode, "shared", "sharded"));
  }
  config::Volume row;
  row.ID = id;
  row.Name = std::string(base::TrimSpace(name));
  row.Path = target.path;
  row.Added = base::Time::Now();
  row.IndexMode = mode;
  if (mode == "sharded") row.IndexKey = newVolumeIndexKey();
  row.ReadOnly = read_only;
  ZAR_CHECK(config::AppendVolume(core_.Root, row));
  ZAR_CHECK(core_.reloadConfigLocked());

  VolumeInfo info;
  info.ID = id;
  info.Name = row.Name;
  info.Path = target.root;
  info.IndexMode = mode;
  info.IndexKey = row.IndexKey;
  info.ReadOnly = read_only;
  info.State = std::string(VolumeNotScanned);
  // The configuration layer keeps whole seconds: answer with the time as stored.
  if (const auto* stored = findChangeRow(core_.cfgLocked().Volumes, id)) {
    info.Added = stored->Added;
  } else {
    info.Added = row.Added;
  }
  return info;
}

Result<VolumeInfo> ProjectVolumes::SetVolume(std::string_view id_in, std::string_view folder, std::string_view name) {
  auto target = ZAR_TRY(checkedFolderVolume(id_in, folder));
  const std::string& id = target.id;

  auto lk = core_.lock();
  ZAR_CHECK(core_.editing().refuseVolumeLeaseMutationLocked(id));
  ZAR_CHECK(checkVolumeOverlapLocked(target.root, id));
  ZAR_CHECK(config::SetVolume(core_.Root, id, target.path, name));
  ZAR_CHECK(core_.reloadConfigLocked());
  const config::Volume* row = findChangeRow(core_.cfgLocked().Volumes, id);
  if (!row) return Fail(Errorf("config: volume %q not found", id));
  VolumeInfo info;
  info.ID = row->ID;
  info.Name = row->Name;
  info.Path = target.root;
  info.Added = row->Added;
  info.IndexMode = normalizedIndexMode(row->IndexMode);
  info.IndexKey = row->IndexKey;
  info.ReadOnly = row->ReadOnly;
  info.State = core_.volumeStateLocked(id, target.root);
  return info;
}

Result<VolumeInfo> ProjectVolumes::SetVolumePolicy(std::string_view id_in, std::string_view index_mode, bool read_only) {
  std::string id(base::TrimSpace(id_in));
  auto lk = core_.lock();
  auto info = core_.volumeByIDLocked(id);
  if (!info) return Fail(unknownVolume(id));
  ZAR_CHECK(core_.editing().refuseVolumeLeaseMutationLocked(id));
  if (info->Home) return Fail(Errorf("config: volume id %q is reserved", "home"));
  if (info->Kind == "virtual") return Fail(Errorf("config: virtual volume %q uses the shared index", id));
  std::string mode(base::TrimSpace(index_mode));
  if (mode.empty()) mode = "shared";
  const std::string current = info->IndexMode;
  const bool to_shared = current == "sharded" && mode == "shared";
  const bool to_sharded = current == "shared" && mode == "sharded";

  if (to_shared) ZAR_CHECK(copyShardToSharedLocked(id));
  ZAR_CHECK(config::SetVolumePolicy(core_.Root, id, mode, read_only));
  // The shard path comes from the row's key, which the switch keeps; it is taken
  // before the reload only so a reload failure cannot leave the folder unnamed.
  auto shard_path = core_.volumeIndexPathLocked(id);
  ZAR_CHECK(core_.reloadConfigLocked());
  if (to_shared && shard_path) {
    ZAR_CHECK(core_.closeVolumeIndexLocked(id));
    ZAR_CHECK(core_.sideStores().closeVolumeLocked(id));
    ZAR_CHECK(removeShardFolder(*shard_path));
  }
  if (to_sharded) {
    auto st = core_.ensureVolumeIndexLocked(id, true);
    if (!st) return Fail(st.error());
  }
  auto after = core_.volumeByIDLocked(id);
  if (!after) return Fail(Errorf("config: volume %q not found", id));
  return *after;
}

// ---- Renaming ----

Result<VolumeRenameCounts> ProjectVolumes::RenameVolume(std::string_view id_in, std::string_view new_id_in) {
  std::string id(base::TrimSpace(id_in));
  std::string new_id(base::TrimSpace(new_id_in));
  ZAR_CHECK(validateVolumeRename(id, new_id));

  auto lk = core_.lock();
  const config::Volume* row = findChangeRow(core_.cfgLocked().Volumes, id);
  if (!row) return Fail(unknownVolume(id));
  if (findChangeRow(core_.cfgLocked().Volumes, new_id)) return Fail(Errorf("config: volume id %q already exists", new_id));
  {
    // Sources of other virtual volumes keep naming the old id, but a virtual volume
    // taking an id that sources already name could close a loop of sources.
    std::vector<config::Volume> renamed = core_.cfgLocked().Volumes;
    for (auto& v : renamed) {
      if (v.ID == id) v.ID = new_id;
    }
    ZAR_CHECK(virtualvolume::CheckSourceChains(renamed));
  }
  ZAR_CHECK(core_.editing().refuseVolumeLeaseMutationLocked(id));
  const bool sharded = core_.volumeUsesShardLocked(id);
  const bool keyless = base::TrimSpace(row->IndexKey).empty();
  auto counts = volumeRenameLocked(id, new_id);
  if (!counts) return Fail(counts.error());

  if (sharded && keyless) {
    // A keyless shard is named by the id; pinning the old id as key first keeps the
    // shard folder (and its rows) with the renamed volume instead of an empty new one.
    auto disk = config::Load(core_.Root);
    if (!disk) return Fail(disk.error());
    std::vector<config::Volume> rows = disk->Volumes;
    for (auto& v : rows) {
      if (v.ID == id && base::TrimSpace(v.IndexKey).empty()) v.IndexKey = id;
    }
    ZAR_CHECK(config::SaveVolumes(core_.Root, rows));
  }
  ZAR_CHECK(config::RenameVolume(core_.Root, id, new_id));
  ZAR_CHECK(core_.reloadConfigLocked());
  core_.dropRecordCacheLocked();
  // Folder keys of the old id would name folders that no longer resolve.
  core_.dropDirsLocked();
  return counts;
}

Result<VolumeRenameCounts> ProjectVolumes::volumeRenameImpactLocked(std::string_view id, std::string_view new_id) {
  VolumeRenameCounts c;
  c.ID = std::string(id);
  c.NewID = std::string(new_id);
  auto st = core_.ensureVolumeIndexLocked(id, false);
  if (!st) return Fail(st.error());
  std::shared_ptr<files::Store> store = *st;
  if (!store && core_.volumeUsesShardLocked(id)) {
    auto shared = core_.ensureStore(false);
    if (!shared) return Fail(shared.error());
    store = *shared;
  }
  if (store) {
    auto n = store->VolumeRenameImpact(id, new_id);
    if (!n) return Fail(n.error());
    c.Files = n->Files;
    c.FTS = n->FTS;
    c.ScanMeta = n->ScanMeta > 0;
    c.LinkRefs = n->LinkRefs;
    c.CanvasRefs = n->CanvasRefs;
    c.ArticleRefs = n->ArticleRefs;
  }
  ZAR_CHECK(core_.sideStores().countVolumeRenameLocked("@" + std::string(id), id, c));
  return c;
}

Result<VolumeRenameCounts> ProjectVolumes::volumeRenameLocked(std::string_view id, std::string_view new_id) {
  auto c = volumeRenameImpactLocked(id, new_id);
  if (!c) return Fail(c.error());
  const bool is_virtual = [&]() REQUIRES(mainLock) {
    const config::Volume* row = findChangeRow(core_.cfgLocked().Volumes, id);
    return row && row->Kind == "virtual";
  }();

  auto st = core_.ensureVolumeIndexLocked(id, true);
  if (!st) return Fail(st.error());
  auto moved = (*st)->RenameVolumeID(id, new_id);
  if (!moved) return Fail(moved.error());
  c->Files = moved->Files;
  c->FTS = moved->FTS;
  c->ScanMeta = moved->ScanMeta > 0;
  c->LinkRefs = moved->LinkRefs;
  c->CanvasRefs = moved->CanvasRefs;
  c->ArticleRefs = moved->ArticleRefs;
  // The index layer leaves virtual members under the old id; they belong to the volume
  // and move with it, so the renamed volume stays expanded.
  if (is_virtual) ZAR_CHECK(moveVirtualMembersLocked(id, new_id));
  ZAR_CHECK(renameCatalogVolumeLocked(id, new_id, *st));
  if (core_.volumeUsesShardLocked(id)) {
    ZAR_CHECK(core_.closeVolumeIndexLocked(id));
    ZAR_CHECK(core_.sideStores().closeVolumeLocked(id));
  }
  ZAR_CHECK(core_.sideStores().renameVolumeLocked(id, new_id, *c));
  return c;
}

Status ProjectVolumes::moveVirtualMembersLocked(std::string_view id, std::string_view new_id) {
  auto shared = core_.ensureStore(false);
  if (!shared) return Fail(shared.error());
  if (!*shared) return {};
  auto rows = (*shared)->AllVirtualVolume(id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return {};
  const std::string old_prefix = "@" + std::string(id);
  const std::string new_prefix = "@" + std::string(new_id);
  std::vector<std::string> parents;
  for (auto& r : *rows) {
    parents.push_back(r.ParentZar);
    r.Volume = std::string(new_id);
    r.Path = swapPrefix(r.Path, old_prefix, new_prefix);
    r.ParentZar = swapPrefix(r.ParentZar, old_prefix, new_prefix);
  }
  // Written under the new id before the old rows go, so a failure keeps a copy.
  ZAR_CHECK((*shared)->UpsertVirtualBatch(*rows));
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (const auto& p : parents) ZAR_CHECK((*shared)->PurgeVirtualParent(id, p));
  return {};
}

// ---- Removal ----

Result<VolumeImpactCounts> ProjectVolumes::volumeRemoveImpactLocked(std::string_view id) {
  VolumeImpactCounts c;
  c.ID = std::string(id);
  auto st = core_.ensureVolumeIndexLocked(id, false);
  if (!st) return Fail(st.error());
  std::shared_ptr<files::Store> store = *st;
  if (!store && core_.volumeUsesShardLocked(id)) {
    auto shared = core_.ensureStore(false);
    if (!shared) return Fail(shared.error());
    store = *shared;
  }
  if (!store) return c;
  auto n = store->VolumeRemoveImpact(id);
  if (!n) return Fail(n.error());
  c.Files = n->Files;
  c.FTS = n->FTS;
  c.CanvasRefs = n->CanvasRefs;
  c.ArticleRefs = n->ArticleRefs;
  c.LinkRefs = n->LinkRefs;
  c.ScanMeta = n->ScanMeta > 0;
  return c;
}

Result<VolumeImpactCounts> ProjectVolumes::RemoveVolume(std::string_view id_in, bool confirm) {
  std::string id(base::TrimSpace(id_in));
  if (id == "home") return Fail(reserved());
  auto lk = core_.lock();
  const config::Volume* row = findChangeRow(core_.cfgLocked().Volumes, id);
  if (!row) return Fail(unknownVolume(id));
  auto counts = volumeRemoveImpactLocked(id);
  if (!counts || !confirm) return counts;

  ZAR_CHECK(core_.editing().refuseVolumeLeaseMutationLocked(id));
  auto st = core_.ensureVolumeIndexLocked(id, true);
  if (!st) return Fail(st.error());
  ZAR_CHECK(removeCatalogVolumeLocked(id, *st));
  ZAR_CHECK((*st)->PurgeVolume(id));
  if (core_.volumeUsesShardLocked(id)) {
    auto path = core_.volumeIndexPathLocked(id);
    if (!path) return Fail(path.error());
    ZAR_CHECK(core_.closeVolumeIndexLocked(id));
    ZAR_CHECK(core_.sideStores().closeVolumeLocked(id));
    ZAR_CHECK(removeShardFolder(*path));
    // Rows copied into the shared index by an earlier failed switch go too.
    auto shared = core_.ensureStore(false);
    if (!shared) return Fail(shared.error());
    if (*shared) ZAR_CHECK((*shared)->PurgeVolume(id));
  }
  ZAR_CHECK(core_.sideStores().purgeVolumeLocked(id));
  ZAR_CHECK(config::RemoveVolume(core_.Root, id));
  ZAR_CHECK(core_.reloadConfigLocked());
  core_.dropRecordCacheLocked();
  core_.dropDirsLocked();
  return counts;
}

// ---- Research catalogues ----

Status ProjectVolumes::renameCatalogVolumeLocked(std::string_view id, std::string_view new_id,
                                                 const std::shared_ptr<files::Store>& index) {
  if (!catalogs_.rename) return {};
  return catalogs_.rename(id, new_id, index);
}

Status ProjectVolumes::removeCatalogVolumeLocked(std::string_view id, const std::shared_ptr<files::Store>& index) {
  if (!catalogs_.remove) return {};
  return catalogs_.remove(id, index);
}

}  // namespace zar::app
