#include "app/stats/project_stats.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/reads.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/store.h"
#include "files/query/listing.h"
#include "platform/signals.h"
#include "project/project.h"

namespace zar::app {
namespace {

constexpr auto kRebuildTimeout = std::chrono::seconds(900);
constexpr auto kScanPoll = std::chrono::milliseconds(250);
// A cache file is a few kilobytes to a few megabytes; anything larger is not ours.
constexpr size_t kCacheFileLimit = size_t(1) << 30;

std::string statsCacheDir(const std::string& root) { return base::Join(project::Dir(root), "cache", "stats"); }

// Statistics cache files are derived data; failing to remove them only costs a rebuild.
void purgeStatsCache(const std::string& root) { (void)base::RemoveAll(statsCacheDir(root)); }

// Per-volume figures for the statistics, in volume list order (mu_ held).
Result<std::vector<VolumeMeta>> statsVolumeMetaLocked(Core& core) REQUIRES(mainLock) {
  auto list = core.listVolumesLocked();
  if (!list) return Fail(list.error());
  std::vector<VolumeMeta> out;
  out.reserve(list->size());
  for (const auto& v : *list) {
    VolumeMeta m;
    m.ID = v.ID;
    m.Name = v.Name;
    m.Home = v.Home;
    m.ScannedAt = v.ScannedAt;
    auto st = core.ensureVolumeIndexLocked(v.ID, false);
    if (!st) return Fail(st.error());
    if (*st) {
      auto meta = (*st)->MetaVolume(v.ID);
      if (!meta) return Fail(meta.error());
      if (*meta) {
        m.Directories = (*meta)->Directories;
        m.ScannedAt = (*meta)->ScannedAt;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> sortedExclusions(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct metaRowDoc {
  std::string Volume, ScannedAt, Root;
  int64_t Files = 0, Directories = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("Volume", &metaRowDoc::Volume), Field("ScannedAt", &metaRowDoc::ScannedAt),
                        Field("Root", &metaRowDoc::Root), Field("Files", &metaRowDoc::Files),
                        Field("Directories", &metaRowDoc::Directories));
  }
};

std::vector<metaRowDoc> metaRows(const std::vector<files::ScanMetaRow>& rows) {
  std::vector<metaRowDoc> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.Volume, r.ScannedAt, r.Root, r.Files, r.Directories});
  return out;
}

struct identityStore {
  std::string Volume;
  std::vector<metaRowDoc> Meta;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("Volume", &identityStore::Volume),
                        json::Field("Meta", &identityStore::Meta, json::NullIfEmpty));
  }
};

struct identityAllDoc {
  std::vector<identityStore> stores;
  std::vector<std::string> exclude;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("stores", &identityAllDoc::stores, json::NullIfEmpty),
                        json::Field("exclude", &identityAllDoc::exclude, json::OmitEmpty));
  }
};

struct identityOneDoc {
  std::vector<metaRowDoc> meta;
  int64_t files = 0;
  std::vector<std::string> exclude;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("meta", &identityOneDoc::meta, json::NullIfEmpty),
                        json::Field("files", &identityOneDoc::files),
                        json::Field("exclude", &identityOneDoc::exclude, json::OmitEmpty));
  }
};

struct statsCacheDoc {
  std::string identity;
  stats::Statistics stats;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("identity", &statsCacheDoc::identity), json::Field("stats", &statsCacheDoc::stats));
  }
};

template <class Doc>
Result<std::string> digestOf(const Doc& doc) {
  auto text = ZAR_TRY(json::Encode(doc));
  return base::Sha256Hex(text);
}

std::vector<stats::VolumeMeta> toStatsMeta(const std::vector<VolumeMeta>& list) {
  std::vector<stats::VolumeMeta> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back({v.ID, v.Name, v.Home, v.Directories, v.ScannedAt.value_or(base::Time{})});
  return out;
}

// The scan metadata of every volume index, the state part of every project identity.
// Main lock held.
Result<std::vector<identityStore>> identityStoresLocked(Core& core) REQUIRES(mainLock) {
  auto volumes = ZAR_TRY(core.buildVolumeListLocked());
  std::vector<identityStore> stores;
  for (const auto& v : volumes) {
    auto st = ZAR_TRY(core.ensureVolumeIndexLocked(v.ID, false));
    if (!st) continue;
    stores.push_back({v.ID, metaRows(ZAR_TRY(st->AllScanMeta()))});
  }
  return stores;
}

