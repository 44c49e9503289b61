// The folder view of a ready index: child folders with subtree statistics from one
// grouped query on the parent column and the direct files from one query, assembled
// into a Listing with the in-memory paging rules. Reads on the store's pooled
// connections without locks; the two statements are not one snapshot, so a write
// landing between them may make statistics and files disagree for one listing.
// Assembled answers are kept per reader until the index changes (index/readmemo.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/query/listing.h"

namespace zar::files {

class Store;

// The child folders and one page of direct files of dir ("" or a volume path); known
// folders add empty children. A folder the index does not hold lists as empty.
Result<Listing> FolderListing(const Store& store, std::string_view dir, const KnownDirs& known,
                              const BrowseOpts& opts);
// FolderListing's answer as it is kept: the same object again for as long as the
// index is unchanged, so a caller may key what it derives from it by its address.
Result<std::shared_ptr<const Listing>> KeptFolderListing(const Store& store, std::string_view dir,
                                                         const KnownDirs& known, const BrowseOpts& opts);
// KeptFolderListing when the index holds a scan or scanning says one runs, else null:
// whether it holds one is asked on the same reader and data version as the listing,
// so a repeated request reads the index once. The known folders (null: none) are a
// set that is replaced, never changed, while it may be kept: the same set object again
// finds the kept listing without looking at its folders.
Result<std::shared_ptr<const Listing>> KeptScannedFolderListing(const Store& store, std::string_view dir,
                                                                const std::shared_ptr<const KnownDirs>& known,
                                                                const BrowseOpts& opts, bool scanning);
// The names of dir's child folders and direct files, sorted together by lower-cased name.
Result<std::vector<std::string>> FolderChildNames(const Store& store, std::string_view dir, const KnownDirs& known,
                                                  const BrowseOpts& opts);

}  // namespace zar::files
