// Engine search across every index store that holds the requested volumes: the word
// search (one store: its own paged query; several: a k-way merge over one cursor per
// store that reproduces the single-query order and paging), the meaning search over the
// vector index, and their totals. mu_ is held only to collect stores and the directory
// set; all SQL runs without it. A search keeps no state between calls.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "app/search/project_search.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "base/strings.h"
#include "files/query/dirsearch.h"
#include "files/query/listing.h"
#include "files/index/paths.h"
#include "files/query/query.h"
#include "files/query/search.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

constexpr int kMaxPage = 100;
// The meaning search asks the vector index for this many nearest chunks.
constexpr int kMeaningHits = 100;
// Nearest chunks asked for when the search names a folder, whose index may cover more.
constexpr int kMeaningHitsInFolder = 1000;
// The merge looks at the context only this often while skipping, so deep offsets stay cheap.
constexpr int64_t kSkipCheckEvery = 1024;

std::string normalizeMode(std::string_view mode) {
  std::string m = base::ToLowerAscii(base::TrimSpace(mode));
  return m.empty() ? "words" : m;
}

int pageSize(int limit) { return limit >= 1 && limit <= kMaxPage ? limit : kMaxPage; }

// Dirs and Files are empty lists, so the JSON carries [] rather than null.
files::Listing emptyListing() { return files::Listing{}; }

bool wordQueryEmpty(const files::Query& q, const std::vector<std::string>& extra) {
  return q.Text.empty() && q.Ext.empty() && !q.Filters.HasMetadata() && extra.empty();
}

bool pureTextQuery(const files::Query& q) {
  return !q.Text.empty() && q.Ext.empty() && !q.Filters.HasMetadata();
}

std::string volumeOrHome(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  return t.empty() ? "home" : std::string(t);
}

// The records of the requested volumes; an empty request keeps everything.
std::vector<files::Record> restrictVolumes(std::vector<files::Record> records, const std::vector<std::string>& volumes) {
  if (volumes.empty()) return records;
  std::set<std::string, std::less<>> wanted;
  for (const auto& v : volumes) wanted.insert(volumeOrHome(v));
  std::erase_if(records, [&](const files::Record& r) { return !wanted.contains(volumeOrHome(r.Volume)); });
  return records;
}

std::vector<files::Record> filterSearchMetadata(std::vector<files::Record> records, const files::SearchFilters& f) {
  if (!f.HasMetadata()) return records;
  std::erase_if(records, [&](const files::Record& r) { return !f.Matches(r); });
  return records;
}

std::vector<files::Record> filterRecords(std::vector<files::Record> records, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::erase_if(records, [&](const files::Record& r) {
    return !files::PathMatches(files::VolumeRelPath(r), t) && !files::PathMatches(r.Name, t);
  });
  return records;
}

std::vector<files::Record> filterRecordsByExt(std::vector<files::Record> records, std::string_view ext) {
  if (ext.empty()) return records;
  std::erase_if(records, [&](const files::Record& r) {
    std::string e = base::ToLowerAscii(r.Extension);
    return (e.empty() ? std::string("(none)") : e) != ext;
  });
  return records;
}

// The in-memory filters of a word query over records that did not come from SQL.
std::vector<files::Record> filterWordQuery(std::vector<files::Record> records, const files::Query& q) {
  records = filterSearchMetadata(std::move(records), q.Filters);
  if (!q.Text.empty() || q.Ext.empty()) return files::FilterExt(filterRecords(std::move(records), q.Text), q.Ext);
  return filterRecordsByExt(std::move(records), q.Ext);
}

// The cosine of two unit vectors from the index's Euclidean distance between them.
double similarityOfDistance(double d) { return 1.0 - d * d / 2.0; }

// A search folder as the vector indexes name folders: relative to the home volume.
std::string meaningFolder(std::string_view folder) {
  std::string f = files::MustSlash(base::TrimSpace(folder));
  if (!f.empty() && f[0] == '@') {
    if (Result<files::ZarPath> z = files::ParseZarPath(f); z && volumeOrHome(z->Volume) == "home") return std::move(z->Rel);
  }
  return f;
}

// The last path element of a vector hit's path.
std::string hitName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// One open cursor of one store in the merge.
struct searchStoreIterator {
  std::shared_ptr<files::Store> store;
  files::SearchHitIterator iterator;
  int storeIndex = 0;
  files::SearchHit hit;
  bool ready = false;

