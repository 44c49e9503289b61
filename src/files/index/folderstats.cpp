// Folder statistics kept by triggers, and the subtree reads of folder listings.
#include "files/index/folderstats.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "files/index/store_internal.h"

namespace zar::files {

const std::string_view kFolderStatsID = "folder-stats-v1";

namespace {

// Triggers rather than code in the writers: rows are written, moved and removed by
// upserts, deletes of paths and trees, volume purges and renames, and the reference
// sync, and a statistic that one of them forgot would be wrong without anyone seeing.
// A folder whose last file goes loses its row, so the table always equals a fresh
// count of `files`. `links` counts files with a `link_refs` row; such a row may be
// written before or after its file row, so both sides look the other one up.
constexpr std::string_view kFolderStatsSchema = R"sql(
CREATE TABLE IF NOT EXISTS folder_stats (
  volume TEXT NOT NULL,
  parent TEXT NOT NULL,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  links INTEGER NOT NULL,
  PRIMARY KEY (volume, parent)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS folder_stats_file_insert AFTER INSERT ON files BEGIN
  INSERT INTO folder_stats(volume, parent, files, bytes, links)
  VALUES (new.volume, new.parent, 1, new.size, EXISTS (SELECT 1 FROM link_refs WHERE link_rowid = new.rowid))
  ON CONFLICT(volume, parent) DO UPDATE SET files = files + 1, bytes = bytes + excluded.bytes,
    links = links + excluded.links;
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_file_delete AFTER DELETE ON files BEGIN
  UPDATE folder_stats SET files = files - 1, bytes = bytes - old.size,
    links = links - EXISTS (SELECT 1 FROM link_refs WHERE link_rowid = old.rowid)
  WHERE volume = old.volume AND parent = old.parent;
  DELETE FROM folder_stats WHERE volume = old.volume AND parent = old.parent AND files <= 0;
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_file_update AFTER UPDATE OF volume, parent, size ON files
WHEN old.volume IS NOT new.volume OR old.parent IS NOT new.parent OR old.size IS NOT new.size
BEGIN
  UPDATE folder_stats SET files = files - 1, bytes = bytes - old.size,
    links = links - EXISTS (SELECT 1 FROM link_refs WHERE link_rowid = old.rowid)
  WHERE volume = old.volume AND parent = old.parent;
  DELETE FROM folder_stats WHERE volume = old.volume AND parent = old.parent AND files <= 0;
  INSERT INTO folder_stats(volume, parent, files, bytes, links)
  VALUES (new.volume, new.parent, 1, new.size, EXISTS (SELECT 1 FROM link_refs WHERE link_rowid = new.rowid))
  ON CONFLICT(volume, parent) DO UPDATE SET files = files + 1, bytes = bytes + excluded.bytes,
    links = links + excluded.links;
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_link_insert AFTER INSERT ON link_refs BEGIN
  UPDATE folder_stats SET links = links + 1
  WHERE volume = (SELECT volume FROM files WHERE rowid = new.link_rowid)
    AND parent = (SELECT parent FROM files WHERE rowid = new.link_rowid);
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_link_delete AFTER DELETE ON link_refs BEGIN
  UPDATE folder_stats SET links = links - 1
  WHERE volume = (SELECT volume FROM files WHERE rowid = old.link_rowid)
    AND parent = (SELECT parent FROM files WHERE rowid = old.link_rowid);
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_link_update AFTER UPDATE OF link_rowid ON link_refs
WHEN old.link_rowid IS NOT new.link_rowid
BEGIN
  UPDATE folder_stats SET links = links - 1
  WHERE volume = (SELECT volume FROM files WHERE rowid = old.link_rowid)
    AND parent = (SELECT parent FROM files WHERE rowid = old.link_rowid);
  UPDATE folder_stats SET links = links + 1
  WHERE volume = (SELECT volume FROM files WHERE rowid = new.link_rowid)
    AND parent = (SELECT parent FROM files WHERE rowid = new.link_rowid);
END;
)sql";

constexpr std::string_view kFolderStatsObjects[] = {
    "folder_stats",           "folder_stats_file_insert", "folder_stats_file_delete", "folder_stats_file_update",
    "folder_stats_link_insert", "folder_stats_link_delete", "folder_stats_link_update",
};

constexpr std::string_view kFromTable = "SELECT parent, files, bytes, links FROM folder_stats WHERE ";
constexpr std::string_view kFromFiles =
    "SELECT f.parent, COUNT(*), COALESCE(SUM(f.size), 0), COALESCE(SUM(l.link_rowid IS NOT NULL), 0)\n"
    "FROM files f LEFT JOIN link_refs l ON l.link_rowid = f.rowid\nWHERE ";

}  // namespace

Status fillFolderStats(Conn& conn) {
  ZAR_CHECK(conn.Exec(kFolderStatsSchema));
  ZAR_CHECK(conn.Exec("DELETE FROM folder_stats"));
  return conn.Exec(
      "INSERT INTO folder_stats(volume, parent, files, bytes, links)\n"
      "SELECT f.volume, f.parent, COUNT(*), COALESCE(SUM(f.size), 0), COALESCE(SUM(l.link_rowid IS NOT NULL), 0)\n"
      "FROM files f LEFT JOIN link_refs l ON l.link_rowid = f.rowid\n"
      "GROUP BY f.volume, f.parent");
}

Status addFolderStatsOfNewRows(Conn& conn, const std::vector<NewFileRow>& rows) {
  if (rows.empty()) return {};
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end(),
                                            [](const NewFileRow& a, const NewFileRow& b) { return a.rowid < b.rowid; });
  std::unordered_set<int64_t> linked;
  auto links = ZAR_TRY(conn.Prepare("SELECT link_rowid FROM link_refs WHERE link_rowid BETWEEN ? AND ?"));
  ZAR_CHECK(links.BindAll(lo->rowid, hi->rowid));
  while (ZAR_TRY(links.Step())) linked.insert(links.Int64(0));
  struct Sum {
    int64_t files = 0, bytes = 0, links = 0;
  };
  std::map<std::pair<std::string_view, std::string_view>, Sum> sums;
  for (const NewFileRow& r : rows) {
    Sum& s = sums[{r.volume, r.parent}];
    s.files++;
    s.bytes += r.size;
    s.links += linked.contains(r.rowid) ? 1 : 0;
  }
  auto up = ZAR_TRY(conn.Prepare(
      "INSERT INTO folder_stats(volume, parent, files, bytes, links) VALUES (?, ?, ?, ?, ?)\n"
      "ON CONFLICT(volume, parent) DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes,\n"
      "  links = links + excluded.links"));
  for (const auto& [key, s] : sums) {
    ZAR_CHECK(up.BindAll(key.first, key.second, s.files, s.bytes, s.links));
    ZAR_CHECK(up.Exec());
  }
  return {};
}