Result<std::string> identityOf(std::vector<identityStore> stores, const std::vector<std::string>& exclude) {
  identityAllDoc doc;
  doc.stores = std::move(stores);
  doc.exclude = sortedExclusions(exclude);
  return digestOf(doc);
}

// Writes the cache file of identity and removes the files of every identity neither it
// nor in keep. Older identities are never asked for again once the index moved on;
// those in keep are the same index state under other exclusions.
Status persistCachedStatsKeeping(const std::string& root, std::string_view identity, const stats::Statistics& s,
                                 const std::set<std::string>& keep) {
  if (identity.empty()) return {};
  const std::string dir = statsCacheDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  auto text = ZAR_TRY(json::Encode(statsCacheDoc{std::string(identity), s}));
  ZAR_CHECK(base::WriteFileAtomic(statsCachePath(root, identity), text, 0644));
  // Another writer's temporary (".<name>.<random>.tmp", renamed into place in a moment)
  // is left alone, or its write would fail; one a crash left behind goes once it is old.
  const std::string written = std::string(identity) + ".json";
  const int64_t stale_before = base::Time::Now().UnixNano() - int64_t{600} * 1000000000;
  if (auto entries = base::ReadDir(dir)) {
    for (const auto& e : *entries) {
      if (e.IsDir() || e.name == written) continue;
      if (base::HasSuffix(e.name, ".json") && keep.contains(e.name.substr(0, e.name.size() - 5))) continue;
      const std::string path = base::Join(dir, e.name);
      if (base::HasPrefix(e.name, ".") && base::HasSuffix(e.name, ".tmp")) {
        auto info = base::Stat(path);
        if (!info || info->mtime_ns > stale_before) continue;
      }
      (void)base::RemoveAll(path);
    }
  }
  return {};
}

}  // namespace

std::string statsCachePath(const std::string& root, std::string_view identity) {
  return base::Join(statsCacheDir(root), std::string(identity) + ".json");
}

Result<std::optional<stats::Statistics>> loadCachedStats(const std::string& root, std::string_view identity) {
  if (identity.empty()) return std::optional<stats::Statistics>{};
  auto text = base::ReadFileLimited(statsCachePath(root, identity), kCacheFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::optional<stats::Statistics>{};
    return Fail(text.error());
  }
  statsCacheDoc doc;
  if (!json::Decode(*text, doc) || doc.identity != identity) return std::optional<stats::Statistics>{};
  return std::optional<stats::Statistics>(std::move(doc.stats));
}

Status persistCachedStats(const std::string& root, std::string_view identity, const stats::Statistics& s) {
  return persistCachedStatsKeeping(root, identity, s, {});
}

Result<std::string> statsCacheIdentity(const files::Store* store, const std::vector<std::string>& exclude) {
  if (!store) return std::string();
  identityOneDoc doc;
  doc.meta = metaRows(ZAR_TRY(files::AllScanMeta(store)));
  doc.files = ZAR_TRY(files::CountFiles(store));
  doc.exclude = sortedExclusions(exclude);
  return digestOf(doc);
}

ProjectStats::~ProjectStats() {
  stopStatsRebuilds();
  std::jthread task;
  {
    std::lock_guard lk(statsRebuildMu_);
    task = std::move(statsRebuildTask_);
  }
}

std::string ProjectStats::statsMemoryKey(std::vector<std::string> exclude) {
  std::sort(exclude.begin(), exclude.end());
  std::string key;
  for (size_t i = 0; i < exclude.size(); ++i) {
    if (i) key.push_back('\0');
    key += exclude[i];
  }
  return key;
}

void ProjectStats::rememberStats(const std::string& identity, const std::vector<std::string>& exclude,
                                 const stats::Statistics& s) {
  if (identity.empty()) return;
  std::unique_lock lk(statsMemoryMu_);
  statsMemory_[statsMemoryKey(exclude)] = statsMemoryEntry{identity, s};
}

std::optional<ProjectStats::statsMemoryEntry> ProjectStats::staleEntry(const std::vector<std::string>& exclude) {
  std::shared_lock lk(statsMemoryMu_);
  auto it = statsMemory_.find(statsMemoryKey(exclude));
  if (it == statsMemory_.end()) return std::nullopt;
  return it->second;
}

std::optional<stats::Statistics> ProjectStats::staleStats(const std::vector<std::string>& exclude) {
  auto e = staleEntry(exclude);
  if (!e) return std::nullopt;
  return std::move(e->stats);
}

