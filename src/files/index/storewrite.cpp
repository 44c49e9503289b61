// Index writes: the record upsert that keeps a row's id, first-seen time and projected
// font fields stable across rescans, the batch upsert, the deletes that remove a row
// with everything keyed by its row id, the scan summary and the rows a rescan compares.
#include <sqlite3.h>

#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/index/folderstats.h"
#include "files/index/paths.h"
#include "files/index/readmemo.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

std::string buildUpsertSQL() {
  std::string cols(kRecordColumns);
  std::string sql = "INSERT INTO files (rowid, parent, " + cols + ") VALUES (";
  for (int i = 0; i < kRecordColumnCount + 2; ++i) sql += i ? ", ?" : "?";
  sql += ") ON CONFLICT(volume,path) DO UPDATE SET parent=excluded.parent";
  std::string_view rest = kRecordColumns;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view col = rest.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    std::string c(col);
    if (c == "font_family" || c == "font_style") {
      sql += ", " + c + "=CASE WHEN size=excluded.size AND modified=excluded.modified THEN " + c + " ELSE '' END";
    } else {
      sql += ", " + c + "=excluded." + c;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sql;
}

const std::string& upsertSQL() {
  static const std::string sql = buildUpsertSQL();
  return sql;
}

// Rows of new files per INSERT statement. Every statement that writes `files` keeps a
// statement journal (its triggers and the index on an expression make SQLite ready to
// undo it halfway), which copies each page the statement changes the first time it
// changes it: once per statement, not once per row. Written one row per statement, a
// new file copied a dozen 16 KiB pages (its table and index leaves, the feed, the
// folder statistics); many rows per statement share those copies.
constexpr size_t kInsertRows = 512;

// From this many waiting rows on, they go in with the triggers of `files` off and the
// writer does what the insert triggers would (see QuietTriggers): the triggers make
// each statement keep a statement journal (their folder-statistics upsert may abort
// it halfway), which copies every page the statement changes, and run their feed and
// statistics statements once per row. Below it, turning triggers off and on again
// (which makes SQLite prepare the connection's statements afresh) costs more.
constexpr size_t kQuietRows = 64;

// From this many records on, a batch reads the stored rows of their paths in a few
// statements before it writes, instead of one lookup per record (RowWriter::Preload).
constexpr size_t kPreloadRows = 16;

// The triggers on `files` that the quiet insert stands in for. Only these may exist
// for it to be used: an index with any other trigger on `files` keeps the triggers on.
constexpr std::string_view kFilesTriggers =
    "files_catalog_delete,files_catalog_insert,files_catalog_update,folder_stats_file_delete,"
    "folder_stats_file_insert,folder_stats_file_update";

// The insert of one new row with triggers off. OR FAIL: a row that broke a constraint
// fails the whole write, whose transaction is then rolled back, so undoing the
// statement alone would buy nothing.
const std::string& quietInsertSQL() {
  static const std::string sql = [] {
    std::string s = "INSERT OR FAIL INTO files (rowid, parent, " + std::string(kRecordColumns) + ") VALUES (?";
    for (int i = 1; i < kRecordColumnCount + 2; ++i) s += ", ?";
    return s + ")";
  }();
  return sql;
}

std::string multiRowInsertSQL(size_t n) {
  std::string row = "(?";
  for (int i = 1; i < kRecordColumnCount + 2; ++i) row += ", ?";
  row += ")";
  std::string sql = "INSERT INTO files (rowid, parent, " + std::string(kRecordColumns) + ") VALUES ";
  for (size_t i = 0; i < n; ++i) {
    if (i) sql += ", ";
    sql += row;
  }
  return sql;
}

// Writes record rows inside one transaction. A stored row is updated at once; the rows
// of new files wait and go in together, in the order they came, each under
// the row id SQLite would have chosen for it alone (one above the largest), so that the
// rows, their feed entries and every statistic are those of row-by-row inserts. A
// write that meets a waiting row, or any update, first writes what waits, so that
// every trigger runs in record order.
class RowWriter {
 public:
  static Result<RowWriter> New(Conn& tx) {
    RowWriter w(tx);
    w.find_ = ZAR_TRY(tx.Prepare("SELECT rowid, first_seen, size, modified FROM files WHERE volume = ? AND path = ?"));
    w.ins_ = ZAR_TRY(tx.Prepare(upsertSQL()));
    return w;
  }

  // Reads the stored rows of the records' paths in a few statements, for their first
  // writes: until a path is written its row is the one read here, and a path the batch
  // meets again is looked up afresh, its first write having changed it.
  Status Preload(const Record* const* recs, size_t n) {
    std::map<std::string_view, std::vector<std::string_view>> by_volume;
    for (size_t i = 0; i < n; ++i) {
      std::string_view volume = volumeOrHome(recs[i]->Volume);
      if (unread_.insert(rowKey(volume, recs[i]->Path)).second) by_volume[volume].push_back(recs[i]->Path);
    }
    for (const auto& [volume, paths] : by_volume) {
      for (size_t i = 0; i < paths.size(); i += kInsertRows) {
        const size_t m = std::min(kInsertRows, paths.size() - i);
        std::string sql = "SELECT path, rowid, first_seen, size, modified FROM files WHERE volume = ? AND path IN (?";
        for (size_t k = 1; k < m; ++k) sql += ", ?";
        auto st = ZAR_TRY(tx_->Prepare(sql + ")"));
        ZAR_CHECK(st.Bind(1, volume));
        for (size_t k = 0; k < m; ++k) ZAR_CHECK(st.Bind(static_cast<int>(k + 2), paths[i + k]));
        while (ZAR_TRY(st.Step())) {
          Stored row{st.Int64(1), std::nullopt, st.Int64(3), st.Text(4)};
          if (!st.IsNull(2)) {
            if (auto t = st.Time(2)) row.first = *t;
          }
          stored_.emplace(rowKey(volume, st.TextView(0)), std::move(row));
        }
      }
    }
    return {};
  }

  // Writes the record's row, or queues it, and returns its row id.
  Result<int64_t> Write(const Record& in) {
    std::string_view volume = volumeOrHome(in.Volume);
    std::string key = rowKey(volume, in.Path);
    if (!pending_.empty() && pending_keys_.contains(key)) ZAR_CHECK(Flush());
    bool exists = false;
    std::optional<int64_t> rowid;
    std::optional<base::Time> stored_first;
    bool changed = false;
    if (unread_.erase(key) > 0) {
      if (auto it = stored_.find(key); it != stored_.end()) {
        exists = true;
        rowid = it->second.rowid;
        stored_first = it->second.first;
        changed = it->second.size != in.Size || it->second.modified != stamp(in.Modified);
      }
    } else {
      ZAR_CHECK(find_.BindAll(volume, in.Path));
      exists = ZAR_TRY(find_.Step());
      if (exists) {
        rowid = find_.Int64(0);
        if (!find_.IsNull(1)) {
          if (auto t = find_.Time(1)) stored_first = *t;
        }
        changed = find_.Int64(2) != in.Size || find_.TextView(3) != stamp(in.Modified);
      }
      find_.Reset();
    }
    if (!exists) {
      if (auto id = ZAR_TRY(nextRowid())) {
        pending_.push_back(Pending{&in, *id});
        pending_keys_.insert(std::move(key));
        if (pending_.size() == kInsertRows) ZAR_CHECK(Flush());
        return *id;
      }
    }
    ZAR_CHECK(Flush());
    if (changed) {
      ZAR_CHECK(tx_->Run("DELETE FROM plugin_record_projection WHERE volume = ? AND path = ?", volume, in.Path));
    }
    // The record is copied only when a stored value replaces one of its fields; bodies
    // can be large.
    std::optional<Record> copy;
    auto edit = [&]() -> Record& {
      if (!copy) copy = in;
      return *copy;
    };
    if (changed && (!in.FontFamily.empty() || !in.FontStyle.empty())) {
      edit().FontFamily.clear();
      edit().FontStyle.clear();
    }
    const Record& rec = copy ? *copy : in;
    ZAR_CHECK(ins_.Bind(1, rowid));
    ZAR_CHECK(ins_.Bind(2, IndexParent(rec.Path)));
    ZAR_CHECK(bindRecordArgs(ins_, rec, 3));
    // The stored first-seen time wins; it is bound over the record's own, which spares
    // copying the record for it.
    if (stored_first) {
      if (rec.FirstSeen != *stored_first) ZAR_CHECK(ins_.Bind(kFirstSeenParam, stamp(*stored_first)));
    } else if (rec.FirstSeen.IsZero()) {
      ZAR_CHECK(ins_.Bind(kFirstSeenParam, stamp(base::Time::Now())));
    }
    ZAR_CHECK(ins_.Exec());
    if (rowid) return *rowid;
    // A row id left to SQLite (the largest one is taken).
    next_.reset();
    return tx_->LastInsertRowid();
  }

  // Writes the waiting rows.
  Status Flush() {
    if (pending_.size() >= kQuietRows && ZAR_TRY(quietAllowed())) {
      std::vector<NewFileRow> rows;
      rows.reserve(pending_.size());
      std::vector<int64_t> rowids;
      rowids.reserve(pending_.size());
      for (const Pending& p : pending_) {
        rows.push_back(NewFileRow{p.rowid, volumeOrHome(p.rec->Volume), IndexParent(p.rec->Path), p.rec->Size});
        rowids.push_back(p.rowid);
      }
      {
        auto quiet = ZAR_TRY(QuietTriggers::Begin(*tx_));
        ZAR_CHECK(insertQuiet(rows));
        ZAR_CHECK(quiet.End());
      }
      ZAR_CHECK(addFolderStatsOfNewRows(*tx_, rows));
      ZAR_CHECK(feedNewRows(*tx_, rowidsJSON(rowids), static_cast<int64_t>(rowids.size())));
    } else {
      ZAR_CHECK(insertPending());
    }
    pending_.clear();
    pending_keys_.clear();
    return {};
  }

 private:
  // Triggers off on the writer connection while it lives; End (or the destructor, on
  // a failure) turns them on again.
  class QuietTriggers {
   public:
    static Result<QuietTriggers> Begin(Conn& c) {
      ZAR_CHECK(set(c, false));
      return QuietTriggers(&c);
    }
    QuietTriggers(QuietTriggers&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    QuietTriggers(const QuietTriggers&) = delete;
    QuietTriggers& operator=(const QuietTriggers&) = delete;
    QuietTriggers& operator=(QuietTriggers&&) = delete;
    ~QuietTriggers() {
      if (conn_) (void)set(*conn_, true);
    }
    Status End() { return set(*std::exchange(conn_, nullptr), true); }

   private:
    explicit QuietTriggers(Conn* c) : conn_(c) {}
    static Status set(Conn& c, bool on) {
      int now = -1;
      if (sqlite3_db_config(c.Handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now) != SQLITE_OK ||
          now != (on ? 1 : 0)) {
        return Fail(on ? "turning triggers on again failed" : "turning triggers off failed");
      }
      return {};
    }
    Conn* conn_;
  };

  // Whether the triggers on `files` are exactly those the quiet insert stands in for;
  // asked once per writer.
  Result<bool> quietAllowed() {
    if (!quiet_ok_) {
      auto st = ZAR_TRY(tx_->Prepare(
          "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM sqlite_master "
          "WHERE type = 'trigger' AND tbl_name = 'files' ORDER BY name)"));
      quiet_ok_ = ZAR_TRY(st.Step()) && st.TextView(0) == kFilesTriggers;
    }
    return *quiet_ok_;
  }

  // One row per statement: without triggers a single-row insert keeps no statement
  // journal, and its short text is quick to prepare again after the triggers were
  // switched (which a statement of hundreds of rows is not).
  // rows: the pending rows' folders, in the same order.
  Status insertQuiet(const std::vector<NewFileRow>& rows) {
    auto st = ZAR_TRY(tx_->Prepare(quietInsertSQL()));
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Pending& p = pending_[i];
      ZAR_CHECK(st.Bind(1, p.rowid));
      ZAR_CHECK(st.Bind(2, rows[i].parent));
      ZAR_CHECK(bindRecordArgs(st, *p.rec, 3));
      if (p.rec->FirstSeen.IsZero()) ZAR_CHECK(st.Bind(kFirstSeenParam, stamp(base::Time::Now())));
      ZAR_CHECK(st.Exec());
    }
    return {};
  }

  Status insertPending() {
    size_t i = 0;
    while (i < pending_.size()) {
      size_t n = kInsertRows;
      while (n > pending_.size() - i) n /= 2;
      auto st = ZAR_TRY(tx_->Prepare(multiRowInsertSQL(n)));
      for (size_t k = 0; k < n; ++k) {
        const Pending& p = pending_[i + k];
        const int first = static_cast<int>(k) * (kRecordColumnCount + 2);
        ZAR_CHECK(st.Bind(first + 1, p.rowid));
        ZAR_CHECK(st.Bind(first + 2, IndexParent(p.rec->Path)));
        ZAR_CHECK(bindRecordArgs(st, *p.rec, first + 3));
        if (p.rec->FirstSeen.IsZero()) ZAR_CHECK(st.Bind(first + kFirstSeenParam, stamp(base::Time::Now())));
      }
      ZAR_CHECK(st.Exec());
      i += n;
    }
    return {};
  }

  // The first-seen column's parameter: the last record column, after rowid and parent.
  static constexpr int kFirstSeenParam = kRecordColumnCount + 2;
  struct Pending {
    const Record* rec;
    int64_t rowid;
  };
  explicit RowWriter(Conn& tx) : tx_(&tx) {}

  static std::string rowKey(std::string_view volume, std::string_view path) {
    std::string key(volume);
    key.push_back('\0');
    key.append(path);
    return key;
  }

  // The id SQLite gives a new row: one above the largest, 1 in an empty table. Past
  // the largest possible id SQLite picks ids at random; such rows are left to it.
  Result<std::optional<int64_t>> nextRowid() {
    if (!next_) {
      auto st = ZAR_TRY(tx_->Prepare("SELECT max(rowid) FROM files"));
      const bool row = ZAR_TRY(st.Step());
      next_ = row && !st.IsNull(0) ? st.Int64(0) : 0;
    }
    if (*next_ == std::numeric_limits<int64_t>::max()) return std::optional<int64_t>{};
    return std::optional<int64_t>(++*next_);
  }

  // A row as Preload read it.
  struct Stored {
    int64_t rowid;
    std::optional<base::Time> first;
    int64_t size;
    std::string modified;
  };

  Conn* tx_;
  Stmt find_;
  Stmt ins_;
  std::unordered_set<std::string> unread_;  // preloaded keys not written yet
  std::unordered_map<std::string, Stored> stored_;
  std::vector<Pending> pending_;
  std::unordered_set<std::string> pending_keys_;
  std::optional<int64_t> next_;  // the largest row id written or queued
  std::optional<bool> quiet_ok_;
};

// The reference and link-target rows of every record of the batch go in one DELETE per
// table; then only the last record of each row id, and only when it has rows to store,
// runs its sync (whose own delete is then a no-op). The end state is the one row-by-row
// syncs would leave.
Status clearSideRows(Conn& tx, const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {"canvas_refs", "canvas_rowid"},         {"article_refs", "article_rowid"},
      {"structured_refs", "source_rowid"},     {"structured_refs_done", "source_rowid"},
      {"link_refs", "link_rowid"},             {"link_refs_target_fts", "rowid"},
  };
  std::string ids = rowidsJSON(rowids);
  for (const auto& [table, col] : kTables) {
    ZAR_CHECK(tx.Run("DELETE FROM " + std::string(table) + " WHERE " + std::string(col) +
                         " IN (SELECT value FROM json_each(?))",
                     ids));
  }
  return {};
}