  Status advance() {
    auto next = iterator.Next();
    if (!next) return Fail(next.error());
    ready = next->has_value();
    if (ready) hit = std::move(**next);
    return {};
  }
};

struct selectedSearchHit {
  files::SearchHit hit;
  int storeIndex = 0;
};

// A min-heap of cursors by their current hit, in the stores' SQL order.
class orderedSearchHitHeap {
 public:
  orderedSearchHitHeap(std::string sort, std::string order) : sort_(std::move(sort)), order_(std::move(order)) {}
  bool empty() const { return items_.empty(); }
  void Push(searchStoreIterator* it) {
    items_.push_back(it);
    std::push_heap(items_.begin(), items_.end(), Greater{this});
  }
  searchStoreIterator* Pop() {
    std::pop_heap(items_.begin(), items_.end(), Greater{this});
    searchStoreIterator* it = items_.back();
    items_.pop_back();
    return it;
  }

 private:
  // std's heaps keep the greatest element on top; inverting the order puts the first hit there.
  struct Greater {
    const orderedSearchHitHeap* heap;
    bool operator()(const searchStoreIterator* a, const searchStoreIterator* b) const {
      return files::SearchHitLess(heap->sort_, heap->order_, b->hit, a->hit);
    }
  };
  std::string sort_;
  std::string order_;
  std::vector<searchStoreIterator*> items_;
};

struct mergeResult {
  std::vector<selectedSearchHit> selected;
  bool more = false;
};

Result<mergeResult> mergeSearchHitIterators(const base::Context& ctx, std::vector<searchStoreIterator>& cursors,
                                            int64_t offset, int64_t limit, const std::string& sort,
                                            const std::string& order) {
  orderedSearchHitHeap heap(sort, order);
  for (auto& c : cursors) {
    if (c.ready) heap.Push(&c);
  }
  for (int64_t skipped = 0; skipped < offset && !heap.empty(); ++skipped) {
    if (skipped % kSkipCheckEvery == 0) ZAR_CHECK(ctx.Err());
    searchStoreIterator* it = heap.Pop();
    ZAR_CHECK(it->advance());
    if (it->ready) heap.Push(it);
  }
  mergeResult out;
  while (static_cast<int64_t>(out.selected.size()) < limit && !heap.empty()) {
    ZAR_CHECK(ctx.Err());
    searchStoreIterator* it = heap.Pop();
    out.selected.push_back(selectedSearchHit{std::move(it->hit), it->storeIndex});
    ZAR_CHECK(it->advance());
    if (it->ready) heap.Push(it);
  }
  out.more = !heap.empty();
  return out;
}

// The volume restriction of one store's query: the shared index serves the listed
// non-sharded ids, a shard only its own volume.
std::vector<std::string> storeVolumes(const volumeIndexStore& s, const std::vector<std::string>& shared_ids) {
  if (s.ID == "shared") return shared_ids;
  return {s.ID};
}

// The folder search of one store: each volume the shared index serves in turn, or the
// shard's own volume.
Result<std::vector<files::DirNode>> searchStoreDirs(const volumeIndexStore& s,
                                                    const std::vector<std::string>& shared_ids,
                                                    std::string_view text) {
  std::vector<files::DirNode> out;
  for (const auto& id : storeVolumes(s, shared_ids)) {
    auto dirs = files::SearchDirsFromStoreVolume(s.St.get(), id, text, kMaxPage);
    if (!dirs) return Fail(dirs.error());
    out.insert(out.end(), std::make_move_iterator(dirs->begin()), std::make_move_iterator(dirs->end()));
  }
  return out;
}

}  // namespace

namespace {

// The common start of a search and its count: the parsed query, or none for a blank
// query, after the indexes the volumes need were made readable.
Result<std::optional<files::Query>> searchPrelude(FileIndex& e, const base::Context& ctx, std::string_view query,
                                                  const std::vector<std::string>& volumes) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return std::optional<files::Query>();
  auto parsed = files::ParseQuery(q);
  if (!parsed) return Fail(parsed.error());
  if (volumes.size() == 1) ZAR_CHECK(e.ensureVolumeIndexReadable(ctx, volumes[0]));
  if (volumes.size() != 1 || volumeOrHome(volumes[0]) == "home") {
    auto st = e.ensureIndexReadable(ctx);
    if (!st) return Fail(st.error());
  }
  return std::optional<files::Query>(std::move(*parsed));
}

}  // namespace

