// Reading the shared file index: opening it for readers without creating it, the
// first home scan that a read of a never-scanned project runs by itself, the record
// cache of the shared index with its generation, and the cache flush.
#include <algorithm>

#include "app/engine.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "project/project.h"

namespace zar::app {

namespace {

// A scan of the home volume started by a read: "scan already running" is no failure,
// since the reader then answers from whatever the index holds.
Status implicitHomeScan(Engine& e, const base::Context& ctx) {
  auto [totals, st] = e.ScanVolumeWithOptions(ctx, "home");
  (void)totals;
  if (!st && !st.error().Is(ErrScanRunning)) return st;
  return {};
}

// Statistics cache files are derived data; failing to remove them only costs a rebuild.
void purgeStatsCache(const std::string& root) {
  (void)base::RemoveAll(base::Join(project::Dir(root), "cache", "stats"));
}

}  // namespace

Result<std::shared_ptr<files::Store>> Engine::readStore() { return ensureIndexReadable(base::Context::Background()); }

Result<std::vector<files::Record>> Engine::cachedRecords() {
  auto loaded = loadOrScan(base::Context::Background());
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->first);
}

Result<Engine::IndexLoad> Engine::tryLoad() {
  std::lock_guard load_lock(load_mu_);
  std::optional<std::vector<files::Record>> cached;
  uint64_t gen = 0;
  std::shared_ptr<files::Store> st;
  {
    std::lock_guard lk(mu_);
    cached = cache_;
    gen = cache_gen_;
    auto opened = ensureStore(false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }

  if (cached) {
    IndexLoad out;
    out.meta.Root = Root;
    out.meta.Files = static_cast<int64_t>(cached->size());
    if (st) {
      auto meta = st->MetaVolume("home");
      if (!meta) return Fail(meta.error());
      if (*meta) out.meta = **meta;
    }
    out.records = std::move(*cached);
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

  auto all = st->All();
  if (!all) return Fail(all.error());
  IndexLoad out;
  if (*meta) {
    out.meta = **meta;
  } else {
    out.meta.Root = Root;
    out.meta.Files = static_cast<int64_t>(all->size());
  }
  {
    // An invalidation since the snapshot above means the list may be stale: the caller
    // still gets it, but it is not kept.
    std::lock_guard lk(mu_);
    if (cache_gen_ == gen) cache_ = *all;
  }
  out.records = std::move(*all);
  out.ready = true;
  return out;
}

Result<std::pair<std::vector<files::Record>, files::Meta>> Engine::loadOrScan(const base::Context& ctx) {
  auto first = tryLoad();
  if (!first) return Fail(first.error());
  if (first->ready) return std::pair{std::move(first->records), std::move(first->meta)};
  ZAR_CHECK(implicitHomeScan(*this, ctx));
  auto again = tryLoad();
  if (!again) return Fail(again.error());
  return std::pair{std::move(again->records), std::move(again->meta)};
}

Result<std::vector<files::Record>> Engine::ensureCacheLocked() {
  if (cache_) return *cache_;
  auto st = ensureStore(false);
  if (!st) return Fail(st.error());
  if (!*st) return std::vector<files::Record>{};
  auto all = (*st)->All();
  if (!all) return Fail(all.error());
  cache_ = *all;
  return std::move(*all);
}

Result<Engine::FolderReadIndex> Engine::indexForFolderRead() {
  FolderReadIndex out;
  {
    std::lock_guard lk(mu_);
    auto st = ensureStore(false);
    if (!st) return Fail(st.error());
    out.store = std::move(*st);
    if (dirs_loaded_) out.dirs = dirs_;
  }
  if (!out.store) return out;
  bool running = scanRunning();
  auto has_meta = out.store->HasScanMeta();
  if (!has_meta) return Fail(has_meta.error());
  out.ready = *has_meta || running;
  return out;
}

Result<std::shared_ptr<files::Store>> Engine::ensureIndexReadable(const base::Context& ctx) {
  auto first = indexForFolderRead();
  if (!first) return Fail(first.error());
  if (first->ready && first->store) return first->store;
  ZAR_CHECK(implicitHomeScan(*this, ctx));
  auto again = indexForFolderRead();
  if (!again) return Fail(again.error());
  if (again->ready && again->store) return again->store;
  return Fail(Error("index not ready"));
}

Status Engine::ensureIndexForLookup(const base::Context& ctx) {
  std::shared_ptr<files::Store> st;
  {
    std::lock_guard lk(mu_);
    auto opened = ensureStore(false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (st) {
    auto has_meta = st->HasScanMeta();
    if (!has_meta) return Fail(has_meta.error());
    if (*has_meta || scanRunning()) return {};
  }
  return implicitHomeScan(*this, ctx);
}

void Engine::invalidateIndexCache() {
  std::lock_guard lk(mu_);
  cache_.reset();
  ++cache_gen_;
}

void Engine::invalidateDerivedCaches() {
  {
    std::lock_guard lk(mu_);
    clearActivityCaches();
  }
  if (!Root.empty()) {
    purgeStatsCache(Root);
    clearMediaFolderCache();
  }
  bumpStatsRebuildGen();
}

Status Engine::FlushCache(bool stats, bool inspect, bool types, bool all) {
  bool flush_stats = stats || all;
  bool flush_inspect = inspect || all;
  bool flush_types = types || all;
  if (!flush_stats && !flush_inspect && !flush_types) flush_stats = flush_inspect = flush_types = true;

  if (flush_stats) {
    purgeStatsCache(Root);
    dropStatsMemory();
  }
  // The view cache is derived from the documents; a file that cannot be removed is
  // rebuilt over on the next render.
  if (flush_types) (void)purgeTypedViewCache();
  if (flush_inspect) {
    clearInspectMemo();
    std::shared_ptr<files::Store> st;
    {
      std::lock_guard lk(mu_);
      auto opened = ensureStore(true);
      if (!opened) return Fail(opened.error());
      st = std::move(*opened);
    }
    if (st) ZAR_CHECK(st->PurgeAllExecutableInspect());
  }
  return {};
}

std::string Engine::fileHashIdentity(std::string_view fallback, const files::Record& rec) {
  std::string id = base::ToLowerAscii(base::TrimSpace(rec.Hash));
  if (id.empty()) id = base::ToLowerAscii(base::TrimSpace(fallback));
  return id;
}

}  // namespace zar::app
