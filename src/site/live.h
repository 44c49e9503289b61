// The live site: any URL of a .sitetree site rendered on request, without an export. A
// request names the tree (or hands one in), the URL path inside the site and the prefix
// the site is mounted under; the tree is the current file, a named snapshot or the one in
// force at an as-of time. Pages, collection listings, items and facet pages render with
// the compile's layout, slot, menu and gate rules, every link pointing back into the live
// site; "/_asset/" URLs name project files the site refers to. Complete pages are kept in a
// Cache until the project index changes.
//
// Live runs on any number of threads at once; the Cache is the only shared state and locks
// itself (its mutex is a leaf lock, never held while rendering).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "files/docs/sitetree.h"
#include "site/fill.h"
#include "site/nav.h"
#include "site/records.h"
#include "site/slots.h"

namespace zar::site {

// One live request. Every hook may be empty (an empty ListDocs lists nothing).
struct LiveOpts {
  std::string Tree;    // project path of the .sitetree
  std::string Path;    // URL path inside the site; a query part is ignored
  std::string Prefix;  // URL prefix every generated link starts with
  base::Time AsOf;     // zero: now; otherwise also selects a snapshot
  std::string Host;    // the request's Host; not read here
  int64_t Page = 0;    // below 1 means 1
  std::string Snapshot;  // snapshot id; blank: none
  const files::SiteTree* TreeDoc = nullptr;  // rendered as is, nothing read from disk
  base::Time Now;                            // the clock when AsOf is zero; zero: the current time
  RenderDocFunc RenderDoc;
  ListDocsFunc ListDocs;
  std::function<std::string(std::string_view path)> ContentURL;
  PathResolver ResolvePath;
};

// The results of complete live pages, least recently used dropped first once their size
// passes the bound, everything dropped at each index change. A null Cache* is accepted
// by every operation: it never finds anything and keeps nothing.
class Cache {
 public:
  // The default bound on the bytes of kept keys and pages.
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  explicit Cache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  static std::optional<LiveResult> Get(Cache* c, const std::string& key);
  // Ignores an empty key and a result larger than the whole bound.
  static void Put(Cache* c, const std::string& key, const LiveResult& result);
  // Forgets every page and moves to the next generation.
  static void Drop(Cache* c);
  static uint64_t Gen(Cache* c);

  // The asset keys pages of a tree linked to (see allowLiveAsset); they outlive Drop, so
  // a page rendered before an index change still gets its pictures.
  static void NoteAssets(Cache* c, const std::string& tree, const std::set<std::string>& keys);
  static bool AssetNoted(Cache* c, const std::string& tree, const std::string& key);

  // For tests: the bytes and entries held now.
  size_t bytes() const;
  size_t size() const;

 private:
  using Entry = std::pair<std::string, LiveResult>;
  static size_t cost(const std::string& key, const LiveResult& r);

  mutable std::mutex mu_;
  const size_t max_bytes_;
  // Most recently used first; index_ points into it. bytes_ is the cost of lru_'s entries.
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
  uint64_t gen_ = 0;
  // Tree to the asset keys its pages linked to; each set bounded (cleared when full).
  std::unordered_map<std::string, std::set<std::string>> assets_;
};

// The cache key: tree, normalised path, prefix, as-of, page, snapshot and generation
// joined by 0x1F. The as-of part is the UTC day (midnight, whole seconds) unless exact_as_of,
// then the instant itself; a zero time gives the empty text.
std::string CacheKey(std::string_view tree, std::string_view path, std::string_view prefix, base::Time as_of,
                     int64_t page, std::string_view snapshot, uint64_t gen, bool exact_as_of = false);

// The answer to one live request; the error, when present, explains a 400, 404 or 500
// and comes together with the result, which always has a status.
struct LiveAnswer {
  LiveResult result;
  std::optional<Error> err;
};
LiveAnswer Live(std::string_view root, Cache* cache, const LiveOpts& opts);

// page, as-of time and snapshot of a request's query values.
struct liveQuery {
  int64_t page = 1;
  base::Time asOf;
  std::string snapshot;
};
liveQuery LiveQueryPage(const std::map<std::string, std::vector<std::string>>* values);

// ---- the steps, for tests ----

// "/" for nothing; cleaned; a last element without an extension gains a "/".
std::string normalizeLivePath(std::string_view p);
// The file behind an asset key, or "path escapes project root" / "file not found".
Result<std::string> liveFile(std::string_view root, std::string_view rel, const PathResolver& resolve);
// The asset keys a tree refers to by itself: its nodes' layouts and their assets, the
// default layout's, and the files its slots place.
std::set<std::string> treeAssetKeys(std::string_view root, const files::SiteTree& tree);
// The asset keys of the "<prefix>/_asset/..." links in a rendered page.
std::set<std::string> pageAssetKeys(std::string_view html, std::string_view prefix);
// The tree a request renders: TreeDoc, the named snapshot, the one in force at AsOf, or the file.
Result<files::SiteTree> loadLiveTree(std::string_view root, std::string_view tree, const LiveOpts& opts);
// Links to the style sheet's base name (bare, "./" or "assets/") pointed at its live URL.
std::string rewriteStylesheetLive(std::string_view html, std::string_view file, std::string_view prefix);
// The menu as seen from the current page, linked under the prefix.
std::vector<menuItem> liveMenuItems(std::string_view current_id, std::string_view root_id,
                                    const std::vector<navNode>& nav, std::string_view prefix);
// The live URL of a node or document id under the prefix.
std::string liveNodeURL(std::string_view id, std::string_view root_id, std::string_view prefix);

// What a URL path of the site names.
struct liveTarget {
  std::string kind;  // "page", "listing", "item" or "facet"
  std::optional<SlotMap> extra;
  files::SiteTreeNode node;
  std::optional<Error> err;
};
liveTarget resolveLiveURL(std::string_view root, std::string_view root_id, std::string_view path,
                          const NodeTable& nodes, const ListDocsFunc& list_docs, base::Time as_of,
                          std::string_view prefix);
// A collection's documents as its pages list them, with its facet keys.
struct liveDocs {
  std::vector<CollectDoc> docs;
  std::vector<std::string> facets;
};
Result<liveDocs> collectionDocs(const ListDocsFunc& list_docs, base::Time as_of, const files::SiteTreeNode& node);

// The results of a node's query slots at one page.
struct liveQueries {
  SlotMap html;
  bool paged = false;
  std::vector<std::string> warnings;
};
liveQueries evalLiveQueries(std::string_view root, std::string_view tree_path, std::string_view root_id,
                            const NodeTable& nodes, const ListDocsFunc& list_docs, base::Time as_of,
                            const files::SiteTreeNode& node, int64_t page, std::string_view prefix);

}  // namespace zar::site
