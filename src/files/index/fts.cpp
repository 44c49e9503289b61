// The three full-text tables beside `files`: what text goes into each, how rows leave
// them, the backfill of the trigram tables, and the match-expression builders.
#include <optional>
#include <unordered_map>

#include "base/fts5tokens.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/ftsprep.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"
#include "files/index/snippet.h"

namespace zar::files {

using base::sqlite::Pool;
using base::sqlite::Tx;

namespace {

constexpr size_t kMaxBody = 1048576;

// Cuts at most three trailing bytes so that a cut never splits a character; a text
// that is not valid even then keeps the full length.
std::string clipBody(std::string s) {
  if (s.size() <= kMaxBody) return s;
  s.resize(kMaxBody);
  for (size_t n = kMaxBody; n + 4 > kMaxBody && n > 0; --n) {
    if (base::ValidUtf8(std::string_view(s).substr(0, n))) {
      s.resize(n);
      return s;
    }
  }
  return s;
}

Status deleteFTSRowsPath(Conn& tx, std::string_view table, std::string_view volume, std::string_view path) {
  std::string sql =
      "DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid FROM files WHERE volume = ? AND path = ?)";
  return tx.Run(sql, volumeOrHome(volume), path);
}

Status deleteFTSRowsPrefix(Conn& tx, std::string_view table, std::string_view volume, std::string_view prefix) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid FROM files WHERE " +
                    std::string(kTreeRows) + ")";
  const TreeKeys k = treeKeys(volume, prefix);
  return tx.Run(sql, k.volume, k.self, k.end, k.self, k.below);
}

bool isLink(const Record& rec) { return rec.LinkOK && rec.Link.has_value(); }

}  // namespace

std::string ftsBody(const Record& rec) {
  std::string body;
  if (rec.IndexTextOK && !rec.IndexText.empty()) body = rec.IndexText;
  std::string_view sup = base::TrimUnicodeSpace(rec.FTSSupplement);
  if (!sup.empty()) {
    if (!body.empty()) body.push_back('\n');
    body.append(sup);
  }
  return clipBody(std::move(body));
}

std::string pathFTSText(const Record& rec) {
  std::string text = base::ToLowerString(rec.Name);
  text.push_back(' ');
  text += base::ToLowerString(rec.Path);
  if (volumeOrHome(rec.Volume) == "home" && (rec.Path.empty() || rec.Path[0] != '@')) {
    text.push_back(' ');
    text += base::ToLowerString(FormatZarPath("home", rec.Path));
  }
  return text;
}

const std::vector<std::string>& bodyTokenizerSpec() {
  static const std::vector<std::string> kSpec{"unicode61", "remove_diacritics", "2"};
  return kSpec;
}

namespace {

const std::vector<std::string>& pathTokenizerSpec() {
  static const std::vector<std::string> kSpec{"trigram"};
  return kSpec;
}

// The tokenizers of one preparing thread, from a database of its own in memory: the
// module is the one the index's tables use, so the tokens are theirs. Made on the
// thread's first record, closed when the thread ends.
struct ThreadTokenizers {
  std::optional<base::sqlite::Conn> conn;
  std::optional<base::sqlite::FtsTokenizer> body;
  std::optional<base::sqlite::FtsTokenizer> path;
  bool tried = false;

  ~ThreadTokenizers() {
    body.reset();
    path.reset();
    if (conn) (void)conn->Close();
  }
  void open() {
    tried = true;
    base::sqlite::OpenOptions o;
    o.wal = false;
    auto c = base::sqlite::Conn::Open(":memory:", o);
    if (!c) return;
    conn = std::move(*c);
    if (auto t = base::sqlite::FtsTokenizer::Open(*conn, bodyTokenizerSpec())) body = std::move(*t);
    if (auto t = base::sqlite::FtsTokenizer::Open(*conn, pathTokenizerSpec())) path = std::move(*t);
  }
};

base::sqlite::FtsTokens tokensOf(const std::optional<base::sqlite::FtsTokenizer>& tok, std::string_view text) {
  if (!tok) return {};
  auto t = base::sqlite::FtsTokens::Of(*tok, text);
  return t ? std::move(*t) : base::sqlite::FtsTokens{};
}

}  // namespace

namespace {

// The marks of each body are written with it; a body whose marks cannot be made (the
// tokenizer failed) gets none, and its snippet reads the whole body as before. The
// tokenizer, needed only for text beyond ASCII, is made on the first body.
class BodyMarker {
 public:
  explicit BodyMarker(Conn& tx) : tx_(tx) {}
  std::optional<std::string> Of(std::string_view body) {
    if (!tried_) {
      tried_ = true;
      if (auto t = base::sqlite::FtsTokenizer::Open(tx_, bodyTokenizerSpec())) tok_ = std::move(*t);
    }
    return BodyMarks(tok_ ? &*tok_ : nullptr, body);
  }

