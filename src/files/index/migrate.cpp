// Bringing an index file of an earlier layout up to the current schema. Every step
// tests whether its work is needed, so an up-to-date file passes through unchanged.
// The table rebuilds keep row ids (the full-text and reference rows are keyed by them)
// and run in one transaction each, so a crash between the drop and the rename cannot
// lose the table.
#include <functional>
#include <optional>

#include "files/index/folderstats.h"
#include "files/index/store_internal.h"

namespace zar::files {

using base::sqlite::Pool;
using base::sqlite::Tx;

namespace {

constexpr std::string_view kOldRecordColumns =
    "path, name, extension, size, modified, created, permissions, kind, mime, lines, symlink, width, height, "
    "duration, camera, taken, gps, font_family, font_style, hash, heavy, first_seen";

constexpr std::string_view kFilesV2 = R"sql(
CREATE TABLE files_v2 (
  volume TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  created TEXT,
  permissions TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  lines INTEGER NOT NULL,
  symlink INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  duration REAL NOT NULL,
  camera TEXT NOT NULL,
  taken TEXT,
  gps TEXT NOT NULL,
  font_family TEXT NOT NULL,
  font_style TEXT NOT NULL,
  hash TEXT NOT NULL,
  heavy INTEGER NOT NULL,
  first_seen TEXT NOT NULL,
  PRIMARY KEY (volume, path)
))sql";

Status migrateFilesVolume(Conn& c) {
  auto tx = ZAR_TRY(Tx::Begin(c));
  ZAR_CHECK(c.Exec("DROP TABLE IF EXISTS files_v2"));
  ZAR_CHECK(c.Exec(kFilesV2));
  std::string copy = "INSERT INTO files_v2 (rowid, volume, " + std::string(kOldRecordColumns) + ") SELECT rowid, ?, " +
                     std::string(kOldRecordColumns) + " FROM files";
  ZAR_CHECK(c.Run(copy, "home"));
  ZAR_CHECK(c.Exec("DROP TABLE files"));
  ZAR_CHECK(c.Exec("ALTER TABLE files_v2 RENAME TO files"));
  // The drop took the extension index with it; the later steps remake the others.
  ZAR_CHECK(c.Exec("CREATE INDEX IF NOT EXISTS files_extension ON files(extension)"));
  return tx.Commit();
}

Status migrateScanMetaVolume(Conn& c) {
  auto tx = ZAR_TRY(Tx::Begin(c));
  ZAR_CHECK(c.Exec("DROP TABLE IF EXISTS scan_meta_v2"));
  ZAR_CHECK(c.Exec(
      "CREATE TABLE scan_meta_v2 (volume TEXT PRIMARY KEY, scanned_at TEXT NOT NULL, root TEXT NOT NULL, "
      "files INTEGER NOT NULL, directories INTEGER NOT NULL)"));
  ZAR_CHECK(c.Run(
      "INSERT INTO scan_meta_v2 (volume, scanned_at, root, files, directories) "
      "SELECT ?, scanned_at, root, files, directories FROM scan_meta WHERE id = 1",
      "home"));
  ZAR_CHECK(c.Exec("DROP TABLE scan_meta"));
  ZAR_CHECK(c.Exec("ALTER TABLE scan_meta_v2 RENAME TO scan_meta"));
  return tx.Commit();
}

// The ids of the one-time corrections, in the order migrateStore records them; a file
// holding every one has been through a complete migration.
constexpr std::string_view kFilesParentID = "files-parent-v1";
constexpr std::string_view kMailID = "mail-plugin-v1";
constexpr std::string_view kOfficeID = "office-plugin-v1";
constexpr std::string_view kFontID = "font-plugin-v1";

constexpr std::string_view kBodyMarksID = "body-marks-v1";

// A step's own transaction; none inside the one transaction a new file is made in.
Result<std::optional<Tx>> stepTx(Conn& c) {
  if (c.InTransaction()) return std::optional<Tx>();
  return std::optional<Tx>(ZAR_TRY(Tx::Begin(c)));
}

Status commitStep(std::optional<Tx>& tx) { return tx ? tx->Commit() : Status{}; }

// One recorded correction: runs once per file, recorded by id in the same transaction.
// again runs it even when the id is recorded.
Status recordedStep(Conn& c, std::string_view id, const std::function<Status(Conn&)>& correction, bool again = false) {
  // A correction already recorded is seen without a transaction: even an empty one
  // takes the write lock and commits, on every open. Whether to run it is asked again
  // inside the transaction, which another writer may have beaten to it.
  if (!again && !c.InTransaction()) {
    auto known = ZAR_TRY(c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'index_migrations'"));
    bool table = ZAR_TRY(known.Step());
    known = Stmt();
    if (table) {
      auto st = ZAR_TRY(c.Prepare("SELECT 1 FROM index_migrations WHERE id = ?"));
      ZAR_CHECK(st.Bind(1, id));
      if (ZAR_TRY(st.Step())) return {};
    }
  }
  auto tx = ZAR_TRY(stepTx(c));
  ZAR_CHECK(c.Exec("CREATE TABLE IF NOT EXISTS index_migrations (id TEXT PRIMARY KEY)"));
  auto st = ZAR_TRY(c.Prepare("SELECT 1 FROM index_migrations WHERE id = ?"));
  ZAR_CHECK(st.Bind(1, id));
  bool done = ZAR_TRY(st.Step());
  st = Stmt();
  if (done && !again) return commitStep(tx);
  ZAR_CHECK(correction(c));
  ZAR_CHECK(c.Run("INSERT OR IGNORE INTO index_migrations(id) VALUES(?)", id));
  return commitStep(tx);
}

Status recordedMigration(Conn& c, std::string_view id, std::string_view correction, bool again = false) {
  return recordedStep(c, id, [&](Conn& conn) { return conn.Exec(correction); }, again);
}

// Writes keep `parent` themselves, so only rows from before the column need it filled:
// once per file, not on every open, where an update over the whole table would cost
// time and fail on an index this process may only read.
Status migrateFilesParent(Conn& c) {
  bool has = ZAR_TRY(tableHasColumn(c, "files", "parent"));
  if (!has) ZAR_CHECK(c.Exec("ALTER TABLE files ADD COLUMN parent TEXT NOT NULL DEFAULT ''"));
  // rest is the text after the first '/'; the folder is the path without "/" + name. A
  // column just added is empty on every row, so it is filled whatever was recorded.
  ZAR_CHECK(recordedMigration(c, kFilesParentID, R"sql(
UPDATE files SET parent = CASE
  WHEN path LIKE '@%/%' THEN
    CASE WHEN instr(substr(path, instr(path, '/') + 1), '/') = 0 THEN ''
         ELSE substr(substr(path, instr(path, '/') + 1), 1,
                     length(substr(path, instr(path, '/') + 1)) - length(name) - 1) END
  WHEN instr(path, '/') = 0 THEN ''
  ELSE substr(path, 1, length(path) - length(name) - 1)
END
WHERE parent = '' AND (path LIKE '@%/%/%' OR (path NOT LIKE '@%' AND path LIKE '%/%')))sql",
                              !has));
  return c.Exec("CREATE INDEX IF NOT EXISTS files_parent ON files(volume, parent)");
}

Status migrateExecutableInspectFileHash(Conn& c) {
  bool has = ZAR_TRY(tableHasColumn(c, "executable_inspect", "file_hash"));
  if (has) return {};
  return c.Exec("ALTER TABLE executable_inspect ADD COLUMN file_hash TEXT NOT NULL DEFAULT ''");
}

Status migrateActivityIndexes(Conn& c) {
  return c.Exec(
      "CREATE INDEX IF NOT EXISTS files_first_seen ON files(first_seen);"
      "CREATE INDEX IF NOT EXISTS files_modified ON files(modified);"
      "CREATE INDEX IF NOT EXISTS files_size ON files(size);"
      "CREATE INDEX IF NOT EXISTS files_hash ON files(hash);");
}

// Search pages in name order walk this index and keep the hits, instead of reading
// every hit's row to sort them; it holds the whole sort key so the walk reads no row.
Status migrateNameOrderIndex(Conn& c) {
  return c.Exec("CREATE INDEX IF NOT EXISTS files_name_order ON files(LOWER(name), path, volume)");
}

// Where the steps run: each on the pool's writer, leased for that step, or all on the
// connection of a new file's one transaction.
struct stepsOn {
  Pool& pool;
  Conn* made = nullptr;
};

template <class F>
Status step(const stepsOn& on, std::string_view msg, F&& f) {
  std::optional<Pool::Lease> w;
  if (!on.made) w.emplace(ZAR_TRY(on.pool.Write()));
  auto st = f(on.made ? *on.made : **w);
  if (!st) return Fail(Errorf("%s: %w", msg, st.error()));
  return {};
}

}  // namespace