Status upsertAll(Conn& tx, const Record* const* recs, size_t n, const PreparedFTS* const* prepared = nullptr) {
  auto w = ZAR_TRY(RowWriter::New(tx));
  if (n >= kPreloadRows) ZAR_CHECK(w.Preload(recs, n));
  // The full-text rows go last, the whole batch at once (see syncFTSBatch); no
  // statement before them reads those tables.
  std::vector<std::pair<int64_t, const Record*>> rows;
  rows.reserve(n);
  std::vector<int64_t> rowids;
  rowids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t rowid = ZAR_TRY(w.Write(*recs[i]));
    rows.emplace_back(rowid, recs[i]);
    rowids.push_back(rowid);
  }
  ZAR_CHECK(w.Flush());
  ZAR_CHECK(clearSideRows(tx, rowids));
  // A row id written twice keeps the side rows of its last record only.
  std::unordered_map<int64_t, size_t> last;
  last.reserve(n);
  for (size_t i = 0; i < n; ++i) last[rowids[i]] = i;
  for (size_t i = 0; i < n; ++i) {
    const auto& [rowid, rec] = rows[i];
    if (last[rowid] != i) continue;
    if (!rec->CanvasRefs.empty()) ZAR_CHECK(syncCanvasRefs(tx, rowid, *rec));
    if (!rec->ArticleRefs.empty()) ZAR_CHECK(syncArticleRefs(tx, rowid, *rec));
    if (rec->StructuredRefsOK || !rec->StructuredRefs.empty()) ZAR_CHECK(syncStructuredRefs(tx, rowid, *rec));
    if (rec->LinkOK && rec->Link) ZAR_CHECK(syncLinkRefs(tx, rowid, *rec));
  }
  return syncFTSBatch(tx, rows, prepared);
}