 private:
  Conn& tx_;
  std::optional<base::sqlite::FtsTokenizer> tok_;
  bool tried_ = false;
};

Status deleteMarks(Conn& tx, const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return {};
  return tx.Run("DELETE FROM files_body_marks WHERE id IN (SELECT value FROM json_each(?))", rowidsJSON(rowids));
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Status syncFTS(Conn& tx, int64_t rowid, const Record& rec) {
  std::string body;
  if (!rec.Symlink && !rec.LinkOK) body = ftsBody(rec);
  if (body.empty()) {
    ZAR_CHECK(tx.Run("DELETE FROM files_body_marks WHERE id = ?", rowid));
    return tx.Run("DELETE FROM files_fts WHERE rowid = ?", rowid);
  }
  if (auto marks = BodyMarker(tx).Of(body)) {
    ZAR_CHECK(tx.Run("INSERT OR REPLACE INTO files_body_marks(id, marks) VALUES(?, ?)", rowid, bytesOf(*marks)));
  } else {
    ZAR_CHECK(tx.Run("DELETE FROM files_body_marks WHERE id = ?", rowid));
  }
  return tx.Run("INSERT OR REPLACE INTO files_fts(rowid, body) VALUES(?, ?)", rowid, body);
}

Status syncPathFTS(Conn& tx, int64_t rowid, const Record& rec) {
  return tx.Run("INSERT OR REPLACE INTO files_path_fts(rowid, text) VALUES(?, ?)", rowid, pathFTSText(rec));
}

namespace {

// Each table's rows of a batch go through one prepared single-row statement. FTS5
// keeps the terms of a transaction's rows in memory and writes them out as one
// segment when a statement savepoint closes or the transaction commits; a plain
// insert of one row opens no savepoint, so the whole batch still makes one segment,
// and the short statement text is quick to prepare again whenever SQLite asks (a
// statement of hundreds of rows took milliseconds each time).
// The text is the record's own index text where that is the body as it is; owned
// holds a body that had to be made.
struct FTSRow {
  int64_t rowid = 0;
  std::string owned;
  std::string_view borrowed;  // into a record of the batch, when owned is not used
  bool own = false;
  const base::sqlite::FtsTokens* tokens = nullptr;  // made ahead, when they were
  std::string_view text() const { return own ? std::string_view(owned) : borrowed; }
};

FTSRow ownedRow(int64_t rowid, std::string text) {
  FTSRow row;
  row.rowid = rowid;
  row.owned = std::move(text);
  row.own = true;
  return row;
}

// The body of rec without a copy when its index text is the whole body already.
FTSRow bodyRow(int64_t rowid, const Record& rec) {
  if (base::TrimUnicodeSpace(rec.FTSSupplement).empty() && rec.IndexText.size() <= kMaxBody) {
    FTSRow row;
    row.rowid = rowid;
    if (rec.IndexTextOK) row.borrowed = rec.IndexText;
    return row;
  }
  return ownedRow(rowid, ftsBody(rec));
}

Status insertFTSRows(Conn& tx, std::string_view table, std::string_view col, const std::vector<FTSRow>& rows) {
  if (rows.empty()) return {};
  auto st = ZAR_TRY(tx.Prepare("INSERT OR REPLACE INTO " + std::string(table) + "(rowid, " + std::string(col) +
                               ") VALUES (?, ?)"));
  // The texts outlive the statement, which is released on return.
  for (const FTSRow& row : rows) {
    ZAR_CHECK(st.Bind(1, row.rowid));
    ZAR_CHECK(st.BindStatic(2, row.text()));
    if (row.tokens) {
      base::sqlite::PreparedTokens ready(row.text(), *row.tokens);
      ZAR_CHECK(st.Exec());
    } else {
      ZAR_CHECK(st.Exec());
    }
  }
  return {};
}

// The marks of a batch's bodies, one prepared statement as their bodies have.
Status insertMarks(Conn& tx, const std::vector<std::pair<int64_t, std::string>>& rows) {
  if (rows.empty()) return {};
  auto st = ZAR_TRY(tx.Prepare("INSERT OR REPLACE INTO files_body_marks(id, marks) VALUES (?, ?)"));
  for (const auto& [id, marks] : rows) {
    ZAR_CHECK(st.BindAll(id, bytesOf(marks)));
    ZAR_CHECK(st.Exec());
  }
  return {};
}

// One statement for any number of rows: the ids travel as one JSON array parameter.
Status deleteFTSRowids(Conn& tx, std::string_view table, const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return {};
  return tx.Run("DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT value FROM json_each(?))",
                rowidsJSON(rowids));
}

}  // namespace

Status backfillBodyMarks(Conn& tx) {
  // Written a few hundred at a time, so that the marks held in memory stay few.
  constexpr size_t kMarksPerWrite = 512;
  BodyMarker marker(tx);
  std::vector<std::pair<int64_t, std::string>> marks;
  auto rows = ZAR_TRY(tx.Prepare("SELECT id, c0 FROM files_fts_content"));
  while (ZAR_TRY(rows.Step())) {
    std::string_view body = rows.TextView(1);
    if (body.empty()) continue;
    if (auto m = marker.Of(body)) marks.emplace_back(rows.Int64(0), std::move(*m));
    if (marks.size() == kMarksPerWrite) {
      ZAR_CHECK(insertMarks(tx, marks));
      marks.clear();
    }
  }
  return insertMarks(tx, marks);
}

PreparedFTS PrepareFTS(const Record& rec) {
  thread_local ThreadTokenizers toks;
  if (!toks.tried) toks.open();
  PreparedFTS out;
  if (!rec.Symlink && !rec.LinkOK) {
    FTSRow row = bodyRow(0, rec);
    if (row.own) {
      out.body = std::move(row.owned);
    } else {
      out.body_is_index_text = rec.IndexTextOK;
    }
    std::string_view body = out.Body(rec);
    if (!body.empty()) {
      out.marks = BodyMarks(toks.body ? &*toks.body : nullptr, body);
      out.body_tokens = tokensOf(toks.body, body);
    }
  }
  out.path_text = pathFTSText(rec);
  out.path_tokens = tokensOf(toks.path, out.path_text);
  return out;
}

Status syncFTSBatch(Conn& tx, const std::vector<std::pair<int64_t, const Record*>>& rows,
                    const PreparedFTS* const* prepared) {
  // A row id written twice in one batch keeps its last record, as row-by-row writes would.
  std::unordered_map<int64_t, size_t> last;
  last.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) last[rows[i].first] = i;
  std::vector<FTSRow> bodies;
  std::vector<FTSRow> paths;
  std::vector<int64_t> no_body;
  bodies.reserve(rows.size());
  paths.reserve(rows.size());
  std::vector<std::pair<int64_t, std::string>> marks;
  std::vector<int64_t> unmarked;
  marks.reserve(rows.size());
  BodyMarker marker(tx);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [rowid, rec] = rows[i];
    if (last[rowid] != i) continue;
    const PreparedFTS* prep = prepared ? prepared[i] : nullptr;
    FTSRow body;
    if (prep) {
      body.rowid = rowid;
      body.borrowed = prep->Body(*rec);
      body.tokens = &prep->body_tokens;
    } else if (!rec->Symlink && !rec->LinkOK) {
      body = bodyRow(rowid, *rec);
    }
    if (body.text().empty()) {
      no_body.push_back(rowid);
      unmarked.push_back(rowid);
    } else {
      std::optional<std::string> m = prep ? prep->marks : marker.Of(body.text());
      if (m) {
        marks.emplace_back(rowid, std::move(*m));
      } else {
        unmarked.push_back(rowid);
      }
      bodies.push_back(std::move(body));
    }
    if (prep) {
      FTSRow path;
      path.rowid = rowid;
      path.borrowed = prep->path_text;
      path.tokens = &prep->path_tokens;
      paths.push_back(std::move(path));
    } else {
      paths.push_back(ownedRow(rowid, pathFTSText(*rec)));
    }
  }
  ZAR_CHECK(deleteMarks(tx, unmarked));
  ZAR_CHECK(insertMarks(tx, marks));
  ZAR_CHECK(deleteFTSRowids(tx, "files_fts", no_body));
  ZAR_CHECK(insertFTSRows(tx, "files_fts", "body", bodies));
  return insertFTSRows(tx, "files_path_fts", "text", paths);
}