Result<bool> folderStatsPresent(Conn& conn) {
  // One statement for all the objects: every open of an index asks, and each statement
  // outside a transaction is a read transaction of its own.
  constexpr size_t kObjects = std::size(kFolderStatsObjects);
  std::string sql = "SELECT COUNT(DISTINCT name) FROM sqlite_master WHERE type IN ('table', 'trigger') AND name IN (?";
  for (size_t i = 1; i < kObjects; ++i) sql += ", ?";
  sql += ")";
  auto st = ZAR_TRY(conn.Prepare(sql));
  for (size_t i = 0; i < kObjects; ++i) ZAR_CHECK(st.Bind(static_cast<int>(i) + 1, kFolderStatsObjects[i]));
  return ZAR_TRY(st.Step()) && st.Int64(0) == static_cast<int64_t>(kObjects);
}

Status forEachFolderStatBelow(Conn& conn, std::string_view volume, std::string_view dir, bool from_table,
                              const FolderStatFn& each) {
  std::string sql(from_table ? kFromTable : kFromFiles);
  const std::string col = from_table ? "" : "f.";
  std::vector<std::string> args;
  if (!volume.empty()) {
    sql += col + "volume = ? AND ";
    args.emplace_back(volume);
  }
  // A range of the (volume, parent) key, compared byte for byte: the folders below
  // "a" are those from "a/" up to "a0" ('0' follows '/'). A LIKE pattern would read
  // every row of the volume and fold ASCII case, counting "A/..." as "a/...".
  if (dir.empty()) {
    sql += col + "parent > ''";
  } else {
    sql += col + "parent >= ? AND " + col + "parent < ?";
    args.push_back(std::string(dir) + "/");
    args.push_back(std::string(dir) + "0");
  }
  if (!from_table) sql += " GROUP BY f.parent";
  sql += " ORDER BY " + col + "parent";
  auto st = ZAR_TRY(conn.Prepare(sql));
  for (size_t i = 0; i < args.size(); ++i) ZAR_CHECK(st.Bind(static_cast<int>(i + 1), args[i]));
  while (ZAR_TRY(st.Step())) each(st.TextView(0), st.Int64(1), st.Int64(2), st.Int64(3));
  return {};
}

}  // namespace zar::files
