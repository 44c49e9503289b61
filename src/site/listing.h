// The building blocks of every list a site shows: a document's values read as text,
// its facets, the ordering of documents, the folder test, the item slugs of a
// collection, and the HTML of item lists, facet links, page navigation and
// previous/next links (written without line breaks, every inserted text escaped).
// Pure functions of their arguments; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "site/catalog.h"
#include "site/records.h"

namespace zar::site {

// The facet keys every collection item carries, in this order.
inline constexpr std::array<std::string_view, 6> kStandardFacetKeys = {"categories", "authors", "tags",
                                                                       "language",   "published", "status"};

// The texts of one document value: a list of text whole, the non-empty texts of a mixed
// list, a text alone unless empty, a number or boolean in its printed form.
std::vector<std::string> valueStrings(const std::map<std::string, json::Value>& values, std::string_view key);
// One pair per non-empty facet value of the document under each key, in key order.
std::vector<CatalogFacet> collectDocFacets(const CollectDoc& doc, const std::vector<std::string>& keys);
// collectDocFacets over the standard keys and then the collection's own (trimmed, each once).
std::vector<CatalogFacet> itemFacets(const CollectDoc& doc, const std::vector<std::string>& facet_names);
// The text a document sorts by under a trimmed, lower-cased key.
std::string docSortKey(const CollectDoc& doc, std::string_view key);
// docs sorted stably by key ("published" when blank), descending unless order is "asc";
// equal keys by path.
void sortCollectDocs(std::vector<CollectDoc>& docs, std::string_view sort, std::string_view order);
// True when the document lies in folder (compared in stored volume-path form); an empty
// folder holds everything, a path that cannot be stored lies outside every other.
bool collectPathInFolder(std::string_view doc_path, std::string_view folder);

// The item segment of every document of a collection, given in listing order ("" for a
// name that keeps no character). A segment two documents share (the same file name in
// different folders) stays with the first; each later one gets the lowest free
// "<segment>-N" from N = 2, where free means no document's own segment and no earlier
// suffix. Item pages, picks and live item URLs all name documents by this rule.
std::vector<std::string> itemSlugs(const std::vector<CollectDoc>& docs);

// The facet navigation (when there are facet links) and the item list.
std::string listingHTML(const std::vector<listingLink>& items, const std::vector<listingLink>& facets,
                        bool absolute);
// The absolute list of the shown page's links followed by the page navigation when the
// total needs more than one page; page is clamped into range.
std::string listingPageHTML(const std::vector<listingLink>& links, int64_t page, int64_t limit, int64_t total,
                            std::string_view base);
// The previous/next navigation of an item; "" when neither link is given.
std::string siblingsHTML(const listingLink* prev, const listingLink* next);

// The "page" request parameter: a decimal integer above 0, else page 1.
struct pageParam {
  int64_t page = 1;
  bool beyond_first = false;  // page > 1
};
pageParam queryPage(std::string_view text);

}  // namespace zar::site
