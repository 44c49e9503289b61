// Folder search over an index store: the folders of one volume whose path contains the
// query text, each with the number, size and managed links of the files below it.
// Read-only on the store's pooled reader; safe beside other readers and the writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/query/listing.h"

namespace zar::files {

class Store;

// The matching folders of volume ("" is home), sorted by lower-cased path; at most limit
// (0, negative or above 100 means 100). A null or closed store gives an empty list.
Result<std::vector<DirNode>> SearchDirsFromStoreVolume(const Store* store, std::string_view volume,
                                                       std::string_view q, int limit);

// The parent of a volume-relative folder, or "" at the top.
std::string dirParent(std::string_view dir);
// The few subtrees that hold every one of the folders, each folder in exactly one.
std::vector<std::string> dirQueryRoots(const std::vector<std::string>& dirs);

}  // namespace zar::files
