// The compile of a collection node: one item page per document the document hook lists,
// one facet page per value of each declared facet, and the listing page at the node's
// own address, each through the page compile; then the catalogue's listing data (dates,
// positions, facet rows) and the previous/next links of neighbouring items. Runs on the
// compile's thread; everything it writes lies in the tree's stage folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/catalog.h"
#include "site/out.h"
#include "site/page.h"
#include "site/records.h"

namespace zar::site {

// What one collection produced.
struct collectionPages {
  std::vector<Page> pages;  // the listing page first, then items and facet pages in compile order
  int64_t items = 0;        // documents the hook listed, skipped ones included
  std::vector<std::string> facets;
  std::vector<std::string> warnings;
};
// tree: rootID, node (the collection), nav, chromes, opts and nodes as for any page.
Result<collectionPages> compileCollection(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                          std::string_view tree_path, catalog& cat, const pageJob& tree);

// Sets one slot of a page's fragment, every other member kept.
Status patchFragmentSlot(std::string_view out_abs, std::string_view id, std::string_view slot, std::string_view html);
// Links each item to its neighbours, in its fragment and, once, in its page file
// (before "</main>", else "</body>", else at the end). compileCollection gives each item
// page its links as it is compiled; this is for pages already written.
Status applyCollectionSiblings(std::string_view out_abs, std::string_view root_id,
                               const std::vector<listingLink>& links, const std::vector<std::string>& ids, bool prev_on,
                               bool next_on);

}  // namespace zar::site
