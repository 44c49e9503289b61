// Index writes: the record upsert that keeps a row's id, first-seen time and projected
// font fields stable across rescans, the batch upsert, the deletes that remove a row
// with everything keyed by its row id, and the scan summary.
#include "files/paths.h"
#include "files/store.h"
#include "files/store_internal.h"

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

// Writes record rows inside one transaction with two statements reused for every record.
class RowWriter {
 public:
  static Result<RowWriter> New(Conn& tx) {
    RowWriter w(tx);
    w.find_ = ZAR_TRY(tx.Prepare("SELECT rowid, first_seen, size, modified FROM files WHERE volume = ? AND path = ?"));
    w.ins_ = ZAR_TRY(tx.Prepare(upsertSQL()));
    return w;
  }

  // Writes the record's row and returns its row id.
  Result<int64_t> Write(const Record& in) {
    std::string_view volume = volumeOrHome(in.Volume);
    ZAR_CHECK(find_.BindAll(volume, in.Path));
    bool exists = ZAR_TRY(find_.Step());
    std::optional<int64_t> rowid;
    std::optional<base::Time> stored_first;
    Record rec = in;
    if (exists) {
      rowid = find_.Int64(0);
      if (!find_.IsNull(1)) {
        if (auto t = base::ParseRfc3339(find_.TextView(1))) stored_first = *t;
      }
      bool changed = find_.Int64(2) != rec.Size || find_.TextView(3) != stamp(rec.Modified);
      find_.Reset();
      if (changed) {
        ZAR_CHECK(tx_->Run("DELETE FROM plugin_record_projection WHERE volume = ? AND path = ?", volume, rec.Path));
        rec.FontFamily.clear();
        rec.FontStyle.clear();
      }
    } else {
      find_.Reset();
    }
    if (stored_first) {
      rec.FirstSeen = *stored_first;
    } else if (rec.FirstSeen.IsZero()) {
      rec.FirstSeen = base::Time::Now();
    }
    ZAR_CHECK(ins_.Bind(1, rowid));
    ZAR_CHECK(ins_.Bind(2, IndexParent(rec.Path)));
    ZAR_CHECK(bindRecordArgs(ins_, rec, 3));
    ZAR_CHECK(ins_.Exec());
    return rowid ? *rowid : tx_->LastInsertRowid();
  }

 private:
  explicit RowWriter(Conn& tx) : tx_(&tx) {}
  Conn* tx_;
  Stmt find_;
  Stmt ins_;
};

Status upsertAll(Conn& tx, const Record* recs, size_t n) {
  auto w = ZAR_TRY(RowWriter::New(tx));
  for (size_t i = 0; i < n; ++i) {
    const Record& rec = recs[i];
    int64_t rowid = ZAR_TRY(w.Write(rec));
    ZAR_CHECK(syncFTS(tx, rowid, rec));
    ZAR_CHECK(syncPathFTS(tx, rowid, rec));
    ZAR_CHECK(syncCanvasRefs(tx, rowid, rec));
    ZAR_CHECK(syncArticleRefs(tx, rowid, rec));
    ZAR_CHECK(syncStructuredRefs(tx, rowid, rec));
    ZAR_CHECK(syncLinkRefs(tx, rowid, rec));
  }
  return {};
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

Status Store::Upsert(const Record& rec) {
  return write([&](Conn& tx) { return upsertAll(tx, &rec, 1); });
}

Status Store::UpsertBatch(const std::vector<Record>& recs) {
  if (recs.empty()) return {};
  return write([&](Conn& tx) { return upsertAll(tx, recs.data(), recs.size()); });
}

Status Store::DeletePathsVolume(std::string_view volume, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return write([&](Conn& tx) -> Status {
    for (const auto& p : paths) {
      ZAR_CHECK(deletePathSides(tx, volume, p));
      ZAR_CHECK(tx.Run("DELETE FROM files WHERE volume = ? AND path = ?", volumeOrHome(volume), p));
    }
    return {};
  });
}

Status Store::DeleteVolume(std::string_view volume, std::string_view path) {
  return DeletePathsVolume(volume, {std::string(path)});
}

Status Store::DeletePrefixVolume(std::string_view volume, std::string_view prefix) {
  if (prefix.empty()) return Fail("empty prefix");
  return write([&](Conn& tx) -> Status {
    ZAR_CHECK(deleteFTSPrefix(tx, volume, prefix));
    ZAR_CHECK(deletePathFTSPrefix(tx, volume, prefix));
    ZAR_CHECK(deleteLinkTargetFTSPrefix(tx, volume, prefix));
    ZAR_CHECK(deleteCanvasRefsPrefix(tx, volume, prefix));
    ZAR_CHECK(deleteArticleRefsPrefix(tx, volume, prefix));
    ZAR_CHECK(deleteStructuredRefsPrefix(tx, volume, prefix));
    ZAR_CHECK(deleteLinkRefsPrefix(tx, volume, prefix));
    return tx.Run("DELETE FROM files WHERE volume = ? AND (path = ? OR path LIKE ? ESCAPE '\\')", volumeOrHome(volume),
                  prefix, belowPattern(prefix));
  });
}

Result<bool> Store::HasPrefixVolume(std::string_view volume, std::string_view prefix) const {
  if (prefix.empty()) return false;
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(c->Prepare("SELECT 1 FROM files WHERE volume = ? AND (path = ? OR path LIKE ? ESCAPE '\\') LIMIT 1"));
  ZAR_CHECK(st.BindAll(volumeOrHome(volume), prefix, belowPattern(prefix)));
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
