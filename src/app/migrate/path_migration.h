// The migration room: rewriting the bare (home-relative) paths still held by the shared
// index's reference tables, by the documents it indexes and by the side stores into the
// volume form "@home/...". A class over the engine core; an explicit maintenance run
// under the main lock. Thread-safe.
#pragma once

#include "app/core/main_lock.h"
#include "base/context.h"
#include "base/error.h"
#include "files/refs/migrate_paths.h"

namespace zar::app {

class Core;

class PathMigration {
 public:
  explicit PathMigration(Core& core) : core_(core) {}

  // Rewrites the bare paths of the shared index's references and documents (and of the
  // side stores) into the volume form; a second run counts zeros.
  Result<files::PathMigrateCounts> MigratePaths(const base::Context& ctx);

 private:
  // MigratePaths with mu_ held.
  Result<files::PathMigrateCounts> migratePathsLocked(const base::Context& ctx) REQUIRES(mainLock);
  Core& core_;
};

}  // namespace zar::app
