#include "files/search.h"

#include <limits>
#include <map>
#include <variant>

#include "base/sqlite.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/internal.h"
#include "files/store.h"
#include "files/store_internal.h"

namespace zar::files {

namespace {

using Value = std::variant<std::string, int64_t>;

// SQL text with its bound values in placeholder order.
struct Sql {
  std::string text;
  std::vector<Value> args;
};

Status bindValues(Stmt& st, const std::vector<Value>& args, int first = 1) {
  int i = first;
  for (const Value& v : args) {
    Status s = std::visit([&](const auto& x) { return st.Bind(i, x); }, v);
    if (!s) return s;
    ++i;
  }
  return {};
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string sortKeyOf(std::string_view sort) { return base::ToLowerString(trimSpace(sort)); }
bool descending(std::string_view order) { return base::EqualFold(order, "desc"); }

// The filter clause of every branch, on the columns of alias.
Sql volumeExtSQL(const SearchHitOpts& o, std::string_view alias) {
  Sql out;
  std::string a(alias);
  if (!o.Volumes.empty()) {
    out.text += " AND " + a + ".volume IN (";
    for (size_t i = 0; i < o.Volumes.size(); ++i) {
      out.text += i ? ", ?" : "?";
      out.args.emplace_back(std::string(volumeOrHome(o.Volumes[i])));
    }
    out.text += ")";
  }
  if (!o.Ext.empty()) {
    out.text += " AND " + a + ".extension = ?";
    out.args.emplace_back(o.Ext == "(none)" ? std::string() : o.Ext);
  }
  const SearchFilters& f = o.Filters;
  if (f.SizeMin) {
    out.text += " AND " + a + ".size >= ?";
    out.args.emplace_back(*f.SizeMin);
  }
  if (f.SizeMax) {
    out.text += " AND " + a + ".size <= ?";
    out.args.emplace_back(*f.SizeMax);
  }
  if (f.ModifiedFrom) {
    out.text += " AND " + a + ".modified >= ?";
    out.args.emplace_back(*f.ModifiedFrom);
  }
  if (f.ModifiedBefore) {
    out.text += " AND " + a + ".modified < ?";
    out.args.emplace_back(*f.ModifiedBefore);
  }
  return out;
}

// The union of candidate row ids, or none when the request holds no query at all.
std::optional<Sql> searchHitUnion(const SearchHitOpts& o) {
  std::string text(trimSpace(o.Text));
  if (text.empty() && o.Ext.empty() && o.ExtraPaths.empty() && !o.Filters.HasMetadata()) return std::nullopt;

  std::vector<Sql> branches;
  auto add = [&](std::string sql, std::vector<Value> args, std::string_view alias) {
    Sql filter = volumeExtSQL(o, alias);
    Sql b{std::move(sql) + filter.text, std::move(args)};
    for (auto& v : filter.args) b.args.push_back(std::move(v));
    branches.push_back(std::move(b));
  };

  if (text.empty()) {
    if (!o.Ext.empty() || o.Filters.HasMetadata()) add("SELECT files.rowid AS rid FROM files WHERE 1=1", {}, "files");
  } else {
    std::string phrase = trigramMatchQuery(text);
    if (runeCount(text) >= 3) {
      add("SELECT files.rowid AS rid FROM files_path_fts\n"
          "JOIN files ON files.rowid = files_path_fts.rowid\n"
          "WHERE files_path_fts MATCH ?",
          {phrase}, "files");
    } else {
      // The trigram tokenizer cannot match fewer than three characters.
      std::string pattern = "%" + likeEscape(base::ToLowerString(text)) + "%";
      add("SELECT files.rowid AS rid FROM files\n"
          "WHERE (LOWER(files.name) LIKE ? ESCAPE '\\' OR LOWER(files.path) LIKE ? ESCAPE '\\')",
          {pattern, pattern}, "files");
    }
    std::string body = ftsMatchQuery(text);
    if (!body.empty()) {
      add("SELECT files.rowid AS rid FROM files_fts\n"
          "JOIN files ON files.rowid = files_fts.rowid\n"
          "WHERE files_fts MATCH ?",
          {body}, "files");
    }
    add("SELECT f.rowid AS rid FROM link_refs_target_fts\n"
        "JOIN link_refs r ON r.link_rowid = link_refs_target_fts.rowid\n"
        "JOIN files f ON f.rowid = r.link_rowid\n"
        "WHERE link_refs_target_fts MATCH ?",
        {phrase}, "f");
  }
  if (!o.ExtraPaths.empty()) {
    std::string sql = "SELECT files.rowid AS rid FROM files WHERE files.path IN (";
    std::vector<Value> args;
    for (size_t i = 0; i < o.ExtraPaths.size(); ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(o.ExtraPaths[i]);
    }
    sql += ")";
    add(std::move(sql), std::move(args), "files");
  }

  Sql out;
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i) out.text += "\nUNION\n";
    out.text += branches[i].text;
    for (auto& v : branches[i].args) out.args.push_back(std::move(v));
  }
  return out;
}

std::string searchOrderSQL(std::string_view sort, std::string_view order) {
  std::string key = sortKeyOf(sort);
  std::string col = key == "ext"        ? "files.extension"
                    : key == "size"     ? "files.size"
                    : key == "created"  ? "files.created"
                    : key == "modified" ? "files.modified"
                                        : "LOWER(files.name)";
  // The volume breaks ties between equal stored paths (bare rows of two volumes) the
  // way SearchHitLess does, so a page and a merged stream agree.
  return col + (descending(order) ? " DESC" : " ASC") + ", files.path ASC, files.volume ASC";
}

// The full statement; for a stream, also the sort column it appends and its name.
std::string searchHitQuery(const Sql& hits, const SearchHitOpts& o, bool stream, std::string* sort_key) {
  std::string extra;
  std::string key = sortKeyOf(o.Sort);
  if (sort_key) sort_key->clear();
  if (stream && key == "created") {
    extra = ", COALESCE(files.created, ''), CASE WHEN files.created IS NULL THEN 1 ELSE 0 END";
    if (sort_key) *sort_key = "created";
  } else if (stream && key == "modified") {
    extra = ", files.modified";
    if (sort_key) *sort_key = "modified";
  }
  return "WITH hits AS (" + hits.text + ")\nSELECT " + std::string(kRecordColumns) + extra +
         "\nFROM files\nWHERE files.rowid IN (SELECT rid FROM hits)\nORDER BY " + searchOrderSQL(o.Sort, o.Order);
}

// Snippets for a whole page in one statement (chunked only for lists far beyond a page,
// to stay under SQLite's bound-variable limit).
Status attachSnippets(Conn& conn, std::vector<Record>& recs, std::string_view text) {
  std::string body = ftsMatchQuery(text);
  if (body.empty() || recs.empty()) return {};
  constexpr size_t kChunk = 500;
  auto keyOf = [](std::string_view volume, std::string_view path) {
    std::string k(volumeOrHome(volume));
    k += '\0';
    k += path;
    return k;
  };
  std::map<std::string, std::string> found;
  for (size_t start = 0; start < recs.size(); start += kChunk) {
    size_t end = std::min(recs.size(), start + kChunk);
    std::string sql =
        "SELECT files.volume, files.path, snippet(files_fts, 0, '', '', '\u2026', 16)\n"
        "FROM files_fts\n"
        "JOIN files ON files.rowid = files_fts.rowid\n"
        "WHERE files_fts MATCH ? AND (";
    for (size_t i = start; i < end; ++i) sql += i > start ? " OR (files.volume = ? AND files.path = ?)"
                                                          : "(files.volume = ? AND files.path = ?)";
    sql += ")";
    auto st = ZAR_TRY(conn.Prepare(sql));
    int p = 1;
    ZAR_CHECK(st.Bind(p++, body));
    for (size_t i = start; i < end; ++i) {
      ZAR_CHECK(st.Bind(p++, volumeOrHome(recs[i].Volume)));
      ZAR_CHECK(st.Bind(p++, recs[i].Path));
    }
    while (ZAR_TRY(st.Step())) found[keyOf(st.TextView(0), st.TextView(1))] = st.Text(2);
  }
  for (Record& r : recs) {
    auto it = found.find(keyOf(r.Volume, r.Path));
    if (it != found.end()) r.Snippet = it->second;
  }
  return {};
}

std::string createdSearchKey(const SearchHit& h) {
  if (h.HasSortKey) return h.SortKey;
  return h.Record.Created ? base::FormatRfc3339Nano(*h.Record.Created) : std::string();
}

std::string modifiedSearchKey(const SearchHit& h) {
  if (h.HasSortKey) return h.SortKey;
  return base::FormatRfc3339Nano(h.Record.Modified);
}

template <class T>
int compare3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

struct SearchHitIterator::Cursor {
  // Declared first so it outlives the statement, which must be released before its connection.
  base::sqlite::Pool::Lease lease;
  Stmt stmt;
};

SearchHitIterator::SearchHitIterator() = default;
SearchHitIterator::SearchHitIterator(SearchHitIterator&&) noexcept = default;
SearchHitIterator& SearchHitIterator::operator=(SearchHitIterator&&) noexcept = default;
SearchHitIterator::~SearchHitIterator() = default;

Result<std::optional<SearchHit>> SearchHitIterator::Next() {
  if (closed_ || !cursor_) return std::optional<SearchHit>{};
  Stmt& st = cursor_->stmt;
  auto row = st.Step();
  // A finished statement rewinds itself, so the cursor goes at once: stepping it
  // again would run the query anew.
  if (!row || !*row) {
    cursor_.reset();
    if (!row) return Fail(row.error());
    return std::optional<SearchHit>{};
  }
  auto rec = scanRecord(st, 0);
  if (!rec) return Fail(rec.error());
  SearchHit hit;
  hit.Record = std::move(*rec);
  if (sort_key_ == "created") {
    hit.SortKey = st.Text(kRecordColumnCount);
    hit.SortKeyNull = st.Int64(kRecordColumnCount + 1) != 0;
  } else if (sort_key_ == "modified") {
    hit.SortKey = st.Text(kRecordColumnCount);
  }
  hit.HasSortKey = !sort_key_.empty();
  return std::optional<SearchHit>(std::move(hit));
}

Status SearchHitIterator::Close() {
  closed_ = true;
  cursor_.reset();
  return {};
}

Result<SearchHitPage> SearchHits(const Store& store, const SearchHitOpts& opts) {
  auto hits = searchHitUnion(opts);
  if (!hits) return SearchHitPage{};
  int64_t page = opts.Limit < 1 || opts.Limit > 100 ? 100 : opts.Limit;
  int64_t offset = opts.Offset < 0 ? 0 : opts.Offset;

  auto conn = ZAR_TRY(store.readConn());
  SearchHitPage out;
  {
    auto st = ZAR_TRY(conn->Prepare(searchHitQuery(*hits, opts, false, nullptr) + " LIMIT ? OFFSET ?"));
    ZAR_CHECK(bindValues(st, hits->args));
    int n = static_cast<int>(hits->args.size());
    ZAR_CHECK(st.Bind(n + 1, page + 1));
    ZAR_CHECK(st.Bind(n + 2, offset));
    while (ZAR_TRY(st.Step())) out.Records.push_back(ZAR_TRY(scanRecord(st, 0)));
  }
  if (static_cast<int64_t>(out.Records.size()) > page) {
    out.Records.resize(static_cast<size_t>(page));
    out.More = true;
  }
  ZAR_CHECK(attachSnippets(*conn, out.Records, opts.Text));
  ZAR_CHECK(enrichLinks(*conn, out.Records));
  return out;
}

Result<int64_t> SearchHitCount(const Store& store, const SearchHitOpts& opts) {
  auto hits = searchHitUnion(opts);
  if (!hits) return int64_t{0};
  auto conn = ZAR_TRY(store.readConn());
  auto st = ZAR_TRY(conn->Prepare("WITH hits AS (" + hits->text + ") SELECT COUNT(*) FROM hits"));
  ZAR_CHECK(bindValues(st, hits->args));
  bool row = ZAR_TRY(st.Step());
  return row ? st.Int64(0) : int64_t{0};
}

Result<SearchHitIterator> OpenSearchHitIterator(const Store& store, const SearchHitOpts& opts) {
  SearchHitIterator it;
  auto hits = searchHitUnion(opts);
  if (!hits) return it;
  int64_t limit = opts.Limit <= 0 ? 100 : opts.Limit;
  if (limit == std::numeric_limits<int64_t>::max()) --limit;

  auto lease = ZAR_TRY(store.readConn());
  std::string sort_key;
  auto st = ZAR_TRY(lease->Prepare(searchHitQuery(*hits, opts, true, &sort_key) + " LIMIT ?"));
  ZAR_CHECK(bindValues(st, hits->args));
  ZAR_CHECK(st.Bind(static_cast<int>(hits->args.size()) + 1, limit));
  it.cursor_ = std::make_unique<SearchHitIterator::Cursor>(SearchHitIterator::Cursor{std::move(lease), std::move(st)});
  it.sort_key_ = std::move(sort_key);
  return it;
}

Status EnrichSearchHits(const Store& store, std::vector<Record>& records, std::string_view text) {
  if (records.empty()) return {};
  auto conn = ZAR_TRY(store.readConn());
  ZAR_CHECK(attachSnippets(*conn, records, text));
  return enrichLinks(*conn, records);
}

bool SearchHitLess(std::string_view sort, std::string_view order, const SearchHit& a, const SearchHit& b) {
  std::string key = sortKeyOf(sort);
  int c = 0;
  if (key == "ext") {
    c = a.Record.Extension.compare(b.Record.Extension);
  } else if (key == "size") {
    c = compare3(a.Record.Size, b.Record.Size);
  } else if (key == "created") {
    if (a.HasSortKey || b.HasSortKey) {
      if (a.SortKeyNull != b.SortKeyNull)
        c = a.SortKeyNull ? -1 : 1;
      else
        c = createdSearchKey(a).compare(createdSearchKey(b));
    } else {
      bool ha = a.Record.Created.has_value(), hb = b.Record.Created.has_value();
      if (ha != hb)
        c = ha ? 1 : -1;
      else if (ha)
        c = createdSearchKey(a).compare(createdSearchKey(b));
    }
  } else if (key == "modified") {
    c = modifiedSearchKey(a).compare(modifiedSearchKey(b));
  } else {
    // SQLite's LOWER folds ASCII letters only.
    c = base::ToLowerAscii(a.Record.Name).compare(base::ToLowerAscii(b.Record.Name));
  }
  c = (c > 0) - (c < 0);
  if (descending(order)) c = -c;
  if (c != 0) return c < 0;
  if (a.Record.Path != b.Record.Path) return a.Record.Path < b.Record.Path;
  return a.Record.Volume < b.Record.Volume;
}

}  // namespace zar::files