void ProjectStats::dropStatsMemory() {
  std::unique_lock lk(statsMemoryMu_);
  statsMemory_.clear();
}

Result<std::string> ProjectStats::statsCacheIdentityAll(const std::vector<std::string>& exclude) {
  std::vector<identityStore> stores;
  {
    auto lk = core_.lock();
    stores = ZAR_TRY(identityStoresLocked(core_));
  }
  return identityOf(std::move(stores), exclude);
}

Result<std::optional<stats::Statistics>> ProjectStats::cachedAnswer(const std::string& identity,
                                                                    const std::vector<std::string>& exclude,
                                                                    bool allowStale) {
  auto hit = ZAR_TRY(loadCachedStats(core_.Root, identity));
  if (hit) {
    rememberStats(identity, exclude, *hit);
    return hit;
  }
  if (allowStale && index_.scanRunning()) {
    if (auto stale = staleStats(exclude)) return stale;
  }
  return std::optional<stats::Statistics>{};
}

Result<std::pair<std::vector<files::Record>, files::Meta>> ProjectStats::loadOrScanForStats(
    const base::Context& ctx) {
  bool filled = false;
  {
    auto lk = core_.lock();
    filled = core_.cacheLocked() != nullptr;
  }
  auto loaded = index_.loadOrScan(ctx);
  // Statistics must not leave the whole record list behind them in memory.
  if (loaded && !filled) index_.invalidateIndexCache();
  return loaded;
}

