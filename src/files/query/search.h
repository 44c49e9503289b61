// Word search over one file index Store: which rows a parsed query finds (through
// the path and link-target trigram tables, the body table, or LIKE for one- and
// two-character texts), in which order, pages of at most 100 with a look-ahead row,
// counts, and per-store hit streams that merge in SearchHitLess order. Every call is
// a read on the store's pooled connections and takes no lock; an iterator belongs to
// one thread at a time and holds one pooled connection until it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/query/query.h"
#include "files/index/record.h"

namespace zar::files {

class Store;

// One search request against one store.
struct SearchHitOpts {
  std::string Text;  // free words (Query::Text)
  std::string Ext;   // normal form (".md", "(none)"); "" = any
  SearchFilters Filters;
  std::vector<std::string> Volumes;  // only these volumes when non-empty; "" means "home"
  int64_t Offset = 0;                // rows to skip (pages only)
  int64_t Limit = 0;                 // page size (1..100, else 100) or stream limit (<= 0 is 100)
  std::string Sort;                  // "name" (default), "ext", "size", "created" or "modified"
  std::string Order;                 // "desc" (any case) for descending
  std::vector<std::string> ExtraPaths;  // stored paths that count as hits even when the text misses them
};

// One page of hits.
struct SearchHitPage {
  std::vector<Record> Records;
  bool More = false;  // a row beyond the page exists
  // The number of all hits when the page's query gave it at no extra cost; else none.
  std::optional<int64_t> Total;
};

// One streamed hit with the sort column its cursor read.
struct SearchHit {
  files::Record Record;
  std::string SortKey;       // raw "created" (empty for NULL) or "modified" text
  bool SortKeyNull = false;  // sort "created" and the row's created was NULL
  bool HasSortKey = false;   // the cursor read a sort column
};

// An open cursor over one store's hits, in the store's order. Movable, not copyable.
class SearchHitIterator {
 public:
  // An iterator that yields nothing (a query that finds nothing by construction).
  SearchHitIterator();
  SearchHitIterator(SearchHitIterator&&) noexcept;
  SearchHitIterator& operator=(SearchHitIterator&&) noexcept;
  SearchHitIterator(const SearchHitIterator&) = delete;
  SearchHitIterator& operator=(const SearchHitIterator&) = delete;
  // Closes the cursor and gives its connection back.
  ~SearchHitIterator();

  // The next hit, or none at the end, after Close, or for an empty iterator.
  Result<std::optional<SearchHit>> Next();
  // Gives the cursor and its connection back; repeated calls do nothing.
  Status Close();

 private:
  friend Result<SearchHitIterator> OpenSearchHitIterator(const Store& store, const SearchHitOpts& opts);
  struct Cursor;
  // Null for an empty iterator, after the last row and after Close.
  std::unique_ptr<Cursor> cursor_;
  std::string sort_key_;  // "created", "modified" or ""
  bool closed_ = false;
};

// One page of hits with snippets and link state; no query gives an empty page.
Result<SearchHitPage> SearchHits(const Store& store, const SearchHitOpts& opts);
// The number of distinct rows the query finds (Offset, Limit, Sort and Order ignored).
Result<int64_t> SearchHitCount(const Store& store, const SearchHitOpts& opts);
// A stream of at most Limit hits (<= 0 means 100) without snippets or link state.
Result<SearchHitIterator> OpenSearchHitIterator(const Store& store, const SearchHitOpts& opts);
// Attaches body snippets for text, then managed-link state, to records of this store.
Status EnrichSearchHits(const Store& store, std::vector<Record>& records, std::string_view text);
// The merge order of per-store streams; reproduces each store's SQL order.
bool SearchHitLess(std::string_view sort, std::string_view order, const SearchHit& a, const SearchHit& b);

}  // namespace zar::files
