// The volumes room: the volume list and checks, the public path answers, and volume
// changes (add, set, policy, rename, remove) through the configuration layer and the
// index. A class over the engine core; every method takes the main lock itself.
// Thread-safe. None publishes an event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/core/main_lock.h"
#include "app/volumes.h"
#include "base/error.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;

// What a volume's rename or removal must bring along in the research catalogues. Each
// is called with the main lock held and the file index store of the volume's rows (or
// null); an empty one does nothing.
struct CatalogVolumeUpkeep {
  std::function<Status(std::string_view old_id, std::string_view new_id, const std::shared_ptr<files::Store>& index)>
      rename;
  std::function<Status(std::string_view id, const std::shared_ptr<files::Store>& index)> remove;
};

class ProjectVolumes {
 public:
  explicit ProjectVolumes(Core& core, CatalogVolumeUpkeep catalogs = {}) : core_(core), catalogs_(std::move(catalogs)) {}

  // Home first, then the configured volumes in order, each with its computed state.
  Result<std::vector<VolumeInfo>> ListVolumes();
  // Inspects one volume's folder (or a virtual volume's source) and its state.
  Result<VolumeCheck> CheckVolume(std::string_view id);
  // The absolute path, volume and volume-relative path of a project path (abs is empty
  // for a virtual volume).
  Result<std::tuple<std::string, std::string, std::string>> Resolve(std::string_view path);
  // The canonical path of an existing, writable destination folder.
  Result<std::string> WritableZarDir(std::string_view dir);

  // Adds a folder volume; mode "shared" (or empty) or "sharded", which gets a fresh key.
  Result<VolumeInfo> AddVolumeWithOptions(std::string_view id, std::string_view folder, std::string_view name,
                                          std::string_view index_mode, bool read_only);
  // Changes a folder volume's folder and name; the index is kept.
  Result<VolumeInfo> SetVolume(std::string_view id, std::string_view folder, std::string_view name);
  // Switches the index mode (moving the rows between shared index and shard) and the
  // read-only flag.
  Result<VolumeInfo> SetVolumePolicy(std::string_view id, std::string_view index_mode, bool read_only);
  // Renames a volume's id through the index and the project's side stores.
  Result<VolumeRenameCounts> RenameVolume(std::string_view id, std::string_view new_id);
  // Without confirm only counts; with it purges the volume's index and removes its row.
  Result<VolumeImpactCounts> RemoveVolume(std::string_view id, bool confirm);

 private:
  // Copies a sharded volume's rows and scan summary into the shared index.
  Status copyShardToSharedLocked(std::string_view id) REQUIRES(mainLock);
  // ErrVolumeOverlap when root overlaps the project or a folder volume other than skip_id.
  Status checkVolumeOverlapLocked(std::string_view root, std::string_view skip_id) REQUIRES(mainLock);
  Result<VolumeRenameCounts> volumeRenameImpactLocked(std::string_view id, std::string_view new_id) REQUIRES(mainLock);
  Result<VolumeRenameCounts> volumeRenameLocked(std::string_view id, std::string_view new_id) REQUIRES(mainLock);
  Result<VolumeImpactCounts> volumeRemoveImpactLocked(std::string_view id) REQUIRES(mainLock);
  // Moves a virtual volume's members in the shared index to its new id.
  Status moveVirtualMembersLocked(std::string_view id, std::string_view new_id) REQUIRES(mainLock);
  // The catalogues' scopes, indexes and change-feed consumers of the volume.
  Status renameCatalogVolumeLocked(std::string_view id, std::string_view new_id,
                                   const std::shared_ptr<files::Store>& index) REQUIRES(mainLock);
  Status removeCatalogVolumeLocked(std::string_view id, const std::shared_ptr<files::Store>& index) REQUIRES(mainLock);

  Core& core_;
  CatalogVolumeUpkeep catalogs_;
};

}  // namespace zar::app