Result<stats::Statistics> ProjectStats::stats(const base::Context& ctx, const std::vector<std::string>& exclude,
                                              bool allowStale) {
  {
    auto identity = ZAR_TRY(statsCacheIdentityAll(exclude));
    auto answer = ZAR_TRY(cachedAnswer(identity, exclude, allowStale));
    if (answer) return std::move(*answer);
  }
  std::lock_guard compute(statsComputeMu_);
  // A computation that held the lock may have stored this result meanwhile.
  auto identity = ZAR_TRY(statsCacheIdentityAll(exclude));
  auto answer = ZAR_TRY(cachedAnswer(identity, exclude, allowStale));
  if (answer) return std::move(*answer);

  auto [records, homeMeta] = ZAR_TRY(loadOrScanForStats(ctx));
  // A rebuild that Close cancelled ends here instead of computing what nobody reads;
  // a command that closes its engine right after a scan would otherwise wait for it.
  ZAR_CHECK(ctx.Err());
  std::vector<VolumeMeta> metas;
  {
    auto lk = core_.lock();
    auto volumes = ZAR_TRY(core_.buildVolumeListLocked());
    for (const auto& v : volumes) {
      if (!core_.volumeUsesShardLocked(v.ID)) continue;
      auto st = ZAR_TRY(core_.ensureVolumeIndexLocked(v.ID, false));
      if (!st) continue;
      auto own = ZAR_TRY(st->AllVolume(v.ID));
      records.insert(records.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
  }
  ZAR_CHECK(ctx.Err());
  records = files::RecordsExcludeVolumes(std::move(records), exclude);
  {
    auto lk = core_.lock();
    metas = ZAR_TRY(statsVolumeMetaLocked(core_));
  }
  stats::Statistics out = metas.empty() ? stats::Compute(records, homeMeta.Directories, homeMeta.ScannedAt)
                                        : stats::ComputeAll(records, toStatsMeta(metas));
  rememberStats(identity, exclude, out);
  // The files of this index state under the other exclusions stay: above all the whole
  // project's, which the background rebuild wrote for the plain requests, and then
  // those of every exclusion set asked for here.
  std::vector<std::vector<std::string>> sets{{}};
  {
    std::shared_lock lk(statsMemoryMu_);
    for (const auto& [key, entry] : statsMemory_) {
      if (!key.empty()) sets.push_back(base::Split(key, std::string_view("\0", 1)));
    }
  }
  std::set<std::string> keep;
  Result<std::vector<identityStore>> stores = [&] {
    auto lk = core_.lock();
    return identityStoresLocked(core_);
  }();
  for (const auto& set : sets) {
    if (!stores) break;
    if (auto id = identityOf(*stores, set)) keep.insert(std::move(*id));
  }
  (void)persistCachedStatsKeeping(core_.Root, identity, out, keep);
  return out;
}

std::string ProjectStats::StatsETag(const std::vector<std::string>& exclude) {
  auto identity = statsCacheIdentityAll(exclude);
  if (!identity || identity->empty()) return "";
  auto quoted = [](std::string_view id) { return "\"" + std::string(base::TrimSpace(id)) + "\""; };
  if (auto hit = loadCachedStats(core_.Root, *identity); hit && *hit) {
    rememberStats(*identity, exclude, **hit);
    return quoted(*identity);
  }
  if (index_.scanRunning()) {
    if (auto e = staleEntry(exclude)) {
      if (base::TrimSpace(e->identity).empty()) return "";
      return quoted(e->identity);
    }
  }
  return quoted(*identity);
}

void ProjectStats::scheduleStatsRebuild() {
  std::lock_guard lk(statsRebuildMu_);
  if (statsRebuildStop_.load()) return;
  const uint64_t gen = ++statsRebuildGen_;
  if (statsRebuildRunning_) return;
  // The end of the running scan asks again.
  if (index_.scanRunning()) return;
  statsRebuildRunning_ = true;
  // The previous task has cleared the running flag and only returns: joining it is short.
  statsRebuildTask_ = platform::SpawnWithoutStopSignals([&] { return std::jthread([this, gen] { runStatsRebuild(gen); }); });
}

void ProjectStats::bumpStatsRebuildGen() {
  std::lock_guard lk(statsRebuildMu_);
  ++statsRebuildGen_;
}

void ProjectStats::runStatsRebuild(uint64_t gen) {
  std::function<void()> hook;
  while (!statsRebuildStop_.load()) {
    while (index_.scanRunning() && !statsRebuildStop_.load()) std::this_thread::sleep_for(kScanPoll);
    if (statsRebuildStop_.load()) break;
    auto run = base::WithTimeout(base::Context::Background(), kRebuildTimeout);
    {
      std::lock_guard lk(statsRebuildMu_);
      if (statsRebuildStop_.load()) {
        run.cancel();
        break;
      }
      statsRebuildCancel_ = run.cancel;
      hook = rebuild_run_hook_;
    }
    if (hook) hook();
    rebuild_runs_.fetch_add(1);
    auto result = stats(run.ctx, {}, false);
    run.cancel();
    {
      std::lock_guard lk(statsRebuildMu_);
      statsRebuildCancel_ = nullptr;
    }
    if (!result && !statsRebuildStop_.load()) {
      core_.logEvent("warn", "stats-rebuild", {"err", result.error().Message()});
    }
    if (!statsRebuildStop_.load()) prewarmMediaFolderCaches();
    std::lock_guard lk(statsRebuildMu_);
    if (statsRebuildGen_ == gen) break;
    gen = statsRebuildGen_;
  }
  {
    std::lock_guard lk(statsRebuildMu_);
    statsRebuildRunning_ = false;
  }
  statsRebuildIdle_.notify_all();
}

void ProjectStats::WarmStatsCache() {
  if (statsRebuildStop_.load()) return;
  auto identity = statsCacheIdentityAll({});
  if (!identity || identity->empty()) return;
  auto hit = loadCachedStats(core_.Root, *identity);
  if (hit && !*hit) scheduleStatsRebuild();
}

void ProjectStats::stopStatsRebuilds() {
  std::lock_guard lk(statsRebuildMu_);
  statsRebuildStop_.store(true);
  if (statsRebuildCancel_) statsRebuildCancel_();
}

void ProjectStats::setRebuildRunHook(std::function<void()> hook) {
  std::lock_guard lk(statsRebuildMu_);
  rebuild_run_hook_ = std::move(hook);
}

void ProjectStats::waitStatsRebuildIdle() {
  std::unique_lock lk(statsRebuildMu_);
  statsRebuildIdle_.wait(lk, [this] { return !statsRebuildRunning_; });
}

bool ProjectStats::statsRebuildIdle() {
  std::lock_guard lk(statsRebuildMu_);
  return !statsRebuildRunning_;
}

void ProjectStats::scanWritten() {
  if (!core_.Root.empty()) {
    purgeStatsCache(core_.Root);
    clearMediaFolderCache();
  }
  bumpStatsRebuildGen();
}

void ProjectStats::scanFinished(const ScanEnd& end) {
  if (!end.err && (end.volumes.empty() || end.volumes.front() == "home")) scheduleStatsRebuild();
}

void ProjectStats::cachesFlushed(const CacheFlush& flush) {
  if (!flush.stats) return;
  // A rebuild in progress would write its file back after the purge.
  waitStatsRebuildIdle();
  purgeStatsCache(core_.Root);
  dropStatsMemory();
}

}  // namespace zar::app