Status upsertAll(Conn& tx, const Record* recs, size_t n, const PreparedFTS* prepared = nullptr) {
  std::vector<const Record*> ptrs;
  ptrs.reserve(n);
  for (size_t i = 0; i < n; ++i) ptrs.push_back(&recs[i]);
  std::vector<const PreparedFTS*> preps;
  if (prepared) {
    preps.reserve(n);
    for (size_t i = 0; i < n; ++i) preps.push_back(&prepared[i]);
  }
  return upsertAll(tx, ptrs.data(), ptrs.size(), prepared ? preps.data() : nullptr);
}

// Side rows first: their deletes find the row ids through the `files` row.
Status deletePathSides(Conn& tx, std::string_view volume, std::string_view path) {
  ZAR_CHECK(deleteFTSPath(tx, volume, path));
  ZAR_CHECK(deletePathFTSPath(tx, volume, path));
  ZAR_CHECK(deleteLinkTargetFTSPath(tx, volume, path));
  ZAR_CHECK(deleteCanvasRefsPath(tx, volume, path));
  ZAR_CHECK(deleteArticleRefsPath(tx, volume, path));
  ZAR_CHECK(deleteStructuredRefsPath(tx, volume, path));
  return deleteLinkRefsPath(tx, volume, path);
}

}  // namespace

