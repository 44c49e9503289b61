// Folder statistics of the index: for each (volume, folder) the number of files it
// holds directly, their bytes and how many of them are managed links (a `link_refs`
// row). Triggers on `files` and `link_refs` keep the table in the same transaction as
// every write, whichever code path makes it, so a folder listing reads the folders of
// a subtree instead of every file row below it. Package-private; pure functions of the
// Conn they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::files {

// Creates the table and its triggers when absent and fills the table afresh from
// `files` (inside the caller's transaction; the migration runs it once per file).
Status fillFolderStats(base::sqlite::Conn& conn);
// Whether the table and all its triggers exist (a read-only index of an earlier
// layout has none).
Result<bool> folderStatsPresent(base::sqlite::Conn& conn);
// A new `files` row as its folder statistics see it; volume and parent as stored.
struct NewFileRow {
  int64_t rowid = 0;
  std::string_view volume;
  std::string parent;
  int64_t size = 0;
};
// What folder_stats_file_insert does for each of the new rows, for a writer that
// inserted them with triggers off: one upsert per folder adds the rows' counts, bytes
// and managed links (rows of `link_refs` already there). Additions commute, so the
// table ends as row-by-row triggers would leave it.
Status addFolderStatsOfNewRows(base::sqlite::Conn& conn, const std::vector<NewFileRow>& rows);
// The id under which the migration records the fill.
extern const std::string_view kFolderStatsID;

// Calls each with the direct totals of every folder strictly below dir ("" is the
// volume's root) of one volume (every volume when empty), in folder order; parent is
// the folder as the rows store it, valid during the call. from_table reads the kept
// statistics; otherwise they are counted from the file rows of the subtree.
using FolderStatFn = std::function<void(std::string_view parent, int64_t files, int64_t bytes, int64_t links)>;
Status forEachFolderStatBelow(base::sqlite::Conn& conn, std::string_view volume, std::string_view dir,
                              bool from_table, const FolderStatFn& each);

}  // namespace zar::files
