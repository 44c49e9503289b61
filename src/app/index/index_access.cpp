// Reading the shared file index: opening it for readers without creating it, the
// first home scan that a read of a never-scanned project runs by itself (and the first
// scan of a sharded volume), the record cache of the shared index with its generation,
// every indexed record across the stores, and the cache flush.
#include <algorithm>

#include "app/index/file_index.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "base/strings.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "files/query/listing.h"

namespace zar::app {

namespace {

// A scan of the home volume started by a read: "scan already running" is no failure,
// since the reader then answers from whatever the index holds.
Status implicitHomeScan(FileIndex& e, const base::Context& ctx) {
  auto [totals, st] = e.ScanVolumeWithOptions(ctx, "home");
  (void)totals;
  if (!st && !st.error().Is(ErrScanRunning)) return st;
  return {};
}

// A scan started by a read: "scan already running" lets the read go on with whatever
// the index holds.
Status scanForRead(FileIndex& e, const base::Context& ctx, std::string_view volume) {
  auto [totals, st] = e.ScanVolumeWithOptions(ctx, volume);
  (void)totals;
  if (!st && !st.error().Is(ErrScanRunning)) return st;
  return {};
}

}  // namespace

Result<std::shared_ptr<files::Store>> FileIndex::readStore() { return ensureIndexReadable(base::Context::Background()); }

Result<std::vector<files::Record>> FileIndex::cachedRecords() {
  auto loaded = loadOrScan(base::Context::Background());
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->first);
}

Result<FileIndex::IndexLoad> FileIndex::tryLoad(const base::Context& ctx) {
  auto load_lock = core_.lockCacheLoads();
  std::shared_ptr<const std::vector<files::Record>> cached;
  uint64_t gen = 0;
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    cached = core_.cacheLocked();
    gen = core_.cacheGenLocked();
    auto opened = core_.ensureStore(false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }

  if (cached) {
    IndexLoad out;
    out.meta.Root = core_.Root;
    out.meta.Files = static_cast<int64_t>(cached->size());
    if (st) {
      auto meta = st->MetaVolume("home");
      if (!meta) return Fail(meta.error());
      if (*meta) out.meta = **meta;
    }
    out.records = *cached;
    out.ready = true;
    return out;
  }

  bool running = scanRunning();
  if (!st) {
    // During the first scan of a new project the reader gets an empty answer rather
    // than starting a second scan.
    IndexLoad out;
    out.ready = running;
    return out;
  }
  auto meta = st->MetaVolume("home");
  if (!meta) return Fail(meta.error());
  if (!*meta && !running) return IndexLoad{};

  auto all = st->All(ctx);
  if (!all) return Fail(all.error());
  IndexLoad out;
  if (*meta) {
    out.meta = **meta;
  } else {
    out.meta.Root = core_.Root;
    out.meta.Files = static_cast<int64_t>(all->size());
  }
  {
    // An invalidation since the snapshot above means the list may be stale: the caller
    // still gets it, but it is not kept.
    auto lk = core_.lock();
    if (core_.cacheGenLocked() == gen) core_.setCacheLocked(*all);
  }
  out.records = std::move(*all);
  out.ready = true;
  return out;
}

Result<std::pair<std::vector<files::Record>, files::Meta>> FileIndex::loadOrScan(const base::Context& ctx) {
  auto first = tryLoad(ctx);
  if (!first) return Fail(first.error());
  if (first->ready) return std::pair{std::move(first->records), std::move(first->meta)};
  ZAR_CHECK(implicitHomeScan(*this, ctx));
  auto again = tryLoad(ctx);
  if (!again) return Fail(again.error());
  return std::pair{std::move(again->records), std::move(again->meta)};
}

Status FileIndex::ensureLoaded(const base::Context& ctx) {
  {
    auto lk = core_.lock();
    if (core_.cacheLocked()) return {};
  }
  ZAR_CHECK(loadOrScan(ctx));
  return {};
}

Result<std::vector<files::Record>> FileIndex::ensureCacheLocked() {
  if (const auto& cache = core_.cacheLocked()) return *cache;
  auto st = core_.ensureStore(false);
  if (!st) return Fail(st.error());
  if (!*st) return std::vector<files::Record>{};
  auto all = (*st)->All();
  if (!all) return Fail(all.error());
  core_.setCacheLocked(*all);
  return std::move(*all);
}

Result<FileIndex::FolderReadIndex> FileIndex::indexForFolderRead(const files::ListingDir* children_of) {
  FolderReadIndex out = ZAR_TRY(folderReadIndex(children_of));
  if (!out.store) return out;
  auto has_meta = out.store->HasScanMeta();
  if (!has_meta) return Fail(has_meta.error());
  out.ready = *has_meta || out.scanning;
  return out;
}

Result<FileIndex::FolderReadIndex> FileIndex::indexForFolderListing(const files::ListingDir& children_of) {
  return folderReadIndex(&children_of);
}

