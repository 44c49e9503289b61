// Tag membership from the file index: the rows that lie below a tagged folder of one
// volume, their count and size, and whether anything lies below a tagged path at all.
// The tag store keeps only the tagged paths; these answer for the folder's own index.
// Only rows stored as volume paths match. Reads on pooled connections; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/index/record.h"

namespace zar::files {

class Store;

// The number and total size of the rows below a folder.
struct TagMemberStats {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The records anywhere below folder of volume ("" is home; folder "" is the volume
// root), never the folder's own row, with link state; in no particular order.
Result<std::vector<Record>> TagMembershipFiles(const Store& store, std::string_view volume, std::string_view folder);
// The count and byte sum of the same rows.
Result<TagMemberStats> TagMembershipDirStats(const Store& store, std::string_view volume, std::string_view folder);
// Whether at least one such row exists.
Result<bool> TagMembershipHasChildren(const Store& store, std::string_view volume, std::string_view folder);

// The LIKE pattern of the rows below a folder and the folder's own volume path.
struct TagMembershipPatterns {
  std::string Pattern;
  std::string FolderPath;
};
TagMembershipPatterns tagMembershipPathPatterns(std::string_view volume, std::string_view folder);

}  // namespace zar::files
