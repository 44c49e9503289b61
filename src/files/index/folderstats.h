// Folder statistics of the index: for each (volume, folder) the number of files it
// holds directly, their bytes and how many of them are managed links (a `link_refs`
// row). Triggers on `files` and `link_refs` keep the table in the same transaction as
// every write, whichever code path makes it, so a folder listing reads the folders of
// a subtree instead of every file row below it. Package-private; pure functions of the
// Conn they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::files {

// The direct totals of one folder (`parent` as the `files` rows store it).
struct FolderStat {
  std::string Parent;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Links = 0;
};

// Creates the table and its triggers when absent and fills the table afresh from
// `files` (inside the caller's transaction; the migration runs it once per file).
Status fillFolderStats(base::sqlite::Conn& conn);
// Whether the table and all its triggers exist (a read-only index of an earlier
// layout has none).
Result<bool> folderStatsPresent(base::sqlite::Conn& conn);
// The id under which the migration records the fill.
extern const std::string_view kFolderStatsID;

// The direct totals of every folder strictly below dir ("" is the volume's root) of
// one volume (every volume when empty), in folder order. from_table reads the kept
// statistics; otherwise they are counted from the file rows of the subtree.
Result<std::vector<FolderStat>> folderStatsBelow(base::sqlite::Conn& conn, std::string_view volume,
                                                 std::string_view dir, bool from_table);

}  // namespace zar::files