std::string rowidsJSON(const std::vector<int64_t>& rowids) {
  std::string out = "[";
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(rowids[i]);
  }
  out.push_back(']');
  return out;
}

Status Store::Upsert(const Record& rec) {
  return write([&](Conn& tx) { return upsertAll(tx, &rec, 1); });
}

Status Store::UpsertBatch(const std::vector<Record>& recs) {
  if (recs.empty()) return {};
  return write([&](Conn& tx) { return upsertAll(tx, recs.data(), recs.size()); });
}

Status Store::UpsertBatch(const std::vector<Record>& recs, const std::vector<PreparedFTS>& prepared) {
  if (prepared.size() != recs.size()) return Fail("upsert batch: prepared rows do not match its records");
  if (recs.empty()) return {};
  return write([&](Conn& tx) { return upsertAll(tx, recs.data(), recs.size(), prepared.data()); });
}

namespace {

Status deletePathTx(Conn& tx, std::string_view volume, std::string_view path) {
  ZAR_CHECK(deletePathSides(tx, volume, path));
  return tx.Run("DELETE FROM files WHERE volume = ? AND path = ?", volumeOrHome(volume), path);
}

Status deleteTreeTx(Conn& tx, std::string_view volume, std::string_view prefix) {
  ZAR_CHECK(deleteFTSPrefix(tx, volume, prefix));
  ZAR_CHECK(deletePathFTSPrefix(tx, volume, prefix));
  ZAR_CHECK(deleteLinkTargetFTSPrefix(tx, volume, prefix));
  ZAR_CHECK(deleteCanvasRefsPrefix(tx, volume, prefix));
  ZAR_CHECK(deleteArticleRefsPrefix(tx, volume, prefix));
  ZAR_CHECK(deleteStructuredRefsPrefix(tx, volume, prefix));
  ZAR_CHECK(deleteLinkRefsPrefix(tx, volume, prefix));
  const TreeKeys k = treeKeys(volume, prefix);
  return tx.Run("DELETE FROM files WHERE " + std::string(kTreeRows), k.volume, k.self, k.end, k.self, k.below);
}

}  // namespace

