// Groups of indexed files with identical content, found by their content hash among
// records already in memory. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/index/record.h"

namespace zar::files {

// One set of files that share a content hash.
struct DupGroup {
  std::string Hash;
  int64_t Size = 0;  // the size of the first file
  int Count = 0;     // at least 2
  std::vector<Record> Files;  // ordered by Path

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("hash", &DupGroup::Hash), Field("size", &DupGroup::Size),
                        Field("count", &DupGroup::Count), Field("files", &DupGroup::Files));
  }
};

// The groups of two or more hashed regular files (no symbolic links, no managed link
// files) with one hash, largest size first, then by hash.
std::vector<DupGroup> SameHashGroups(const std::vector<Record>& records);

}  // namespace zar::files
