// The activity room: the files first seen most recently and the last seven days of the
// index and the trash, with the cohort end and counts cached until a scan's walk has
// written its rows. A class over the engine core and the index room, and a listener of
// the index. Thread-safe; the caches are guarded by the engine's main lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/main_lock.h"
#include "app/index/listener.h"
#include "app/reads.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "trash/store.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectTrash;

class ProjectActivity : public IndexListener {
 public:
  ProjectActivity(Core& core, FileIndex& index, ProjectTrash& trash) : core_(core), index_(index), trash_(trash) {}

  // Files first seen most recently across the shared index and the shards (1..100).
  Result<std::vector<files::Record>> Recent(const base::Context& ctx, int limit);
  // The last seven days of the shared index and the trash.
  Result<app::Activity> Activity(const base::Context& ctx);
  // Drops the cached cohort end and counts (mu_ held).
  void dropActivityCachesLocked() REQUIRES(mainLock);
  // As a listener of the index: a walk that wrote its rows drops the counts; takes mu_.
  void scanWritten() override;

 private:
  // The counts and index samples of one window and cohort end.
  struct activityCountCache {
    base::Time since;
    base::Time cohort;
    int64_t added = 0;
    int64_t changed = 0;
    std::vector<ActivityItem> fileSamples;
  };
  struct ActivityIndexCounts {
    int64_t added = 0;
    int64_t changed = 0;
    std::vector<ActivityItem> samples;
  };
  Result<base::Time> activityCohortEnd(const files::Store& st);
  Result<ActivityIndexCounts> activityIndex(const files::Store& st, base::Time since, base::Time cohort);
  // Every trash item (the removed ones count as deleted files).
  Result<std::vector<trash::Item>> trashList(const base::Context& ctx);

  Core& core_;
  // Not used while constructing: the index room is built after this one.
  FileIndex& index_;
  ProjectTrash& trash_;
  // Guarded by the main lock.
  base::Time cached_activity_cohort_;
  bool cached_activity_cohort_ok_ = false;
  std::shared_ptr<const activityCountCache> cached_activity_counts_;
};

}  // namespace zar::app