Status Store::DeletePathsVolume(std::string_view volume, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return write([&](Conn& tx) -> Status {
    for (const auto& p : paths) ZAR_CHECK(deletePathTx(tx, volume, p));
    return {};
  });
}

Status Store::ApplyChanges(const std::vector<Change>& changes) {
  if (changes.empty()) return {};
  for (const Change& c : changes) {
    if (!c.Upsert && c.Path.empty()) return Fail("empty prefix");
  }
  return write([&](Conn& tx) -> Status {
    // Runs of upserts share one writer, as a batch upsert does.
    std::vector<const Record*> run;
    std::vector<const PreparedFTS*> prepared;  // one per record of the run, null where none was made
    bool any_prepared = false;
    auto flush = [&]() -> Status {
      if (run.empty()) return {};
      Status st = upsertAll(tx, run.data(), run.size(), any_prepared ? prepared.data() : nullptr);
      run.clear();
      prepared.clear();
      any_prepared = false;
      return st;
    };
    for (const Change& c : changes) {
      if (c.Upsert) {
        run.push_back(&*c.Upsert);
        prepared.push_back(c.Prepared ? &*c.Prepared : nullptr);
        any_prepared = any_prepared || c.Prepared.has_value();
        continue;
      }
      ZAR_CHECK(flush());
      ZAR_CHECK(c.Tree ? deleteTreeTx(tx, c.Volume, c.Path) : deletePathTx(tx, c.Volume, c.Path));
    }
    return flush();
  });
}

