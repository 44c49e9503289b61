// Activity of an index: files added and changed since a start time, sample events of
// each, and the top-level folders the activity fell in, all from the `first_seen` and
// `modified` columns. A file counts as added only when first seen after the cohort end
// (the end of the first scan's burst), so the initial import is never "added".
// Reads on the store's pooled connections; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zar::files {

class Store;

// One sample: an added file (At is its first_seen) or a changed one (At is modified).
struct ActivityEvent {
  std::string Kind;  // "added" or "changed"
  std::string Volume;
  std::string Path;  // a volume path
  std::string Name;
  int64_t Size = 0;
  base::Time At;

  bool operator==(const ActivityEvent&) const = default;
};

// The added and changed files of one bucket: a top-level folder of a volume
// ("@<volume>/<folder>"), a file at a volume root ("@<volume>/<name>") or ".".
struct ActivityFolderStat {
  std::string Path;
  int64_t Files = 0;
  int64_t Bytes = 0;

  bool operator==(const ActivityFolderStat&) const = default;
};

// The numbers of added and of changed files of a window; a file may be both.
struct ActivityTotals {
  int64_t Added = 0;
  int64_t Changed = 0;
};

// The settings of the activity view: the gap that ends the first scan's burst, the
// window before now, the samples of each kind, and the most added and changed files
// for which the folder buckets are still worth computing.
inline constexpr base::Duration kActivityCohortGap = std::chrono::seconds(2);
inline constexpr base::Duration kActivityWindow = std::chrono::hours(7 * 24);
inline constexpr int kActivitySamples = 8;
inline constexpr int64_t kActivityFolderStatsMax = 5000;

// The start of the window that ends at now, truncated to the whole minute.
base::Time ActivityWindowStart(const base::Time& now);

// The last first_seen stamp of the unbroken run at the start of the index, where a run
// breaks at a step longer than gap (at most 1000 stamps are read); zero when empty.
Result<base::Time> ActivityCohortEnd(const Store& store, base::Duration gap);
// Rows first seen at or after start and after cohort_end, and rows modified at or after
// start and after their own first_seen.
Result<ActivityTotals> ActivityCounts(const Store& store, const base::Time& start, const base::Time& cohort_end);
// Up to limit newest added events, then up to limit most recently changed ones.
Result<std::vector<ActivityEvent>> ActivitySamples(const Store& store, const base::Time& start,
                                                   const base::Time& cohort_end, int limit);
// One entry per bucket in database order; a row both added and changed counts once.
Result<std::vector<ActivityFolderStat>> ActivityFolderStats(const Store& store, const base::Time& start,
                                                            const base::Time& cohort_end);

// The bound text of a time: UTC RFC 3339 with nanoseconds, trailing zeros dropped.
std::string stampArg(const base::Time& t);

}  // namespace zar::files