Result<FileIndex::FolderReadIndex> FileIndex::folderReadIndex(const files::ListingDir* children_of) {
  FolderReadIndex out;
  // Every listing asks, many at once: the view the core published answers them without
  // the main lock until the store or the folder set changes.
  if (auto kept = children_of ? core_.keptFolderRead(children_of->Opts.Volume, children_of->Dir) : std::nullopt) {
    out.store = std::move(kept->store);
    out.children = std::move(kept->children);
  } else {
    auto lk = core_.lock();
    auto st = core_.ensureStore(false);
    if (!st) return Fail(st.error());
    if (children_of) {
      auto read = core_.folderReadLocked(children_of->Opts.Volume, children_of->Dir);
      out.store = std::move(read.store);
      out.children = std::move(read.children);
    } else {
      out.store = std::move(*st);
      if (core_.dirsLoadedLocked()) out.dirs = core_.dirsLocked();
    }
  }
  if (out.store) out.scanning = scanRunning();
  return out;
}

Result<std::shared_ptr<files::Store>> FileIndex::ensureIndexReadable(const base::Context& ctx) {
  // The store alone under the lock: every search asks this first, and copying the
  // known folders a listing takes held the lock long enough to queue them one by one.
  auto readable = [&]() -> Result<std::shared_ptr<files::Store>> {
    std::shared_ptr<files::Store> st = ZAR_TRY(core_.sharedStore(false));
    if (!st) return st;
    if (ZAR_TRY(st->HasScanMeta()) || scanRunning()) return st;
    return std::shared_ptr<files::Store>();
  };
  if (auto first = ZAR_TRY(readable())) return first;
  ZAR_CHECK(implicitHomeScan(*this, ctx));
  if (auto again = ZAR_TRY(readable())) return again;
  return Fail(Error("index not ready"));
}

Status FileIndex::ensureIndexForLookup(const base::Context& ctx) {
  std::shared_ptr<files::Store> st = ZAR_TRY(core_.sharedStore(false));
  if (st) {
    auto has_meta = st->HasScanMeta();
    if (!has_meta) return Fail(has_meta.error());
    if (*has_meta || scanRunning()) return {};
  }
  return implicitHomeScan(*this, ctx);
}

Status FileIndex::checkpointLog() {
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    auto opened = ZAR_TRY(core_.ensureStore(false));
    if (!opened) return {};
    st = std::move(opened);
  }
  return st->CheckpointLog();
}

void FileIndex::invalidateIndexCache() {
  auto lk = core_.lock();
  core_.dropRecordCacheLocked();
}

void FileIndex::invalidateDerivedCaches() {
  for (IndexListener* l : listeners_) l->scanWritten();
}

Status FileIndex::FlushCache(bool stats, bool inspect, bool types, bool all) {
  bool flush_stats = stats || all;
  bool flush_inspect = inspect || all;
  bool flush_types = types || all;
  if (!flush_stats && !flush_inspect && !flush_types) flush_stats = flush_inspect = flush_types = true;

  const CacheFlush flush{flush_stats, flush_inspect, flush_types};
  for (IndexListener* l : listeners_) l->cachesFlushed(flush);
  if (flush_inspect) {
    std::shared_ptr<files::Store> st;
    st = ZAR_TRY(core_.sharedStore(true));
    if (st) ZAR_CHECK(st->PurgeAllExecutableInspect());
  }
  return {};
}

std::string FileIndex::fileHashIdentity(std::string_view fallback, const files::Record& rec) {
  std::string id = base::ToLowerAscii(base::TrimSpace(rec.Hash));
  if (id.empty()) id = base::ToLowerAscii(base::TrimSpace(fallback));
  return id;
}

Status FileIndex::ensureVolumeIndexReadable(const base::Context& ctx, std::string_view id) {
  bool sharded = false;
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    sharded = core_.volumeUsesShardLocked(id);
    auto opened = core_.ensureVolumeIndexLocked(id, false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (!sharded) return {};
  if (st) {
    auto meta = st->MetaVolume(id);
    if (!meta) return Fail(meta.error());
    if (*meta) return {};
  }
  return scanForRead(*this, ctx, id);
}

Result<std::vector<std::shared_ptr<const std::vector<files::Record>>>> FileIndex::indexedRecordLists(
    const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  std::vector<std::shared_ptr<const std::vector<files::Record>>> lists;
  ZAR_CHECK(ensureLoaded(ctx));
  {
    auto lk = core_.lock();
    if (core_.cacheLocked()) lists.push_back(core_.cacheLocked());
  }
  if (lists.empty()) {
    // Dropped again since it was loaded (a write meanwhile), or not kept: a list of its own.
    auto loaded = ZAR_TRY(loadOrScan(ctx));
    lists.push_back(std::make_shared<const std::vector<files::Record>>(std::move(loaded.first)));
  }
  auto shards = ZAR_TRY(core_.existingShards());
  for (const auto& st : shards) {
    auto rows = ZAR_TRY(st->All());
    lists.push_back(std::make_shared<const std::vector<files::Record>>(std::move(rows)));
  }
  return lists;
}

Result<std::pair<std::vector<files::Record>, files::Meta>> FileIndex::allIndexedRecords(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto loaded = loadOrScan(ctx);
  if (!loaded) return Fail(loaded.error());
  auto shards = core_.existingShards();
  if (!shards) return Fail(shards.error());
  for (const auto& st : *shards) {
    auto rows = st->All();
    if (!rows) return Fail(rows.error());
    loaded->first.insert(loaded->first.end(), std::make_move_iterator(rows->begin()),
                         std::make_move_iterator(rows->end()));
  }
  return std::move(*loaded);
}

}  // namespace zar::app