Status syncLinkTargetFTS(Conn& tx, int64_t rowid, const Record& rec) {
  if (isLink(rec)) {
    return tx.Run("INSERT OR REPLACE INTO link_refs_target_fts(rowid, target) VALUES(?, ?)", rowid,
                  base::ToLowerString(rec.Link->Target));
  }
  return tx.Run("DELETE FROM link_refs_target_fts WHERE rowid = ?", rowid);
}

Status deleteFTSPath(Conn& tx, std::string_view v, std::string_view p) {
  ZAR_CHECK(tx.Run("DELETE FROM files_body_marks WHERE id IN (SELECT rowid FROM files WHERE volume = ? AND path = ?)",
                   volumeOrHome(v), p));
  return deleteFTSRowsPath(tx, "files_fts", v, p);
}
Status deletePathFTSPath(Conn& tx, std::string_view v, std::string_view p) {
  return deleteFTSRowsPath(tx, "files_path_fts", v, p);
}
Status deleteLinkTargetFTSPath(Conn& tx, std::string_view v, std::string_view p) {
  return deleteFTSRowsPath(tx, "link_refs_target_fts", v, p);
}
Status deleteFTSPrefix(Conn& tx, std::string_view v, std::string_view p) {
  const TreeKeys k = treeKeys(v, p);
  ZAR_CHECK(tx.Run("DELETE FROM files_body_marks WHERE id IN (SELECT rowid FROM files WHERE " + std::string(kTreeRows) +
                       ")",
                   k.volume, k.self, k.end, k.self, k.below));
  return deleteFTSRowsPrefix(tx, "files_fts", v, p);
}
Status deletePathFTSPrefix(Conn& tx, std::string_view v, std::string_view p) {
  return deleteFTSRowsPrefix(tx, "files_path_fts", v, p);
}
Status deleteLinkTargetFTSPrefix(Conn& tx, std::string_view v, std::string_view p) {
  return deleteFTSRowsPrefix(tx, "link_refs_target_fts", v, p);
}

