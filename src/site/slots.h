// Document queries in page slots. A query slot lists a collection's items from the
// catalogue (stored with the page so the player can page it again); a pick slot places
// documents chosen through the document hook once, when the page is compiled or
// rendered live, and the picks of one node share the documents they claim so that a
// document shows in one slot only. Also the normalisation and inheritance of listing
// queries, document filters by folder, date and value, and the as-of date forms.
// Problems are warnings, never errors. Everything runs on the caller's thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "files/docs/layout.h"
#include "files/docs/sitetree.h"
#include "site/catalog.h"
#include "site/fill.h"
#include "site/nav.h"
#include "site/records.h"

namespace zar::site {

// The ListDocs hook of CompileOpts.
using ListDocsFunc = std::function<Result<std::vector<CollectDoc>>(const CollectQuery&)>;

// The query of a slot, trimmed, with its effective limit; an absent one gives an empty query.
ListingQuery listingQueryFromSlot(const files::SiteTreeSlotQuery* slot);
// listingQueryFromSlot with what the query leaves empty taken from its "from" collection.
ListingQuery resolveListingQuery(const files::SiteTreeSlotQuery* slot, const NodeTable* nodes);
// The hook's documents (type "article" and status "published" when blank, "*" any) that
// lie in the folder, are published by as_of and match every where entry, sorted by the
// query's sort and order. No hook: no documents.
Result<std::vector<CollectDoc>> listQueryDocs(const ListDocsFunc& hook, base::Time as_of, const ListingQuery& q);
// True when every non-blank where entry holds ("published" compares the year form).
bool docMatchesWhere(const CollectDoc& doc, const std::map<std::string, std::string>& where);
// True unless the document's publication date reads and lies after as_of (zero: always).
bool publishedOK(const CollectDoc& doc, base::Time as_of);
// An RFC 3339 instant, a zone-less "YYYY-MM-DDTHH:MM:SS" (UTC) or a date (midnight UTC).
std::optional<base::Time> parsePublished(std::string_view text);
// parsePublished, with a date alone meaning the end of that day (23:59:59 UTC).
std::optional<base::Time> ParseAsOf(std::string_view text);

// The results of a node's query slots.
struct slotQueries {
  std::optional<SlotMap> html;                              // absent when no query was stored
  std::optional<std::map<std::string, ListingQuery>> queries;  // the same
  std::vector<std::string> warnings;
};
// Evaluates every query slot of node against the catalogue's items, first page only.
slotQueries evalSlotQueries(std::string_view tree_path, std::string_view root_id, catalog& cat,
                            const NodeTable* nodes, const files::SiteTreeNode& node);

// The results of a node's pick slots.
struct slotPicks {
  SlotMap html;
  std::vector<std::string> warnings;
};
// Evaluates every pick slot of node in walk order, documents already on the page claimed.
slotPicks evalSlotPicks(std::string_view root, std::string_view tree_path, const NodeTable* nodes,
                        const ListDocsFunc& hook, const RenderDocFunc& render, const files::SiteTreeNode& node,
                        base::Time as_of, std::string_view prefix);
// Adds every file the node's slots place (slash form) to claimed.
void claimPins(std::set<std::string>& claimed, const files::SiteTreeNode& node);
// The node's slot names in the order picks fill them: its "place" order, the layout's
// slots, then the rest.
std::vector<std::string> slotWalkOrderWithLayout(const files::SiteTreeNode& node, const files::Layout* layout);
// The HTML of one pick slot; taken documents join claimed.
struct pickResult {
  std::string html;
  std::vector<std::string> warnings;
};
// Documents link to their collection item pages, named by the collection's item slugs.
pickResult fillPick(std::string_view tree_path, std::string_view node_id, const files::SiteTreeSlotQuery& pick,
                    std::string_view slot_name, const NodeTable* nodes, const ListDocsFunc& hook,
                    const RenderDocFunc& render, base::Time as_of, std::string_view prefix,
                    std::set<std::string>& claimed, bool dedupe);

}  // namespace zar::site