Status Store::DeleteVolume(std::string_view volume, std::string_view path) {
  return DeletePathsVolume(volume, {std::string(path)});
}

Status Store::DeletePrefixVolume(std::string_view volume, std::string_view prefix) {
  if (prefix.empty()) return Fail("empty prefix");
  return write([&](Conn& tx) { return deleteTreeTx(tx, volume, prefix); });
}

Result<bool> Store::HasBelowVolume(std::string_view volume, std::string_view prefix) const {
  if (prefix.empty()) return false;
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT 1 FROM files WHERE volume = ? AND path >= ? AND path < ? LIMIT 1"));
  const TreeKeys k = treeKeys(volume, prefix);
  ZAR_CHECK(st.BindAll(k.volume, k.below, k.end));
  return st.Step();
}

Result<bool> Store::HasPrefixVolume(std::string_view volume, std::string_view prefix) const {
  if (prefix.empty()) return false;
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT 1 FROM files WHERE " + std::string(kTreeRows) + " LIMIT 1"));
  const TreeKeys k = treeKeys(volume, prefix);
  ZAR_CHECK(st.BindAll(k.volume, k.self, k.end, k.self, k.below));
  return st.Step();
}

Status Store::WriteMeta(const Meta& m) {
  auto w = ZAR_TRY(writeLease());
  return w->Run("INSERT OR REPLACE INTO scan_meta (volume, scanned_at, root, files, directories) VALUES (?, ?, ?, ?, ?)",
                volumeOrHome(m.Volume), stamp(m.ScannedAt), m.Root, m.Files, m.Directories);
}

Result<bool> Store::HasScanMeta() const {
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT 1 FROM scan_meta LIMIT 1"));
  return st.Step();
}

Result<bool> Store::HasScanMetaAt(Conn& conn, int64_t version) const {
  static const std::string key = "scan meta";
  static const auto yes = std::make_shared<const bool>(true);
  static const auto no = std::make_shared<const bool>(false);
  if (auto kept = readMemo().Find(conn, version, key)) return *std::static_pointer_cast<const bool>(kept);
  auto st = ZAR_TRY(conn.Prepare("SELECT 1 FROM scan_meta LIMIT 1"));
  const bool has = ZAR_TRY(st.Step());
  readMemo().Keep(conn, version, key, has ? yes : no);
  return has;
}

