// The catalogue of an export, "_bundle/catalog.sqlite": one row per compiled page with
// its URL path, kind, collection data, flags and bundle paths, the facet values of
// collection items and a full-text index of titles and plain text; plus the text rules
// the compile, the player and the live renderer share for URL paths, facet values and
// file-name segments. A compile creates the file afresh and fills it; afterwards it is
// only read. The one database of the system in rollback-journal mode: an export is
// copied and served as plain files, and a lone file needs no log beside it.
// A catalog is safe to share between threads; its connections are opened on first use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "site/records.h"

namespace zar::base::sqlite {
class Conn;
class Tx;
}  // namespace zar::base::sqlite

namespace zar::site {

// One facet pair of an item page.
struct CatalogFacet {
  std::string Key;
  std::string Value;
  bool operator==(const CatalogFacet&) const = default;
};

// One row of the pages table.
struct CatalogPage {
  std::string ID;
  std::string Path;  // URL path, canonURL form
  std::string Title;
  std::string Kind;  // "page", "listing", "item" or "facet"
  std::string Collection;
  std::string Source;
  std::string Fragment;
  std::string Chrome;
  bool NoIndex = false;
  bool Menu = false;
  std::string Published;
  std::string Modified;
  int64_t Ord = 0;
  std::vector<CatalogFacet> Facets;
};

// One full-text hit.
struct CatalogHit {
  std::string ID;
  std::string Path;
  std::string Title;
  std::string Snippet;
};

// Facet key to the value a page must carry.
using FacetFilters = std::map<std::string, std::string>;

// How a writing catalogue commits.
enum class catalogCommits {
  perTree,       // one transaction from open to Close: a tree's compile is one unit
  perStatement,  // every statement commits by itself (two syncs per statement)
};

class catalog {
 public:
  ~catalog();
  catalog(const catalog&) = delete;
  catalog& operator=(const catalog&) = delete;

  // Commits what a writing catalogue holds and closes every connection; a second call
  // succeeds. A commit failure is returned: the compile of the tree must then fail.
  // No other call may be running.
  Status Close();
  // The absolute path of the file.
  const std::string& Path() const { return abs_; }

  // Inserts the page's row (flags as 0/1), its non-empty facets, and its full-text row
  // unless the title and the plain text are both blank.
  Status put(std::string_view plain_text, const CatalogPage& page);
  // The listing data of an item page.
  Status setMeta(std::string_view id, std::string_view published, std::string_view modified, int64_t ord);
  // The page's facet rows replaced by facets (empty keys and values included), in order;
  // rows inserted before a failing statement stay.
  Status replaceItemFacets(std::string_view id, const std::vector<CatalogFacet>& facets);
  // The page's noindex flag.
  Status markNoIndex(std::string_view id, bool noindex);

  // From here until settle, the four writes above are queued and made in their order on
  // a thread of the catalogue's own, so the compile does not wait for SQLite page by
  // page; each answers the first failure among the queued writes made so far, and once
  // one failed the rest are not made. Reads and Close settle first. Called from one
  // thread, as the writes are.
  void deferWrites();
  // Waits until every queued write is made and ends the queue: the first failure.
  Status settle();
  // Writes queued since deferWrites, and of those the ones made without failure.
  uint64_t queued() const { return queued_; }
  uint64_t written();

  // The page at a URL path (canonURL form taken first) with its facets; files::ErrNotFound
  // when there is none.
  Result<CatalogPage> byPath(std::string_view url_path);
  // The page's facets ordered by key, then value.
  Result<std::vector<CatalogFacet>> pageFacets(std::string_view id);
  // Every page without facets, ordered by path.
  Result<std::vector<CatalogPage>> all();
  // The menu pages (ID, Path and Title only) in insertion order.
  Result<std::vector<CatalogPage>> menu();
  // The item pages of a collection that carry every filter, ordered by path.
  Result<std::vector<CatalogPage>> items(std::string_view collection, const FacetFilters& filters);
  // The item pages a listing query selects, in its order (paging is the caller's).
  Result<std::vector<CatalogPage>> queryItems(const ListingQuery& query);
  // True when the page carries every filter whose value is not blank; false on a read error.
  bool matchFilters(std::string_view id, const FacetFilters& filters);
  // Pages and items holding every word of text; no words gives no hits without a query.
  Result<std::vector<CatalogHit>> search(std::string_view text, int64_t limit);

 private:
  friend Result<std::unique_ptr<catalog>> openCatalogWrite(std::string_view out_abs, catalogCommits commits);
  friend Result<std::unique_ptr<catalog>> openCatalogRead(std::string_view out_abs);
  class lease;