Result<files::Listing> ProjectSearch::SearchModeOpts(const base::Context& ctx, std::string_view query, std::string_view mode,
                                              std::string_view folder, const std::vector<std::string>& volumes,
                                              files::BrowseOpts opts) {
  auto pre = searchPrelude(index_, ctx, query, volumes);
  if (!pre) return Fail(pre.error());
  if (!*pre) return emptyListing();
  const files::Query& q = **pre;
  std::string m = normalizeMode(mode);

  if (m == "meaning" && !q.Text.empty()) {
    auto meaning = searchMeaning(ctx, q, folder, volumes);
    if (!meaning) return Fail(meaning.error());
    // Nearest first: a page in name order would bury the best answers among the rest.
    files::Listing out = files::PageRankedHits(std::move(meaning->Files), opts);
    if (!opts.Count) out.TotalFiles = 0;
    return out;
  }
  if (m == "both") {
    auto meaning = searchMeaning(ctx, q, folder, volumes);
    if (!meaning) {
      // A failing meaning part leaves the plain word search.
      auto words = searchWords(ctx, q, volumes, opts, {});
      if (!words) return Fail(words.error());
      return finishSearch(ctx, q, "words", folder, volumes, opts, std::move(*words));
    }
    std::vector<std::string> extra;
    for (const auto& r : meaning->Files) extra.push_back(r.Path);
    auto both = searchBoth(ctx, q, volumes, opts, meaning->Files, extra);
    if (!both) return Fail(both.error());
    if (opts.Count) {
      auto total = searchWordsCount(ctx, q, volumes, extra);
      if (!total) return Fail(total.error());
      both->TotalFiles = *total;
      both->Truncated = *total > kMaxPage;
      return std::move(*both);
    }
    return finishSearch(ctx, q, m, folder, volumes, opts, std::move(*both));
  }
  std::optional<int64_t> total;
  auto words = searchWords(ctx, q, volumes, opts, {}, &total);
  if (!words) return Fail(words.error());
  return finishSearch(ctx, q, m, folder, volumes, opts, std::move(*words), total);
}

Result<files::Listing> ProjectSearch::finishSearch(const base::Context& ctx, const files::Query& q, const std::string& mode,
                                            std::string_view folder, const std::vector<std::string>& volumes,
                                            const files::BrowseOpts& opts, files::Listing listing,
                                            std::optional<int64_t> known_total) {
  if (!opts.Count) {
    listing.TotalFiles = 0;
    return listing;
  }
  int total = 0;
  if (known_total) {
    total = static_cast<int>(std::min<int64_t>(*known_total, std::numeric_limits<int>::max()));
  } else {
    total = ZAR_TRY(hitCount(ctx, q, mode, folder, volumes));
  }
  listing.TotalFiles = total;
  listing.Truncated = total > kMaxPage;
  return listing;
}

Result<int> ProjectSearch::SearchHitCount(const base::Context& ctx, std::string_view query, std::string_view mode,
                                   std::string_view folder, const std::vector<std::string>& volumes) {
  auto pre = searchPrelude(index_, ctx, query, volumes);
  if (!pre) return Fail(pre.error());
  if (!*pre) return 0;
  return hitCount(ctx, **pre, normalizeMode(mode), folder, volumes);
}

Result<int> ProjectSearch::hitCount(const base::Context& ctx, const files::Query& q, const std::string& mode,
                                    std::string_view folder, const std::vector<std::string>& volumes) {
  if (mode == "meaning" && !q.Text.empty()) {
    auto meaning = searchMeaning(ctx, q, folder, volumes);
    if (!meaning) return Fail(meaning.error());
    return static_cast<int>(meaning->Files.size());
  }
  std::vector<std::string> extra;
  if (mode == "both") {
    // A failing meaning part only means no extra paths.
    if (auto meaning = searchMeaning(ctx, q, folder, volumes)) {
      for (const auto& r : meaning->Files) extra.push_back(r.Path);
    }
  }
  return searchWordsCount(ctx, q, volumes, extra);
}

bool ProjectSearch::VectorPluginActive() { return vectors_.VectorPluginActive(); }