namespace {

// Runs a query of comparison columns (path, size, modified, heavy) with mmap off:
// through the page cache each page is read and dropped, mapped it would stay in the
// process, so a large index would count whole against the scan's memory. The reader's
// mapping is restored afterwards.
template <class... A>
Status scanRowQuery(Conn& c, const std::string& sql, const std::function<void(std::string&&, const ScanRow&)>& add,
                    const A&... args) {
  auto mapped = ZAR_TRY(c.Prepare("PRAGMA mmap_size"));
  const int64_t map_bytes = ZAR_TRY(mapped.Step()) ? mapped.Int64(0) : 0;
  mapped = Stmt();
  if (map_bytes > 0) ZAR_CHECK(c.Exec("PRAGMA mmap_size=0"));
  struct Remap {
    Conn* conn;
    int64_t bytes;
    ~Remap() {
      if (bytes > 0) (void)conn->Exec("PRAGMA mmap_size=" + std::to_string(bytes));
    }
  } remap{&c, map_bytes};
  auto st = ZAR_TRY(c.Prepare(sql));
  ZAR_CHECK(st.BindAll(args...));
  while (ZAR_TRY(st.Step())) {
    ScanRow row;
    row.Size = st.Int64(1);
    auto mod = st.Time(2);
    if (!mod) return Fail(st.Damaged(Sprintf("index is damaged: a row's modified time %q does not parse", st.Text(2))));
    row.Modified = *mod;
    row.HeavyDone = st.Int64(3) != 0;
    add(st.Text(0), row);
  }
  return {};
}

}  // namespace

Result<std::vector<ScanPathRow>> Store::ScanRowsBetween(std::string_view volume, std::string_view after,
                                                        std::string_view before, size_t limit) const {
  auto c = ZAR_TRY(readConn());
  std::vector<ScanPathRow> out;
  out.reserve(limit);
  ZAR_CHECK(scanRowQuery(
      *c,
      "SELECT path, size, modified, heavy FROM files WHERE volume = ? AND path > ? AND path < ? ORDER BY path "
      "LIMIT ?",
      [&](std::string&& path, const ScanRow& row) { out.push_back(ScanPathRow{std::move(path), row}); },
      volumeOrHome(volume), after, before, static_cast<int64_t>(limit)));
  return out;
}

Result<std::unordered_map<std::string, ScanRow>> Store::ScanRowsOutside(std::string_view volume,
                                                                        std::string_view after,
                                                                        std::string_view before) const {
  auto c = ZAR_TRY(readConn());
  std::unordered_map<std::string, ScanRow> out;
  auto add = [&](std::string&& path, const ScanRow& row) { out.insert_or_assign(std::move(path), row); };
  // Two range reads, so each runs on the (volume, path) index.
  ZAR_CHECK(scanRowQuery(*c, "SELECT path, size, modified, heavy FROM files WHERE volume = ? AND path <= ?", add,
                         volumeOrHome(volume), after));
  ZAR_CHECK(scanRowQuery(*c, "SELECT path, size, modified, heavy FROM files WHERE volume = ? AND path >= ?", add,
                         volumeOrHome(volume), before));
  return out;
}

Result<std::optional<Meta>> Store::MetaVolume(std::string_view volume) const {
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT scanned_at, root, files, directories FROM scan_meta WHERE volume = ?"));
  ZAR_CHECK(st.Bind(1, volumeOrHome(volume)));
  if (!ZAR_TRY(st.Step())) return std::optional<Meta>{};
  std::string at = st.Text(0);
  auto t = base::ParseRfc3339(at);
  if (!t) return Fail(Errorf("scanned_at %q: %w", at, t.error()));
  return std::optional<Meta>(Meta{std::string(volumeOrHome(volume)), *t, st.Text(1), st.Int64(2), st.Int64(3)});
}

}  // namespace zar::files