  catalog(std::string abs, bool writable);
  // A connection of the catalogue: an idle one, else a new one with the catalogue's
  // settings. A writing catalogue has exactly one, so its own reads see its open
  // transaction; callers wait for it.
  Result<lease> acquire();
  void giveBack(std::unique_ptr<base::sqlite::Conn> conn);
  Result<std::unique_ptr<base::sqlite::Conn>> openConn();
  Result<std::vector<CatalogPage>> allOn(base::sqlite::Conn& conn);
  // The writes themselves.
  Status putNow(std::string_view plain_text, const CatalogPage& page);
  Status setMetaNow(std::string_view id, std::string_view published, std::string_view modified, int64_t ord);
  Status replaceItemFacetsNow(std::string_view id, const std::vector<CatalogFacet>& facets);
  Status markNoIndexNow(std::string_view id, bool noindex);
  // Queues a write; the first failure of the queued writes so far.
  Status enqueue(std::function<Status()> write);
  // Before a read: the queued writes made (their failure stays for settle).
  void settleForRead();
  void drainLocked(std::unique_lock<std::mutex>& lk);
  void runWrites(const std::stop_token& stop);
  bool matchFiltersOn(base::sqlite::Conn& conn, std::string_view id, const FacetFilters& filters);

  const std::string abs_;
  const bool writable_;
  // Guards everything below. Lock order: mu_ only; SQLite runs outside it except in Close.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int open_ = 0;  // connections open, leased or idle
  std::vector<std::unique_ptr<base::sqlite::Conn>> idle_;
  // A reading catalogue opens its file immutable, so what the player asks for every
  // page it serves, the menu and the pages by path, is read once.
  std::optional<std::vector<CatalogPage>> menu_;
  std::map<std::string, CatalogPage, std::less<>> by_path_;
  // The tree's transaction of a perTree writer, on its one connection (which is
  // never closed before it ends).
  std::unique_ptr<base::sqlite::Tx> tx_;

  // Deferred writes, guarded by queue_mu_ (never held while a write runs).
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;  // writes wait for the thread, or the queue ends
  // Writes were made, or the thread went idle: what a settle waits for. The plain kind,
  // whose telling costs nothing while nobody waits.
  std::condition_variable settled_cv_;
  std::deque<std::function<Status()>> writes_;
  bool writing_ = false;  // the thread runs a write taken from writes_
  bool writes_idle_ = false;  // the thread sleeps until enough writes wait
  bool settling_ = false;     // a settle waits: every queued write is made at once
  uint64_t queued_ = 0;
  uint64_t made_ = 0;
  std::optional<Error> write_failed_;
  std::jthread writer_;  // joinable while writes are deferred
};

// <out_abs>/_bundle/catalog.sqlite.
std::string catalogAbs(std::string_view out_abs);
// "file:" and abs with "%", "?" and "#" percent-encoded in one pass. A backslash is an
// ordinary character of a Linux file name and is kept.
std::string catalogURI(std::string_view abs);
// A new, empty catalogue in out_abs: "_bundle" made (0755), an old file removed, the
// schema created.
Result<std::unique_ptr<catalog>> openCatalogWrite(std::string_view out_abs,
                                                  catalogCommits commits = catalogCommits::perTree);
// The catalogue of an export for reading; "site: no catalog in %s (compile a bundle
// first)" when the file is missing. A damaged file shows at the first query.
Result<std::unique_ptr<catalog>> openCatalogRead(std::string_view out_abs);

// openCatalogRead shared by every reader of the same file for as long as it is that
// file (same device, inode, size and modification time). A compile publishes a new
// export folder, so its catalogue is a new file and the next reader opens it afresh;
// readers of one export therefore skip the open and schema read of a fresh handle.
Result<std::shared_ptr<catalog>> openCatalogShared(std::string_view out_abs);

// pages sorted stably as a listing query orders catalogue items.
void sortQueryItems(std::vector<CatalogPage>& pages, const ListingQuery& query);
// The text a catalogue item sorts by under a (trimmed, lower-cased) key name.
std::string querySortKey(std::string_view key, const CatalogPage& page);

// The canonical URL path: "/" for the root, else with one leading and one trailing "/".
std::string canonURL(std::string_view path);
// A facet value as stored: trimmed, and a "published" date cut to its year.
std::string facetValue(std::string_view key, std::string_view value);
// The file name of a path without its last extension.
std::string itemStem(std::string_view path);
// text as one URL path segment: letters, numbers, "-", "." and "_" only; never "." or "..".
std::string safePathSeg(std::string_view text);
// The plain text of HTML: comments and the contents of script and style elements
// dropped, tags as spaces, character references decoded, runs of white space as one
// space, none at the ends.
std::string stripTags(std::string_view html);
// An FTS5 expression requiring every word (letters and numbers) of text; "" for none.
std::string ftsMatchQuery(std::string_view text);

}  // namespace zar::site