Result<files::Listing> ProjectSearch::searchWords(const base::Context& ctx, const files::Query& q,
                                           const std::vector<std::string>& volumes, const files::BrowseOpts& opts,
                                           const std::vector<std::string>& extra,
                                           std::optional<int64_t>* total) {
  if (wordQueryEmpty(q, extra)) return emptyListing();
  const bool with_dirs = pureTextQuery(q);
  const int offset = std::max(opts.Offset, 0);

  ZAR_CHECK(ctx.Err());
  auto list = ZAR_TRY(core_.volumeIndexStores(volumes));
  std::vector<volumeIndexStore>& stores = list.first;
  std::vector<std::string>& shared_ids = list.second;

  auto hitOpts = [&](const volumeIndexStore& s) {
    files::SearchHitOpts o;
    o.Text = q.Text;
    o.Ext = q.Ext;
    o.Filters = q.Filters;
    o.Sort = opts.Sort;
    o.Order = opts.Order;
    o.ExtraPaths = extra;
    o.Volumes = storeVolumes(s, shared_ids);
    return o;
  };

  if (stores.size() == 1) {
    const volumeIndexStore& s = stores[0];
    files::SearchHitOpts o = hitOpts(s);
    if (s.ID != "shared") o.Volumes.clear();  // a shard holds only its own volume
    o.Offset = offset;
    o.Limit = opts.Limit;
    Result<std::vector<files::DirNode>> dirs = std::vector<files::DirNode>{};
    Result<files::SearchHitPage> page = files::SearchHitPage{};
    if (with_dirs && s.St->ParallelReadsPay()) {
      // The page query and the folder search are independent reads: run them side by side.
      try {
        std::jthread folder_task([&] { dirs = searchStoreDirs(s, shared_ids, q.Text); });
        page = files::SearchHits(*s.St, o);
      } catch (const std::system_error&) {
        // No thread to be had: the same two reads, one after the other.
        page = files::SearchHits(*s.St, o);
        dirs = searchStoreDirs(s, shared_ids, q.Text);
      }
    } else {
      page = files::SearchHits(*s.St, o);
      if (page && with_dirs) dirs = searchStoreDirs(s, shared_ids, q.Text);
    }
    if (!page) return Fail(page.error());
    if (!dirs) return Fail(dirs.error());
    if (total) *total = page->Total;
    files::Listing out;
    out.Dirs = std::move(*dirs);
    out.Files = std::move(page->Records);
    out.Offset = offset;
    out.Truncated = page->More;
    return out;
  }

  if (!stores.empty()) {
    const int page = pageSize(opts.Limit);
    constexpr int64_t kMaxStoreLimit = std::numeric_limits<int64_t>::max() - 1;
    int64_t per_store = static_cast<int64_t>(offset) + page + 1;
    per_store = std::min(per_store, kMaxStoreLimit);

    std::vector<searchStoreIterator> cursors;
    cursors.reserve(stores.size());
    for (const auto& s : stores) {
      ZAR_CHECK(ctx.Err());
      files::SearchHitOpts o = hitOpts(s);
      o.Offset = 0;
      o.Limit = per_store;
      auto it = files::OpenSearchHitIterator(*s.St, o);
      if (!it) return Fail(it.error());
      searchStoreIterator c;
      c.store = s.St;
      c.iterator = std::move(*it);
      c.storeIndex = static_cast<int>(cursors.size());
      cursors.push_back(std::move(c));
      ZAR_CHECK(cursors.back().advance());
    }
    // Cursors that are still open when this returns early are closed by their destructors.
    auto merged = mergeSearchHitIterators(ctx, cursors, offset, page, opts.Sort, opts.Order);
    if (!merged) return Fail(merged.error());
    for (auto& c : cursors) ZAR_CHECK(c.iterator.Close());

    std::vector<files::DirNode> dirs;
    if (with_dirs) {
      for (const auto& s : stores) {
        auto found = searchStoreDirs(s, shared_ids, q.Text);
        if (!found) return Fail(found.error());
        dirs.insert(dirs.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
      }
    }

    std::vector<files::Record> files_out(merged->selected.size());
    std::map<int, std::vector<size_t>> positions;
    for (size_t i = 0; i < merged->selected.size(); ++i) positions[merged->selected[i].storeIndex].push_back(i);
    for (const auto& [store_index, at] : positions) {
      std::vector<files::Record> recs;
      recs.reserve(at.size());
      for (size_t i : at) recs.push_back(std::move(merged->selected[i].hit.Record));
      ZAR_CHECK(files::EnrichSearchHits(*cursors[store_index].store, recs, q.Text));
      for (size_t k = 0; k < at.size() && k < recs.size(); ++k) files_out[at[k]] = std::move(recs[k]);
    }
    files::Listing out;
    out.Dirs = std::move(dirs);
    out.Files = std::move(files_out);
    out.Offset = offset;
    out.Truncated = merged->more;
    return out;
  }

  // No index holds the requested volumes: search the records in memory.
  auto loaded = index_.loadOrScan(ctx);
  if (!loaded) return Fail(loaded.error());
  std::vector<files::Record> records = restrictVolumes(std::move(loaded->first), volumes);
  ZAR_CHECK(ctx.Err());
  files::KnownDirs known;
  if (with_dirs) {
    auto lk = core_.lock();
    ZAR_CHECK(core_.ensureDirs());
    known = files::KnownDirs(core_.dirsLocked().begin(), core_.dirsLocked().end());
  }
  std::vector<files::DirNode> dirs;
  if (with_dirs) dirs = files::SearchDirs(known, records, q.Text, kMaxPage);
  return files::PageSearchHits(std::move(dirs), filterWordQuery(std::move(records), q), opts);
}

Result<int> ProjectSearch::searchWordsCount(const base::Context& ctx, const files::Query& q,
                                     const std::vector<std::string>& volumes, const std::vector<std::string>& extra) {
  if (wordQueryEmpty(q, extra)) return 0;
  ZAR_CHECK(ctx.Err());
  auto list = ZAR_TRY(core_.volumeIndexStores(volumes));
  std::vector<volumeIndexStore>& stores = list.first;
  std::vector<std::string>& shared_ids = list.second;
  if (!stores.empty()) {
    int64_t total = 0;
    for (const auto& s : stores) {
      files::SearchHitOpts o;
      o.Text = q.Text;
      o.Ext = q.Ext;
      o.Filters = q.Filters;
      o.Volumes = storeVolumes(s, shared_ids);
      o.ExtraPaths = extra;
      auto n = files::SearchHitCount(*s.St, o);
      if (!n) return Fail(n.error());
      total += *n;
    }
    return static_cast<int>(std::min<int64_t>(total, std::numeric_limits<int>::max()));
  }
  auto loaded = index_.loadOrScan(ctx);
  if (!loaded) return Fail(loaded.error());
  ZAR_CHECK(ctx.Err());
  return static_cast<int>(filterWordQuery(restrictVolumes(std::move(loaded->first), volumes), q).size());
}

Result<files::Listing> ProjectSearch::searchBoth(const base::Context& ctx, const files::Query& q,
                                                 const std::vector<std::string>& volumes, const files::BrowseOpts& opts,
                                                 const std::vector<files::Record>& ranked,
                                                 const std::vector<std::string>& extra) {
  // The combined list is the word search with the meaning hits added, reordered: the
  // files the meaning part scored come first, nearest first, then the other word hits
  // in the word search's own order. Only indexed files can be word hits, so the ranked
  // part is the meaning records that have an index row.
  std::vector<const files::Record*> scored;
  std::set<std::string, std::less<>> scoredPaths;
  for (const files::Record& r : ranked) {
    if (r.Modified == base::Time{}) continue;  // a bare record of a file the index does not hold
    if (scoredPaths.insert(r.Path).second) scored.push_back(&r);
  }
  const int page = pageSize(opts.Limit);
  const int64_t offset = std::max(opts.Offset, 0);
  const int64_t rankedCount = static_cast<int64_t>(scored.size());
  files::Listing out;
  for (int64_t i = offset; i < rankedCount && static_cast<int>(out.Files.size()) < page; ++i) {
    out.Files.push_back(*scored[static_cast<size_t>(i)]);
  }
  // The rest of the page from the word hits the ranked part does not hold. Their place
  // in the word order is not known without reading the hits before them, so the pages
  // before are read too; this is the price of a deep page in this mode only.
  const int64_t wordsSkip = std::max<int64_t>(0, offset - rankedCount);
  int64_t wordsSeen = 0;
  bool more = false;
  files::BrowseOpts wopts = opts;
  wopts.Count = false;
  wopts.Limit = kMaxPage;
  for (int64_t at = 0;; at += kMaxPage) {
    ZAR_CHECK(ctx.Err());
    wopts.Offset = static_cast<int>(std::min<int64_t>(at, std::numeric_limits<int>::max()));
    files::Listing words = ZAR_TRY(searchWords(ctx, q, volumes, wopts, extra));
    if (at == 0) out.Dirs = std::move(words.Dirs);
    // A search over records in memory answers a page past the end with its last page.
    if (words.Offset != wopts.Offset || words.Files.empty()) break;
    for (files::Record& f : words.Files) {
      if (scoredPaths.contains(f.Path)) continue;
      if (wordsSeen++ < wordsSkip) continue;
      if (static_cast<int>(out.Files.size()) < page) {
        out.Files.push_back(std::move(f));
      } else {
        more = true;
      }
    }
    if (more || !words.Truncated || words.Files.size() < static_cast<size_t>(kMaxPage)) break;
  }
  out.Offset = static_cast<int>(std::min<int64_t>(offset, std::numeric_limits<int>::max()));
  out.Truncated = more || offset + static_cast<int64_t>(out.Files.size()) < rankedCount;
  return out;
}

Result<std::optional<std::vector<VectorHit>>> ProjectSearch::searchVectors(const base::Context& ctx,
                                                                           std::string_view folder,
                                                                           std::string_view text, int k) {
  std::optional<std::vector<vectors::Hit>> hits = ZAR_TRY(vectors_.SearchCovering(ctx, folder, text, k));
  if (!hits) return std::optional<std::vector<VectorHit>>();
  std::vector<VectorHit> out;
  out.reserve(hits->size());
  for (vectors::Hit& h : *hits) out.push_back(VectorHit{std::move(h.Path), std::move(h.Text), h.Distance});
  return std::optional<std::vector<VectorHit>>(std::move(out));
}

Result<files::Listing> ProjectSearch::searchMeaning(const base::Context& ctx, const files::Query& q,
                                             std::string_view folder_in, const std::vector<std::string>& volumes) {
  const files::SearchFilters& filters = q.Filters;
  // The folder picks the index that covers it, and the hits are kept to the folder: an
  // index over a wider folder answers for the whole of it. Asking for more chunks when
  // a folder is named leaves enough nearest ones inside it.
  const std::string folder = meaningFolder(folder_in);
  const int k = folder.empty() ? kMeaningHits : kMeaningHitsInFolder;
  auto found = searchVectors(ctx, folder, q.Text, k);
  if (!found) return Fail(found.error());
  if (!*found) return emptyListing();
  const std::vector<VectorHit>& hits = **found;
  auto known = recordsForVectorHits(ctx, hits);
  if (!known) return Fail(known.error());

  std::vector<files::Record> records;
  std::set<std::string, std::less<>> seen;
  int kept = 0;
  for (const auto& h : hits) {
    if (!inFolder(folder, h.Path)) continue;
    if (kept++ >= kMeaningHits) break;
    if (!seen.insert(h.Path).second) continue;
    files::Record r;
    if (auto it = known->find(h.Path); it != known->end()) {
      r = it->second;
    } else {
      // A file the index does not hold cannot be tested against size or date bounds.
      if (filters.HasMetadata()) continue;
      r.Path = h.Path;
      r.Name = hitName(h.Path);
    }
    r.Snippet = h.Text;
    r.Score = similarityOfDistance(h.Distance);
    records.push_back(std::move(r));
  }
  // The index answers nearest first; equal scores are put in path order so that pages
  // do not change between calls.
  std::stable_sort(records.begin(), records.end(), [](const files::Record& a, const files::Record& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Path < b.Path;
  });
  records = files::FilterExt(records, q.Ext);
  records = restrictVolumes(std::move(records), volumes);
  records = filterSearchMetadata(std::move(records), filters);
  files::Listing out;
  out.Files = std::move(records);
  return out;
}

Result<std::map<std::string, files::Record>> ProjectSearch::recordsForVectorHits(const base::Context& ctx,
                                                                           const std::vector<VectorHit>& hits) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& h : hits) {
    auto zp = files::ParseZarPath(h.Path);
    if (!zp) continue;
    groups[zp->Volume].push_back(h.Path);
  }
  std::map<std::string, files::Record> out;
  for (const auto& [volume, paths] : groups) {
    ZAR_CHECK(ctx.Err());
    std::shared_ptr<files::Store> st;
    {
      auto lk = core_.lock();
      auto opened = core_.ensureVolumeIndexLocked(volume, false);
      if (!opened) return Fail(opened.error());
      st = std::move(*opened);
    }
    if (!st) continue;
    auto rows = st->GetManyVolume(ctx, volume, paths);
    if (!rows) return Fail(rows.error());
    for (auto& [path, rec] : *rows) out.insert_or_assign(path, std::move(rec));
  }
  return out;
}

}  // namespace zar::app