Status migrateStore(Pool& pool_in, Conn* made) {
  const stepsOn pool{pool_in, made};
  // A new file has the current tables, and its trigram tables (made by its schema)
  // would be filled from empty ones.
  if (!made) {
    {
      auto w = ZAR_TRY(pool_in.Write());
      bool has = ZAR_TRY(tableHasColumn(*w, "files", "volume"));
      if (!has) {
        if (auto st = migrateFilesVolume(*w); !st) return Fail(Errorf("migrate files: %w", st.error()));
      }
      has = ZAR_TRY(tableHasColumn(*w, "scan_meta", "volume"));
      if (!has) {
        if (auto st = migrateScanMetaVolume(*w); !st) return Fail(Errorf("migrate scan_meta: %w", st.error()));
      }
    }
    if (auto st = migratePathFTS(pool_in); !st) return Fail(Errorf("migrate path fts: %w", st.error()));
  }
  ZAR_CHECK(step(pool, "migrate files parent", migrateFilesParent));
  ZAR_CHECK(step(pool, "migrate executable_inspect file_hash", migrateExecutableInspectFileHash));
  ZAR_CHECK(step(pool, "migrate activity indexes", migrateActivityIndexes));
  ZAR_CHECK(step(pool, "migrate name order index", migrateNameOrderIndex));
  ZAR_CHECK(step(pool, "migrate mail search text", [](Conn& c) {
    return recordedMigration(c, kMailID,
                             "DELETE FROM files_fts WHERE rowid IN (SELECT rowid FROM files WHERE lower(extension) IN "
                             "('.eml', '.mbox'))");
  }));
  ZAR_CHECK(step(pool, "migrate office search text", [](Conn& c) {
    return recordedMigration(c, kOfficeID,
                             "DELETE FROM files_fts WHERE rowid IN (SELECT rowid FROM files WHERE lower(extension) IN "
                             "('.docx', '.odt', '.rtf', '.xlsx', '.ods', '.pptx', '.odp'))");
  }));
  // Bodies indexed before their marks were kept get them once, so that their snippets
  // read only the text around the matches too (a read of every body, once).
  ZAR_CHECK(step(pool, "migrate body marks", [](Conn& c) { return recordedStep(c, kBodyMarksID, backfillBodyMarks); }));
  ZAR_CHECK(step(pool, "migrate font record fields", [](Conn& c) {
    return recordedMigration(c, kFontID,
                             "UPDATE files SET font_family = '', font_style = '' WHERE lower(extension) IN "
                             "('.ttf','.otf','.ttc')");
  }));
  // Last, so that the corrections above that rewrite `parent` are counted as they end.
  // A file missing one of the objects is filled again, whatever was recorded.
  ZAR_CHECK(step(pool, "migrate folder statistics", [](Conn& c) -> Status {
    bool present = ZAR_TRY(folderStatsPresent(c));
    return recordedStep(c, kFolderStatsID, fillFolderStats, !present);
  }));
  return {};
}

Result<bool> schemaOutdated(Conn& c, bool folder_stats) {
  // The feed's last trigger is the last object Open creates; the name order index is
  // the newest object of the migration steps.
  int64_t present = ZAR_TRY(countOf(c,
                                    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                                    "'index_migrations') OR (type = 'trigger' AND name = 'files_catalog_update') "
                                    "OR (type = 'index' AND name = 'files_name_order')"));
  if (present < 3) return true;
  if (!folder_stats) return true;
  int64_t recorded = ZAR_TRY(countOf(c, "SELECT COUNT(*) FROM index_migrations WHERE id IN (?, ?, ?, ?, ?)",
                                     kFilesParentID, kMailID, kOfficeID, kFontID, kFolderStatsID));
  return recorded < 5;
}

}  // namespace zar::files
