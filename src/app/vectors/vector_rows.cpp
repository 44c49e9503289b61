#include "app/vectors/vector_rows.h"

#include "app/core/core.h"
#include "files/refs/migrate_paths.h"
#include "vectors/migrate.h"

namespace zar::app {

Status VectorRows::CountVolumeRenameLocked(std::string_view /*prefix*/, std::string_view id,
                                           VolumeRenameCounts& counts) {
  vectors::PathCount n = vectors::CountZarVolumePaths(core_.Root, id);
  counts.Vectors += n.Count;
  return n.status;
}

Status VectorRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts) {
  vectors::PathCount n = vectors::RewriteZarVolumePrefix(core_.Root, id, new_id);
  counts.Vectors += n.Count;
  return n.status;
}

Status VectorRows::MigratePathsLocked(files::PathMigrateCounts& counts) {
  vectors::PathCount n = vectors::MigrateBarePaths(core_.Root);
  counts.Vectors += n.Count;
  return n.status;
}

}  // namespace zar::app