std::string ftsMatchQuery(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += word;  // letters and numbers only, so no quote can occur inside
    out.push_back('"');
    word.clear();
  };
  while (!text.empty()) {
    auto r = base::DecodeRune(text);
    bool invalid = r.cp == base::kRuneError && r.width == 1;
    if (!invalid && (base::IsLetter(r.cp) || base::IsNumber(r.cp))) {
      word.append(text.substr(0, r.width));
    } else {
      flush();
    }
    text.remove_prefix(r.width);
  }
  flush();
  return out;
}

std::string trigramMatchQuery(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return "";
  std::string lower = base::ToLowerString(t);
  std::string out = "\"";
  for (char c : lower) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status migratePathFTS(Pool& pool) {
  {
    auto w = ZAR_TRY(pool.Write());
    ZAR_CHECK(w->Exec(kTrigramSchema));
  }
  auto r = ZAR_TRY(pool.Read());
  // Whether a table is empty is asked of its first row: counting the rows of a
  // full-text table reads every row of its content on every open. With no rows to
  // copy, no transaction is begun: an empty one still takes the write lock and commits.
  auto empty = [&](std::string_view table) -> Result<bool> {
    return ZAR_TRY(countOf(*r, "SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(table) + " LIMIT 1)")) == 0;
  };
  if (ZAR_TRY(empty("files_path_fts")) && !ZAR_TRY(empty("files"))) {
    auto w = ZAR_TRY(pool.Write());
    auto tx = ZAR_TRY(Tx::Begin(*w));
    auto rows = ZAR_TRY(r->Prepare("SELECT rowid, volume, path, name FROM files"));
    while (ZAR_TRY(rows.Step())) {
      Record rec;
      rec.Volume = rows.Text(1);
      rec.Path = rows.Text(2);
      rec.Name = rows.Text(3);
      ZAR_CHECK(syncPathFTS(*w, rows.Int64(0), rec));
    }
    ZAR_CHECK(tx.Commit());
  }
  if (ZAR_TRY(empty("link_refs_target_fts")) && !ZAR_TRY(empty("link_refs"))) {
    auto w = ZAR_TRY(pool.Write());
    auto tx = ZAR_TRY(Tx::Begin(*w));
    auto rows = ZAR_TRY(r->Prepare("SELECT link_rowid, target FROM link_refs"));
    auto ins = ZAR_TRY(w->Prepare("INSERT OR REPLACE INTO link_refs_target_fts(rowid, target) VALUES(?, ?)"));
    while (ZAR_TRY(rows.Step())) {
      ZAR_CHECK(ins.BindAll(rows.Int64(0), base::ToLowerString(rows.TextView(1))));
      ZAR_CHECK(ins.Exec());
    }
    ZAR_CHECK(tx.Commit());
  }
  return {};
}

Status Store::RefreshFTS(const Record& rec) {
  return write([&](Conn& tx) -> Status {
    auto st = ZAR_TRY(tx.Prepare("SELECT rowid FROM files WHERE volume = ? AND path = ?"));
    ZAR_CHECK(st.BindAll(volumeOrHome(rec.Volume), rec.Path));
    if (!ZAR_TRY(st.Step())) return {};
    int64_t rowid = st.Int64(0);
    st = Stmt();
    return syncFTS(tx, rowid, rec);
  });
}

Result<std::optional<std::string>> Store::FTSBodyVolume(std::string_view volume, std::string_view path) const {
  auto c = ZAR_TRY(readConn());
  auto st = ZAR_TRY(
      c->Prepare("SELECT body FROM files_fts WHERE rowid = (SELECT rowid FROM files WHERE volume = ? AND path = ?)"));
  ZAR_CHECK(st.BindAll(volumeOrHome(volume), path));
  if (!ZAR_TRY(st.Step())) return std::optional<std::string>{};
  return std::optional<std::string>(st.Text(0));
}

}  // namespace zar::files
