// Recent files across the shared index and the shards, and the activity view of the
// last seven days of the shared index and the trash. The cohort end and the counts are
// cached on the engine under mu_ until a scan completes; every query runs without mu_.
#include <algorithm>
#include <string>
#include <utility>

#include "app/activity/project_activity.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/trash/project_trash.h"
#include "app/errors.h"
#include "base/strings.h"
#include "files/query/activity.h"
#include "files/index/paths.h"
#include "files/query/records.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

constexpr int kRecentMax = 100;

// The order of the sample list: later first, then the smaller path.
bool sampleBefore(const ActivityItem& a, const ActivityItem& b) {
  if (a.At != b.At) return a.At > b.At;
  return a.Path < b.Path;
}

}  // namespace

std::vector<ActivityItem> insertActivitySample(std::vector<ActivityItem> samples, ActivityItem item) {
  if (samples.size() >= kActivitySampleMax && !(item.At > samples.back().At)) return samples;
  auto pos = std::lower_bound(samples.begin(), samples.end(), item, sampleBefore);
  size_t at = static_cast<size_t>(pos - samples.begin());
  if (samples.size() >= kActivitySampleMax) samples.pop_back();
  samples.insert(samples.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  return samples;
}

std::string topFolder(const files::Record& rec) {
  std::string rel = files::VolumeRelPath(rec);
  std::string_view trimmed = rel;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string top = ".";
  if (!trimmed.empty()) top = std::string(trimmed.substr(0, trimmed.find('/')));
  bool home = rec.Volume.empty() || rec.Volume == "home";
  if (home) return top == "." ? std::string(".") : "@home/" + top;
  return top == "." ? "@" + rec.Volume : "@" + rec.Volume + "/" + top;
}

void bumpActivityFolder(std::map<std::string, DirStat>& folders, int64_t size, const files::Record& rec) {
  std::string key = topFolder(rec);
  auto [it, inserted] = folders.try_emplace(key);
  if (inserted) it->second.Path = key;
  it->second.Files += 1;
  it->second.Bytes += size;
}

Result<std::vector<files::Record>> ProjectActivity::Recent(const base::Context& ctx, int limit) {
  auto shared = index_.ensureIndexReadable(ctx);
  if (!shared) return Fail(shared.error());
  const int n = limit >= 1 && limit <= kRecentMax ? limit : kRecentMax;
  auto records = files::RecentRecords(**shared, n);
  if (!records) return Fail(records.error());

  auto shards = core_.existingShards();
  if (!shards) return Fail(shards.error());
  for (const auto& st : *shards) {
    auto more = files::RecentRecords(*st, n);
    if (!more) return Fail(more.error());
    records->insert(records->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  std::stable_sort(records->begin(), records->end(), [](const files::Record& a, const files::Record& b) {
    if (a.FirstSeen != b.FirstSeen) return a.FirstSeen > b.FirstSeen;
    return a.Path < b.Path;
  });
  if (records->size() > static_cast<size_t>(n)) records->resize(static_cast<size_t>(n));
  return std::move(*records);
}

void ProjectActivity::dropActivityCachesLocked() {
  cached_activity_cohort_ok_ = false;
  cached_activity_cohort_ = base::Time{};
  cached_activity_counts_.reset();
}

void ProjectActivity::scanWritten() {
  auto lk = core_.lock();
  dropActivityCachesLocked();
}

Result<std::vector<trash::Item>> ProjectActivity::trashList(const base::Context& ctx) {
  return trash_.TrashList(ctx);
}

Result<base::Time> ProjectActivity::activityCohortEnd(const files::Store& st) {
  {
    auto lk = core_.lock();
    if (cached_activity_cohort_ok_) return cached_activity_cohort_;
  }
  auto cohort = files::ActivityCohortEnd(st, files::kActivityCohortGap);
  if (!cohort) return Fail(cohort.error());
  auto lk = core_.lock();
  cached_activity_cohort_ = *cohort;
  cached_activity_cohort_ok_ = true;
  return *cohort;
}

Result<ProjectActivity::ActivityIndexCounts> ProjectActivity::activityIndex(const files::Store& st, base::Time since,
                                                          base::Time cohort) {
  {
    auto lk = core_.lock();
    if (cached_activity_counts_ && cached_activity_counts_->since == since && cached_activity_counts_->cohort == cohort) {
      return ActivityIndexCounts{cached_activity_counts_->added, cached_activity_counts_->changed,
                                 cached_activity_counts_->fileSamples};
    }
  }
  auto totals = files::ActivityCounts(st, since, cohort);
  if (!totals) return Fail(totals.error());
  auto events = files::ActivitySamples(st, since, cohort, files::kActivitySamples);
  if (!events) return Fail(events.error());
  ActivityIndexCounts out;
  out.added = totals->Added;
  out.changed = totals->Changed;
  for (auto& ev : *events) {
    out.samples = insertActivitySample(std::move(out.samples),
                                       ActivityItem{ev.Kind, std::move(ev.Path), std::move(ev.Name), ev.At, ev.Size});
  }
  auto cache = std::make_shared<activityCountCache>();
  cache->since = since;
  cache->cohort = cohort;
  cache->added = out.added;
  cache->changed = out.changed;
  cache->fileSamples = out.samples;
  auto lk = core_.lock();
  cached_activity_counts_ = std::move(cache);
  return out;
}

Result<app::Activity> ProjectActivity::Activity(const base::Context& ctx) {
  auto fr = index_.indexForFolderRead();
  if (!fr) return Fail(fr.error());
  if (!fr->store || !fr->ready) {
    auto [totals, scanned] = index_.ScanVolumeWithOptions(ctx, "home");
    (void)totals;
    if (!scanned && !scanned.error().Is(ErrScanRunning)) return Fail(scanned.error());
    fr = index_.indexForFolderRead();
    if (!fr) return Fail(fr.error());
    if (!fr->store || !fr->ready) return Fail(Error("index not ready"));
  }
  const files::Store& st = *fr->store;

  auto trash = trashList(ctx);
  if (!trash) return Fail(trash.error());
  app::Activity out;
  out.Since = files::ActivityWindowStart(base::Time::Now());
  auto cohort = activityCohortEnd(st);
  if (!cohort) return Fail(cohort.error());
  auto counts = activityIndex(st, out.Since, *cohort);
  if (!counts) return Fail(counts.error());
  out.Added = counts->added;
  out.Changed = counts->changed;

  std::map<std::string, DirStat> folders;
  if (counts->added + counts->changed <= files::kActivityFolderStatsMax) {
    auto buckets = files::ActivityFolderStats(st, out.Since, *cohort);
    if (!buckets) return Fail(buckets.error());
    for (const auto& b : *buckets) {
      DirStat& d = folders[b.Path];
      d.Path = b.Path;
      d.Files += static_cast<int>(b.Files);
      d.Bytes += b.Bytes;
    }
  }

  std::vector<ActivityItem> samples = std::move(counts->samples);
  for (const auto& item : *trash) {
    if (item.Reason != "removed" || item.TrashedAt < out.Since) continue;
    ++out.Deleted;
    files::Record where;
    if (auto zp = files::ParseZarPath(item.Original)) {
      where.Volume = zp->Volume;
      where.Path = zp->Rel;
    } else {
      where.Volume = "home";
      where.Path = item.Original;
    }
    bumpActivityFolder(folders, item.Size, where);
    samples = insertActivitySample(std::move(samples),
                                   ActivityItem{"deleted", item.Original, item.Name, item.TrashedAt, item.Size});
  }

  for (auto& [key, d] : folders) out.Folders.push_back(std::move(d));
  std::sort(out.Folders.begin(), out.Folders.end(), [](const DirStat& a, const DirStat& b) {
    if (a.Files != b.Files) return a.Files > b.Files;
    return a.Path < b.Path;
  });
  out.Samples = std::move(samples);
  return out;
}

}  // namespace zar::app
