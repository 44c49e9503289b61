#include "files/query/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "base/fd.h"
#include "base/fts5tokens.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/textindex.h"
#include "files/index/readmemo.h"
#include "files/index/store_internal.h"
#include "files/index/snippet.h"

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

std::string sortKeyOf(std::string_view sort) { return base::ToLowerString(base::TrimUnicodeSpace(sort)); }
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

// The rows a request finds: the union of candidate row ids (none when every row is a
// candidate), and the volume, extension, size and date clause the rows must pass.
struct HitSql {
  std::optional<Sql> hits;
  Sql filter;
};

// The candidates of a request, or none when the request holds no query at all. The
// branches yield bare row ids and the filter is applied once to their union: the same
// rows as filtering every branch, without joining `files` once per branch.
std::optional<HitSql> searchHitUnion(const SearchHitOpts& o) {
  std::string text(base::TrimUnicodeSpace(o.Text));
  if (text.empty() && o.Ext.empty() && o.ExtraPaths.empty() && !o.Filters.HasMetadata()) return std::nullopt;

  HitSql out;
  out.filter = volumeExtSQL(o, "files");
  // Without text every row that passes the filter is a hit, extra paths included.
  if (text.empty() && (!o.Ext.empty() || o.Filters.HasMetadata())) return out;

  std::vector<Sql> branches;
  if (!text.empty()) {
    std::string phrase = trigramMatchQuery(text);
    if (base::RuneCount(text) >= 3) {
      branches.push_back({"SELECT rowid AS rid FROM files_path_fts WHERE files_path_fts MATCH ?", {phrase}});
    } else {
      // The trigram tokenizer cannot match fewer than three characters.
      std::string pattern = "%" + likeEscape(base::ToLowerString(text)) + "%";
      branches.push_back({"SELECT files.rowid AS rid FROM files\n"
                          "WHERE (LOWER(files.name) LIKE ? ESCAPE '\\' OR LOWER(files.path) LIKE ? ESCAPE '\\')",
                          {pattern, pattern}});
    }
    std::string body = ftsMatchQuery(text);
    if (!body.empty()) branches.push_back({"SELECT rowid AS rid FROM files_fts WHERE files_fts MATCH ?", {body}});
    // CROSS JOIN keeps the full-text table as the outer loop, so the MATCH runs once.
    branches.push_back({"SELECT r.link_rowid AS rid FROM link_refs_target_fts\n"
                        "CROSS JOIN link_refs r ON r.link_rowid = link_refs_target_fts.rowid\n"
                        "WHERE link_refs_target_fts MATCH ?",
                        {phrase}});
  }
  if (!o.ExtraPaths.empty()) {
    Sql b{"SELECT files.rowid AS rid FROM files WHERE files.path IN (", {}};
    for (size_t i = 0; i < o.ExtraPaths.size(); ++i) {
      b.text += i ? ",?" : "?";
      b.args.emplace_back(o.ExtraPaths[i]);
    }
    b.text += ")";
    branches.push_back(std::move(b));
  }

  Sql hits;
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i) hits.text += "\nUNION\n";
    hits.text += branches[i].text;
    for (auto& v : branches[i].args) hits.args.push_back(std::move(v));
  }
  out.hits = std::move(hits);
  return out;
}

// A statement over the found rows: the common table expression of the union (empty when
// every row is a candidate), the FROM and WHERE part, and the bound values of both in
// text order. The union's row ids drive the join (CROSS JOIN fixes that order), so the
// filter is tested only on candidates and never makes the planner walk an index of the
// whole table.
struct HitRows {
  std::string cte;
  std::string from;
  std::vector<Value> args;
};

HitRows hitRowsSQL(const HitSql& h) {
  HitRows out;
  if (h.hits) {
    out.cte = "hits AS (" + h.hits->text + ")";
    out.from = "FROM hits CROSS JOIN files ON files.rowid = hits.rid\nWHERE 1=1" + h.filter.text;
    out.args = h.hits->args;
  } else {
    out.from = "FROM files\nWHERE 1=1" + h.filter.text;
  }
  out.args.insert(out.args.end(), h.filter.args.begin(), h.filter.args.end());
  return out;
}

std::string sortColumnSQL(std::string_view sort) {
  std::string key = sortKeyOf(sort);
  return key == "ext"        ? "files.extension"
         : key == "size"     ? "files.size"
         : key == "created"  ? "files.created"
         : key == "modified" ? "files.modified"
                             : "LOWER(files.name)";
}

// The volume breaks ties between equal stored paths (bare rows of two volumes) the way
// SearchHitLess does, so a page and a merged stream agree; with it the order is total.
std::string searchOrderSQL(std::string_view k, std::string_view p, std::string_view v, std::string_view order) {
  return std::string(k) + (descending(order) ? " DESC" : " ASC") + ", " + std::string(p) + " ASC, " +
         std::string(v) + " ASC";
}

// The full statement over rows, ending in the LIMIT (and for a page the OFFSET) clause
// whose values follow the rows' values; for a stream also the sort column it appends and
// its name. The rows are ordered and cut on their sort key, path and volume alone, and
// only the rows kept are read whole: a word found in most files no longer sorts every
// record it finds.
std::string searchHitQuery(const HitRows& rows, const SearchHitOpts& o, bool stream, std::string* sort_key) {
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
  std::string page = "page AS (SELECT files.rowid AS id, " + sortColumnSQL(o.Sort) +
                     " AS k, files.path AS p, files.volume AS v\n" + rows.from + "\nORDER BY " +
                     searchOrderSQL("k", "p", "v", o.Order) + (stream ? " LIMIT ?)" : " LIMIT ? OFFSET ?)");
  return "WITH " + (rows.cte.empty() ? std::string() : rows.cte + ",\n") + page + "\nSELECT " +
         std::string(kRecordColumns) + extra + "\nFROM page CROSS JOIN files ON files.rowid = page.id\nORDER BY " +
         searchOrderSQL("page.k", "page.p", "page.v", o.Order);
}

// snippet(files_fts, 0, '', '', kEllipsis, kSnippetTokens): no highlight markers.
constexpr int kSnippetTokens = 16;
constexpr std::string_view kEllipsis = "\u2026";

std::string snippetKey(std::string_view volume, std::string_view path) {
  std::string k(volumeOrHome(volume));
  k += '\0';
  k += path;
  return k;
}

// The records of a page as the snippet passes share them out: by pointer, since a
// record is large and a copy of the page for each pass touched fresh memory each time.
using RecordRefs = std::span<const Record* const>;

// The snippets of recs in one statement (chunked only for lists far beyond a page, to
// stay under SQLite's bound-variable limit), filed under snippetKey.
Status snippetsOf(Conn& conn, RecordRefs recs, const std::string& body,
                  std::map<std::string, std::string>& found) {
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < recs.size(); start += kChunk) {
    size_t end = std::min(recs.size(), start + kChunk);
    // The page's rows drive the join (CROSS JOIN fixes the order): each is found by its
    // key and its body matched by rowid, instead of testing every body the words match.
    std::string sql =
        "SELECT files.volume, files.path, snippet(files_fts, 0, '', '', '\u2026', 16)\n"
        "FROM files\n"
        "CROSS JOIN files_fts ON files_fts.rowid = files.rowid\n"
        "WHERE files_fts MATCH ? AND (";
    for (size_t i = start; i < end; ++i) sql += i > start ? " OR (files.volume = ? AND files.path = ?)"
                                                          : "(files.volume = ? AND files.path = ?)";
    sql += ")";
    auto st = ZAR_TRY(conn.Prepare(sql));
    int p = 1;
    ZAR_CHECK(st.Bind(p++, body));
    for (size_t i = start; i < end; ++i) {
      ZAR_CHECK(st.Bind(p++, volumeOrHome(recs[i]->Volume)));
      ZAR_CHECK(st.Bind(p++, recs[i]->Path));
    }
    while (ZAR_TRY(st.Step())) found[snippetKey(st.TextView(0), st.TextView(1))] = st.Text(2);
  }
  return {};
}

// Calls fn with each of recs the index holds and its row id.
Status eachRow(Conn& conn, RecordRefs recs, const std::function<Status(const Record&, int64_t rowid)>& fn) {
  // One cached statement run per row finds its row id by its key.
  auto st = ZAR_TRY(conn.Prepare("SELECT rowid FROM files WHERE volume = ? AND path = ?"));
  for (const Record* rec : recs) {
    const Record& r = *rec;
    st.Reset();
    ZAR_CHECK(st.Bind(1, volumeOrHome(r.Volume)));
    ZAR_CHECK(st.Bind(2, r.Path));
    if (!ZAR_TRY(st.Step())) continue;
    ZAR_CHECK(fn(r, st.Int64(0)));
  }
  st.Reset();
  return {};
}

constexpr std::string_view kInstancesFunction = "zar_instances";

// The files the large bodies came from. A text file's body is its own first bytes
// (up to the index's text limit), and SQLite reaches byte N of a body by following its
// overflow chain from the first page, a page read for every 16 KiB before N; while a
// file is as the index last saw it (its size and modification time, as a rescan
// compares them) the text around a match is one read of the file at that offset.
class FileTexts {
 public:
  explicit FileTexts(Conn& conn) : conn_(conn) {}

  // An open file and the length of the body's prefix its bytes stand for.
  struct Source {
    base::Fd fd;
    size_t bytes = 0;
  };

  // The file of rec opened when it is a regular file that may be the body's source and
  // is unchanged; else none. A body that ends in a plugin's supplement, or whose text
  // lost a character cut at the end, differs from the file in at most its last few
  // bytes, so those stay the body's.
  std::optional<Source> Open(const Record& rec, size_t body_bytes) {
    if (rec.Kind != KindText || rec.Symlink || rec.LinkOK || rec.Size <= 0) return std::nullopt;
    constexpr size_t kCutSlack = 4;
    const size_t text = std::min<size_t>(static_cast<size_t>(rec.Size), static_cast<size_t>(kIndexTextLimit));
    const size_t known = std::min(body_bytes, text);
    // A body much shorter than the file's text is drawn from it, not the text itself.
    if (known <= kCutSlack || body_bytes + kCutSlack < text) return std::nullopt;
    if (!loadRoots()) return std::nullopt;
    auto abs = ResolvePath(roots_, rec.Path);
    if (!abs || abs->Volume != volumeOrHome(rec.Volume)) return std::nullopt;
    base::Fd fd(::open(abs->Abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != rec.Size) return std::nullopt;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (base::Time::FromUnixNano(mtime) != rec.Modified) return std::nullopt;
    return Source{std::move(fd), known - kCutSlack};
  }

  // Bytes [offset, offset + n) of the file into out; false on a short read.
  static bool ReadAt(const Source& src, size_t offset, size_t n, std::string& out) {
    out.resize(n);
    size_t have = 0;
    while (have < n) {
      ssize_t got = ::pread(src.fd.Get(), out.data() + have, n - have, static_cast<off_t>(offset + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  // The folder each volume was scanned from, read once. None for a reader that maps
  // the index: it reads a chain's pages in place, and a server's warm mapping gives the
  // text around a match in less time than a file's open and read take.
  bool loadRoots() {
    if (!loaded_) {
      loaded_ = true;
      auto mapped = conn_.Prepare("PRAGMA mmap_size");
      if (!mapped) return false;
      auto row = mapped->Step();
      if (!row || !*row || mapped->Int64(0) != 0) return false;
      mapped->Reset();
      auto st = conn_.Prepare("SELECT volume, root FROM scan_meta");
      if (!st) return false;
      for (;;) {
        auto row = st->Step();
        if (!row || !*row) break;
        if (!st->TextView(1).empty()) roots_.push_back({st->Text(0), st->Text(1)});
      }
      st->Reset();
    }
    return !roots_.empty();
  }

  Conn& conn_;
  std::vector<VolumeRoot> roots_;
  bool loaded_ = false;
};

// Snippets of bodies from their marks and FTS5's instances of the query in them, reading
// only the text around the instances; none for a body the index holds no marks for (an
// index made before they were kept, or a tokenizer failure) or whose marks do not fit.
class MarkedBodies {
 public:
  MarkedBodies(Conn& conn, const std::string& match, base::sqlite::BlobReader& bodies)
      : conn_(conn), match_(match), bodies_(bodies), marks_(conn, "files_body_marks", "marks"), files_(conn) {}

  // The instances in the bodies of rowids. For a word in few files one pass over its
  // matches costs less than a statement per row (each makes FTS5 parse the query and
  // seek its terms in every segment); for a word in many files a pass reads every
  // match's positions, and a statement per row is cheaper. hits, when known, is about
  // the number of the query's matches.
  Status Load(const std::vector<int64_t>& rowids, int64_t hits) {
    if (rowids.empty()) return {};
    // Measured: a seek about 30 µs, a pass about 250 µs plus 0.12 µs a match.
    const bool seek = hits > 0 && static_cast<double>(rowids.size()) * 30.0 < 250.0 + 0.12 * static_cast<double>(hits);
    auto st = prepareInstances(seek);
    if (!st) {
      usable_ = false;
      return {};
    }
    auto take = [&]() -> Status {
      while (ZAR_TRY(st->Step())) {
        std::vector<FtsInstance>& out = inst_[st->Int64(0)];
        for (const auto& in : base::sqlite::InstancesOf(st->BlobView(1))) {
          if (in.column == 0) out.push_back({in.phrase, in.offset});
        }
      }
      st->Reset();
      return {};
    };
    if (!seek) {
      ZAR_CHECK(st->Bind(1, match_));
      ZAR_CHECK(st->Bind(2, rowidsJSON(rowids)));
      return take();
    }
    for (int64_t id : rowids) {
      ZAR_CHECK(st->Bind(1, match_));
      ZAR_CHECK(st->Bind(2, id));
      ZAR_CHECK(take());
    }
    return {};
  }

  Result<std::optional<BodySnippet>> Snippet(const Record& rec, int64_t rowid, const base::sqlite::FtsTokenizer* tok,
                                             std::span<const std::string> terms) {
    if (!usable_) return std::nullopt;
    auto it = inst_.find(rowid);
    if (it == inst_.end()) return std::nullopt;
    auto marked = marks_.Read(rowid, marks_buf_);
    if (!marked) {
      // An index made before bodies had marks has no table for them.
      usable_ = false;
      return std::nullopt;
    }
    if (!*marked) return std::nullopt;
    auto size = ZAR_TRY(bodies_.Open(rowid));
    if (!size) return std::nullopt;
    auto file = files_.Open(rec, *size);
    if (file && !sameStart(*file, *size)) file.reset();
    Status read_status;
    auto snip = MarkedSnippet(tok, marks_buf_, *size, it->second, terms, kSnippetTokens, kEllipsis,
                              [&](size_t off, size_t n, std::string& out) {
                                if (file && off + n <= file->bytes && FileTexts::ReadAt(*file, off, n, out)) return true;
                                read_status = bodies_.ReadAt(off, n, out);
                                return bool(read_status);
                              });
    ZAR_CHECK(read_status);
    return snip;
  }

 private:
  // The instances function is registered on a connection the first time it is asked
  // for there: registering it again would add a further copy to FTS5's list. In a pass
  // the row ids are tested after the match (unary + keeps FTS5 from seeking each one).
  Result<Stmt> prepareInstances(bool seek) {
    const std::string sql = "SELECT rowid, " + std::string(kInstancesFunction) +
                            "(files_fts) FROM files_fts WHERE files_fts MATCH ? AND " +
                            (seek ? "rowid = ?" : "+rowid IN (SELECT value FROM json_each(?))");
    if (auto st = conn_.Prepare(sql)) return std::move(*st);
    ZAR_CHECK(base::sqlite::CreateInstancesFunction(conn_, std::string(kInstancesFunction)));
    return conn_.Prepare(sql);
  }

  // Whether the file begins as the body does: a document whose body is text drawn
  // from it (an article, a canvas, a converted file) begins otherwise. The body's first
  // bytes lie on its row's own page, which opening it read.
  bool sameStart(const FileTexts::Source& file, size_t body_bytes) {
    const size_t n = std::min<size_t>({kStartBytes, file.bytes, body_bytes});
    if (!bodies_.ReadAt(0, n, start_body_) || !FileTexts::ReadAt(file, 0, n, start_file_)) return false;
    return start_body_ == start_file_;
  }
  static constexpr size_t kStartBytes = 1024;

  Conn& conn_;
  const std::string& match_;
  base::sqlite::BlobReader& bodies_;
  base::sqlite::BlobReader marks_;
  FileTexts files_;
  std::string start_body_, start_file_;
  std::string marks_buf_;
  std::unordered_map<int64_t, std::vector<FtsInstance>> inst_;
  bool usable_ = true;
};

// FTS5's snippets of recs, the page shared among the store's idle readers and the
// caller's connection (never waiting for a reader: one held elsewhere may be held by a
// caller waiting in turn). Every part is the same statement on fewer rows.
Status fts5Snippets(const Store& store, Conn& conn, RecordRefs recs, const std::string& body,
                    std::map<std::string, std::string>& out) {
  constexpr size_t kMinPart = 4;
  constexpr size_t kMaxParts = 4;
  std::vector<base::sqlite::Pool::Lease> leases;
  for (size_t want = std::min(kMaxParts, (recs.size() + kMinPart - 1) / kMinPart); leases.size() + 1 < want;) {
    auto lease = store.tryReadConn();
    if (!lease) break;
    leases.push_back(std::move(*lease));
  }
  const size_t parts = leases.size() + 1;
  const size_t per = (recs.size() + parts - 1) / parts;
  auto slice = [&](size_t i) {
    size_t from = std::min(recs.size(), i * per);
    return recs.subspan(from, std::min(per, recs.size() - from));
  };
  std::vector<std::map<std::string, std::string>> found(parts);
  std::vector<Status> status(parts);
  size_t started = 1;
  {
    std::vector<std::jthread> helpers;
    try {
      for (; started < parts; ++started) {
        helpers.emplace_back([&, i = started] { status[i] = snippetsOf(*leases[i - 1], slice(i), body, found[i]); });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the parts not started run here below.
    }
    status[0] = snippetsOf(conn, slice(0), body, found[0]);
    for (size_t i = started; i < parts; ++i) status[i] = snippetsOf(conn, slice(i), body, found[i]);
  }
  for (const Status& st : status) ZAR_CHECK(st);
  for (auto& part : found) out.merge(part);
  return {};
}

// What one part of a page's snippet pass found: excerpts by snippetKey, and the keys
// of the bodies the pass could not settle (left to FTS5).
struct SnippetPart {
  std::map<std::string, std::string> found;
  std::set<std::string> unsettled;
  Status status;
};

// The snippets of recs on conn in one pass each: by hand for ASCII bodies, through the
// table's tokenizer (made here on conn) for the others.
void partSnippets(Conn& conn, RecordRefs recs, std::span<const int64_t> rowids,
                  std::span<const std::string> terms, SnippetPart& out) {
  std::optional<base::sqlite::FtsTokenizer> tok;
  if (auto t = base::sqlite::FtsTokenizer::Open(conn, bodyTokenizerSpec())) tok = std::move(*t);
  // The body is read from the full-text table's own content table (FTS5 keeps a table's
  // text in <table>_content, column c0 for the first) into one reused buffer: read
  // through the full-text table, each body was copied twice into fresh memory.
  base::sqlite::BlobReader bodies(conn, "files_fts_content", "c0");
  std::string body;
  // Copies of one file (a licence in every package's folder) often share a page, and
  // the cut of a body costs many times its read: a body equal to one cut before takes
  // that one's excerpt. Only files of the same content hash and size are compared,
  // byte for byte, so nothing is kept or compared for a page of distinct files.
  using CopyKey = std::pair<std::string_view, int64_t>;
  std::map<CopyKey, int> copies;
  for (const Record* r : recs) {
    if (!r->Hash.empty()) ++copies[{r->Hash, r->Size}];
  }
  struct Cut {
    std::string body;
    std::optional<BodySnippet> snip;
  };
  std::map<CopyKey, std::vector<Cut>> cuts;
  auto cutOf = [&](const Record& r) -> std::optional<BodySnippet> {
    std::vector<Cut>* seen = nullptr;
    if (!r.Hash.empty() && copies[{r.Hash, r.Size}] > 1) {
      seen = &cuts[{r.Hash, r.Size}];
      for (const Cut& c : *seen) {
        if (c.body == body) return c.snip;
      }
    }
    auto snip = AsciiSnippet(body, terms, kSnippetTokens, kEllipsis);
    if (!snip && tok) snip = TokenizedSnippet(*tok, body, terms, kSnippetTokens, kEllipsis);
    if (seen) seen->push_back({body, snip});
    return snip;
  };
  auto one = [&](const Record& r, int64_t rowid) -> Status {
    if (!ZAR_TRY(bodies.Read(rowid, body))) return {};
    auto snip = cutOf(r);
    if (!snip) {
      out.unsettled.insert(snippetKey(r.Volume, r.Path));
    } else if (snip->Matched) {
      out.found[snippetKey(r.Volume, r.Path)] = std::move(snip->Text);
    }
    return {};
  };
  if (rowids.size() != recs.size()) {
    out.status = eachRow(conn, recs, one);
    return;
  }
  for (size_t i = 0; i < recs.size() && out.status; ++i) out.status = one(*recs[i], rowids[i]);
}

// Below this size a body's whole pass costs about what reading its marks and the text
// around its matches costs.
constexpr int64_t kMarkedBodyBytes = 32 << 10;

// The snippets of the large bodies of recs that have marks, from the text around their
// matches, on conn (whose tokenizer tok is); the others are left in rest for the pass
// over the whole body (with their rows in rest_rows when rowids, the rows of recs, are
// given). hits is about the number of the query's matches (0 when not known).
Status markedSnippets(Conn& conn, const base::sqlite::FtsTokenizer* tok, RecordRefs recs,
                      std::span<const int64_t> rowids, int64_t hits, std::span<const std::string> terms,
                      const std::string& match, SnippetPart& out, std::vector<const Record*>& rest,
                      std::vector<int64_t>& rest_rows) {
  const bool known = rowids.size() == recs.size();
  std::vector<const Record*> large;
  std::vector<int64_t> large_rows;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i]->Size < kMarkedBodyBytes) {
      rest.push_back(recs[i]);
      if (known) rest_rows.push_back(rowids[i]);
    } else {
      large.push_back(recs[i]);
      if (rowids.size() == recs.size()) large_rows.push_back(rowids[i]);
    }
  }
  if (large.empty()) return {};
  std::vector<std::pair<const Record*, int64_t>> rows;
  if (large_rows.size() == large.size()) {
    for (size_t i = 0; i < large.size(); ++i) rows.emplace_back(large[i], large_rows[i]);
  } else {
    ZAR_CHECK(eachRow(conn, large, [&](const Record& r, int64_t rowid) -> Status {
      rows.emplace_back(&r, rowid);
      return {};
    }));
  }
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.second);
  base::sqlite::BlobReader bodies(conn, "files_fts_content", "c0");
  MarkedBodies marked(conn, match, bodies);
  ZAR_CHECK(marked.Load(ids, hits));
  for (const auto& [rec, rowid] : rows) {
    auto snip = ZAR_TRY(marked.Snippet(*rec, rowid, tok, terms));
    if (!snip) {
      rest.push_back(rec);
      if (known) rest_rows.push_back(rowid);
    } else if (snip->Matched) {
      out.found[snippetKey(rec->Volume, rec->Path)] = std::move(snip->Text);
    }
  }
  return {};
}

// Splits recs into at most parts runs of about equal body bytes (a file's size stands
// in for its text, which the index keeps up to 1 MiB).
std::vector<RecordRefs> splitByBytes(RecordRefs recs, size_t parts) {
  constexpr int64_t kBodyLimit = int64_t{1} << 20;
  auto bytes = [&](const Record* r) { return std::clamp<int64_t>(r->Size, 1, kBodyLimit); };
  int64_t total = 0;
  for (const Record* r : recs) total += bytes(r);
  std::vector<RecordRefs> out;
  size_t from = 0;
  int64_t acc = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    acc += bytes(recs[i]);
    if (out.size() + 1 < parts && acc * static_cast<int64_t>(parts) >= total * static_cast<int64_t>(out.size() + 1)) {
      out.push_back(recs.subspan(from, i + 1 - from));
      from = i + 1;
    }
  }
  if (from < recs.size()) out.push_back(recs.subspan(from));
  return out;
}

// Snippets for a whole page. FTS5 tokenizes a file's whole body twice for its snippet,
// which made snippets the dearest part of a page; the same excerpt comes from one pass
// here (by hand for ASCII bodies, through the table's tokenizer for the others), and
// only what that pass cannot settle goes to FTS5. A page of large bodies is shared
// among the store's idle readers, each reading and cutting its own part, since the
// pass costs far more than a reader's start.
// rowids, when not empty, are the index rows of recs in their order (saving a lookup
// each); hits about the number of the query's matches (0 when not known).
Status attachSnippets(const Store& store, Conn& conn, std::vector<Record>& recs, std::string_view text,
                      std::span<const int64_t> rowids = {}, int64_t hits = 0) {
  std::string body = ftsMatchQuery(text);
  if (body.empty() || recs.empty()) return {};
  std::map<std::string, std::string> found;
  std::vector<const Record*> page;
  page.reserve(recs.size());
  for (const Record& r : recs) page.push_back(&r);
  std::vector<const Record*> rest;
  std::optional<std::vector<std::string>> terms;
  auto tok = base::sqlite::FtsTokenizer::Open(conn, bodyTokenizerSpec());
  if (tok) terms = FoldedQueryTerms(*tok, text);
  if (terms) {
    // Bodies with marks first, on this connection alone: each costs a few small reads.
    SnippetPart marked;
    std::vector<const Record*> whole;
    std::vector<int64_t> whole_rows;
    ZAR_CHECK(markedSnippets(conn, &*tok, page, rowids, hits, *terms, body, marked, whole, whole_rows));
    found.merge(marked.found);
    // About 2 MiB of text per part: the mask pass cuts less in about the time a
    // further reader takes to open (with its schema parse and its own mapping) and a
    // thread to start.
    constexpr int64_t kPartBytes = int64_t{2} << 20;
    constexpr size_t kMaxParts = 4;
    int64_t bytes = 0;
    for (const Record* r : whole) bytes += std::clamp<int64_t>(r->Size, 1, int64_t{1} << 20);
    const size_t want = std::min<size_t>({kMaxParts, whole.size(), static_cast<size_t>(1 + bytes / kPartBytes)});
    // Never waiting for a reader: one held elsewhere may be held by a caller waiting in turn.
    std::vector<base::sqlite::Pool::Lease> leases;
    while (leases.size() + 1 < want) {
      auto lease = store.tryReadConn();
      if (!lease) break;
      leases.push_back(std::move(*lease));
    }
    auto slices = splitByBytes(whole, leases.size() + 1);
    // The rows of a slice, when known: only for the page's own connection, since they
    // name rows of its snapshot (a helper's reader looks its records up in its own).
    auto rowsOf = [&](size_t i) -> std::span<const int64_t> {
      if (whole_rows.size() != whole.size()) return {};
      return std::span<const int64_t>(whole_rows).subspan(static_cast<size_t>(slices[i].data() - whole.data()),
                                                           slices[i].size());
    };
    std::vector<SnippetPart> parts(slices.size());
    size_t started = 1;
    if (!slices.empty()) {
      std::vector<std::jthread> helpers;
      try {
        for (; started < slices.size(); ++started) {
          helpers.emplace_back([&, i = started] { partSnippets(*leases[i - 1], slices[i], {}, *terms, parts[i]); });
        }
      } catch (const std::system_error&) {
        // No thread to be had: the parts not started run here below.
      }
      partSnippets(conn, slices[0], rowsOf(0), *terms, parts[0]);
      for (size_t i = started; i < slices.size(); ++i) partSnippets(conn, slices[i], rowsOf(i), *terms, parts[i]);
    }
    std::set<std::string> unsettled;
    for (SnippetPart& part : parts) {
      ZAR_CHECK(part.status);
      found.merge(part.found);
      unsettled.merge(part.unsettled);
    }
    for (const Record* r : whole) {
      if (unsettled.contains(snippetKey(r->Volume, r->Path))) rest.push_back(r);
    }
  } else {
    rest = page;
  }
  if (!rest.empty()) ZAR_CHECK(fts5Snippets(store, conn, rest, body, found));
  for (Record& r : recs) {
    auto it = found.find(snippetKey(r.Volume, r.Path));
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

// Whether every row of the store belongs to one of volumes, so that restricting a query
// to them changes nothing. The store's volumes are walked in index order, one seek
// each, and the walk stops at the first one not listed.
Result<bool> holdsOnlyVolumes(Conn& conn, const std::vector<std::string>& volumes) {
  if (volumes.empty()) return false;
  std::set<std::string, std::less<>> wanted;
  for (const auto& v : volumes) wanted.insert(std::string(volumeOrHome(v)));
  std::string after;
  {
    auto first = ZAR_TRY(conn.Prepare("SELECT MIN(volume) FROM files"));
    if (!ZAR_TRY(first.Step()) || first.IsNull(0)) return true;
    after = first.Text(0);
  }
  if (!wanted.contains(after)) return false;
  auto st = ZAR_TRY(conn.Prepare("SELECT volume FROM files WHERE volume > ? ORDER BY volume LIMIT 1"));
  for (size_t seen = 1; seen <= wanted.size(); ++seen) {
    st.Reset();
    ZAR_CHECK(st.BindAll(after));
    if (!ZAR_TRY(st.Step())) return true;
    after = st.Text(0);
    if (!wanted.contains(after)) return false;
  }
  return false;
}


// Whether a page can come from the hit row ids alone: a text of three characters or
// more found through the full-text tables, in name order, with no filter beyond the
// volumes (which the name index covers).
bool idsAlonePage(const SearchHitOpts& o) {
  std::string key = sortKeyOf(o.Sort);
  if (key == "ext" || key == "size" || key == "created" || key == "modified") return false;
  std::string_view text = base::TrimUnicodeSpace(o.Text);
  return !text.empty() && base::RuneCount(text) >= 3 && o.Ext.empty() && !o.Filters.HasMetadata() &&
         o.ExtraPaths.empty();
}

// The distinct row ids the text finds, ascending: the branches of searchHitUnion run
// one by one and merged here, where SQLite's UNION built a temporary b-tree of them all.
// path_ids gets the path branch's own rows.
Result<std::vector<int64_t>> textHitIds(Conn& conn, std::string_view text, std::vector<int64_t>* path_ids) {
  std::string phrase = trigramMatchQuery(text);
  std::string body = ftsMatchQuery(text);
  std::vector<int64_t> ids;
  // Each branch's rows come back as one value: a common word matches thousands of
  // files, and stepping out to here for each of them cost more than FTS5's walk of them.
  // FTS5 walks its rows in ascending order, so each branch is a sorted run (one that is
  // not is sorted here), and the runs are merged: sorting a common word's ids whole cost
  // about what FTS5's walk of them did.
  auto collect = [&](std::string_view column, std::string_view from, const std::string& match,
                     std::vector<int64_t>* run = nullptr) -> Status {
    auto st = ZAR_TRY(conn.Prepare("SELECT zar_int64s(" + std::string(column) + ") " + std::string(from)));
    ZAR_CHECK(st.Bind(1, match));
    if (ZAR_TRY(st.Step())) {
      // The run is read straight onto the end of ids and merged there: a common word's
      // run is as long as the index, and each further copy of it was memory touched afresh.
      const std::span<const std::byte> blob = st.BlobView(0);
      const size_t middle = ids.size();
      ids.resize(middle + blob.size() / sizeof(int64_t));
      if (ids.size() > middle) std::memcpy(ids.data() + middle, blob.data(), (ids.size() - middle) * sizeof(int64_t));
      const auto from = ids.begin() + static_cast<std::ptrdiff_t>(middle);
      if (!std::is_sorted(from, ids.end())) std::sort(from, ids.end());
      if (run) run->assign(from, ids.end());
      std::inplace_merge(ids.begin(), from, ids.end());
    }
    st.Reset();
    return {};
  };
  ZAR_CHECK(collect("rowid", "FROM files_path_fts WHERE files_path_fts MATCH ?", phrase, path_ids));
  if (!body.empty()) ZAR_CHECK(collect("rowid", "FROM files_fts WHERE files_fts MATCH ?", body));
  ZAR_CHECK(collect("r.link_rowid",
                    "FROM link_refs_target_fts\n"
                    "CROSS JOIN link_refs r ON r.link_rowid = link_refs_target_fts.rowid\n"
                    "WHERE link_refs_target_fts MATCH ?",
                    phrase));
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// textHitIds kept until the index changes: a word found in most files costs a pass over
// every match of three full-text tables, and the pages of one search, its count and the
// same search asked again all read the same set. Only the last text of each reader is
// kept, since the set of a common word is as large as the index's row count.
struct KeptHitIds {
  std::string text;
  std::vector<int64_t> ids;
};

Result<std::shared_ptr<const KeptHitIds>> keptTextHitIds(const Store& store, Conn& conn, std::string_view text) {
  static const std::string key = "text hit ids";
  const int64_t version = ZAR_TRY(store.readMemo().Version(conn));
  if (auto kept = store.readMemo().Find(conn, version, key)) {
    auto hits = std::static_pointer_cast<const KeptHitIds>(kept);
    if (hits->text == text) return hits;
  }
  auto path = std::make_shared<KeptPathHits>();
  path->phrase = trigramMatchQuery(text);
  auto hits =
      std::make_shared<const KeptHitIds>(KeptHitIds{std::string(text), ZAR_TRY(textHitIds(conn, text, &path->ids))});
  store.readMemo().Keep(conn, version, key, hits);
  store.readMemo().Keep(conn, version, std::string(kPathHitsKey), std::move(path));
  return hits;
}

// The index that orders rows by name the way the page query does; files made before it
// lack it until a read-write open adds it.
constexpr std::string_view kNameOrderIndex = "files_name_order";

Result<bool> hasNameOrderIndex(Conn& conn) {
  auto st = ZAR_TRY(conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"));
  ZAR_CHECK(st.Bind(1, kNameOrderIndex));
  return st.Step();
}

// The error of a row an index of the same snapshot names that the file table lacks.
Error missingRow(const Conn& conn, int64_t rowid) {
  return conn.Damaged(Sprintf("index is damaged: row %d is named by an index but missing from the file table",
                                    rowid));
}

// The row ids of the name-ordered page [offset, offset + want) among ids, found by
// walking the name index and keeping the rows that are hits: with many hits the walk
// meets `want` of them after a few hundred entries and reads no row of files.
Result<std::vector<int64_t>> walkNameOrder(Conn& conn, const std::vector<int64_t>& ids,
                                           const std::set<std::string, std::less<>>* volumes, int64_t offset,
                                           int64_t want) {
  std::vector<int64_t> out;
  // Each entry is tested against the hits inside the statement, which hands back only
  // hits: stepping out to test every entry here cost several times the entry's walk.
  auto st = ZAR_TRY(conn.Prepare(volumes ? "SELECT rowid, volume FROM files INDEXED BY files_name_order\n"
                                           "WHERE zar_in_sorted(?1, rowid) ORDER BY LOWER(name), path, volume"
                                         : "SELECT rowid FROM files INDEXED BY files_name_order\n"
                                           "WHERE zar_in_sorted(?1, rowid) ORDER BY LOWER(name), path, volume"));
  ZAR_CHECK(base::sqlite::BindSortedInt64s(st, 1, ids));
  int64_t seen = 0;
  bool ended = false;
  while (static_cast<int64_t>(out.size()) < want) {
    if (!ZAR_TRY(st.Step())) {
      ended = true;
      break;
    }
    int64_t id = st.Int64(0);
    if (volumes && !volumes->contains(st.TextView(1))) continue;
    if (seen++ >= offset) out.push_back(id);
  }
  st.Reset();
  // A walk of the whole index meets every hit once; a page overwritten from elsewhere
  // in the file loses some of its rows and repeats others without SQLite noticing.
  if (ended && !volumes && seen != static_cast<int64_t>(ids.size())) {
    return Fail(conn.Damaged(Sprintf("index is damaged: the name index holds %d of the %d rows the text index "
                                           "finds",
                                           seen, static_cast<int64_t>(ids.size()))));
  }
  return out;
}

// Whether a page walked from the name index is in its order: a page of that index
// copied over another one yields rows out of place.
bool inNameOrder(const std::vector<Record>& recs) {
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  for (size_t i = 1; i < recs.size(); ++i) {
    const Record& a = recs[i - 1];
    const Record& b = recs[i];
    const std::string ka = lower(a.Name), kb = lower(b.Name);
    if (ka != kb) {
      if (ka > kb) return false;
      continue;
    }
    if (a.Path != b.Path) {
      if (a.Path > b.Path) return false;
      continue;
    }
    if (volumeOrHome(a.Volume) > volumeOrHome(b.Volume)) return false;
  }
  return true;
}

// The same page found by reading the sort key of every hit: the cheaper way for few hits.
Result<std::vector<int64_t>> sortHitsByName(Conn& conn, const std::vector<int64_t>& ids,
                                            const std::set<std::string, std::less<>>* volumes, bool desc,
                                            int64_t offset, int64_t want) {
  struct Key {
    std::string k, p, v;
    int64_t id;
  };
  std::vector<Key> keys;
  keys.reserve(ids.size());
  auto st = ZAR_TRY(conn.Prepare("SELECT LOWER(name), path, volume FROM files WHERE rowid = ?"));
  for (int64_t id : ids) {
    st.Reset();
    ZAR_CHECK(st.Bind(1, id));
    // The hits come from the same snapshot, whose writers keep the text indexes and the
    // rows in step.
    if (!ZAR_TRY(st.Step())) return Fail(missingRow(conn, id));
    if (volumes && !volumes->contains(st.TextView(2))) continue;
    keys.push_back({st.Text(0), st.Text(1), st.Text(2), id});
  }
  st.Reset();
  // SQLite's BINARY collation compares bytes, as std::string does.
  auto less = [desc](const Key& a, const Key& b) {
    if (int c = a.k.compare(b.k); c != 0) return desc ? c > 0 : c < 0;
    if (int c = a.p.compare(b.p); c != 0) return c < 0;
    return a.v < b.v;
  };
  std::vector<int64_t> out;
  if (offset >= static_cast<int64_t>(keys.size())) return out;
  size_t end = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(keys.size()), offset + want));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(), less);
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) out.push_back(keys[i].id);
  return out;
}

// The whole records of rows, in the given order.
Result<std::vector<Record>> recordsByRowid(Conn& conn, const std::vector<int64_t>& rows) {
  std::vector<Record> out;
  out.reserve(rows.size());
  auto st = ZAR_TRY(conn.Prepare("SELECT " + std::string(kRecordColumns) + " FROM files WHERE rowid = ?"));
  for (int64_t id : rows) {
    st.Reset();
    ZAR_CHECK(st.Bind(1, id));
    if (!ZAR_TRY(st.Step())) return Fail(missingRow(conn, id));
    out.push_back(ZAR_TRY(scanRecord(st, 0)));
  }
  st.Reset();
  return out;
}

// Whether walking the name index is cheaper than reading every hit's key: the walk
// passes about want * rows / hits entries, the sort reads hits rows, and an entry of
// the walk costs about a tenth of a row read.
bool walkIsCheaper(int64_t hits, int64_t rows, int64_t want) {
  constexpr int64_t kRowReadPerEntry = 10;
  return static_cast<double>(want) * static_cast<double>(rows) <
         static_cast<double>(kRowReadPerEntry) * static_cast<double>(hits) * static_cast<double>(hits);
}

// The page of an idsAlonePage request, and the number of all its hits when the volume
// restriction leaves every row of the store in (without it no row of files is read to
// count them).
Result<SearchHitPage> pageFromHitIds(const Store& store, Conn& conn, const SearchHitOpts& o, int64_t page,
                                     int64_t offset, std::vector<int64_t>& page_rows, int64_t& hits) {
  SearchHitPage out;
  std::string text(base::TrimUnicodeSpace(o.Text));
  const auto kept = ZAR_TRY(keptTextHitIds(store, conn, text));
  const std::vector<int64_t>& ids = kept->ids;
  hits = static_cast<int64_t>(ids.size());
  std::set<std::string, std::less<>> wanted;
  const bool every_volume = o.Volumes.empty() || ZAR_TRY(holdsOnlyVolumes(conn, o.Volumes));
  if (!every_volume) {
    for (const auto& v : o.Volumes) wanted.insert(std::string(volumeOrHome(v)));
  }
  if (every_volume) out.Total = static_cast<int64_t>(ids.size());
  if (ids.empty()) return out;
  const auto* volumes = every_volume ? nullptr : &wanted;
  const int64_t want = page + 1;
  const bool desc = descending(o.Order);
  std::vector<int64_t> rows;
  int64_t stored = 0;
  if (!desc && ZAR_TRY(hasNameOrderIndex(conn))) {
    // The largest row id stands in for the row count, which only a walk of a table could give.
    stored = ZAR_TRY(countOf(conn, "SELECT COALESCE(MAX(rowid), 0) FROM files"));
  }
  const bool walked = stored > 0 && walkIsCheaper(static_cast<int64_t>(ids.size()), stored, offset + want);
  if (walked) {
    rows = ZAR_TRY(walkNameOrder(conn, ids, volumes, offset, want));
  } else {
    rows = ZAR_TRY(sortHitsByName(conn, ids, volumes, desc, offset, want));
  }
  out.Records = ZAR_TRY(recordsByRowid(conn, rows));
  if (walked && !inNameOrder(out.Records)) {
    return Fail(conn.Damaged("index is damaged: the name index lists rows out of their order"));
  }
  // Every row id names a row of the snapshot the records were read in.
  if (out.Records.size() == rows.size()) page_rows = std::move(rows);
  return out;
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
  // A page reads a row per hit and a body per snippet: one snapshot takes the
  // connection's locks once instead of once per statement.
  auto snapshot = ZAR_TRY(base::sqlite::ReadTx::Begin(*conn));
  SearchHitPage out;
  std::vector<int64_t> rowids;
  int64_t matches = 0;
  if (idsAlonePage(opts)) {
    out = ZAR_TRY(pageFromHitIds(store, *conn, opts, page, offset, rowids, matches));
  } else {
    HitRows rows = hitRowsSQL(*hits);
    auto st = ZAR_TRY(conn->Prepare(searchHitQuery(rows, opts, false, nullptr)));
    ZAR_CHECK(bindValues(st, rows.args));
    int n = static_cast<int>(rows.args.size());
    ZAR_CHECK(st.Bind(n + 1, page + 1));
    ZAR_CHECK(st.Bind(n + 2, offset));
    while (ZAR_TRY(st.Step())) out.Records.push_back(ZAR_TRY(scanRecord(st, 0)));
  }
  if (static_cast<int64_t>(out.Records.size()) > page) {
    out.Records.resize(static_cast<size_t>(page));
    if (!rowids.empty()) rowids.resize(static_cast<size_t>(page));
    out.More = true;
  }
  ZAR_CHECK(attachSnippets(store, *conn, out.Records, opts.Text, rowids, matches));
  ZAR_CHECK(enrichLinks(*conn, out.Records));
  return out;
}

Result<int64_t> SearchHitCount(const Store& store, const SearchHitOpts& request) {
  auto conn = ZAR_TRY(store.readConn());
  SearchHitOpts opts = request;
  if (ZAR_TRY(holdsOnlyVolumes(*conn, opts.Volumes))) opts.Volumes.clear();
  auto hits = searchHitUnion(opts);
  if (!hits) return int64_t{0};
  if (opts.Volumes.empty() && idsAlonePage(opts)) {
    // The same set a page of this search counts, so the two agree and share one pass.
    auto snapshot = ZAR_TRY(base::sqlite::ReadTx::Begin(*conn));
    const auto ids = ZAR_TRY(keptTextHitIds(store, *conn, base::TrimUnicodeSpace(opts.Text)));
    return static_cast<int64_t>(ids->ids.size());
  }
  HitRows rows = hitRowsSQL(*hits);
  // Every row id of the union names a row of files, so without a filter the union alone
  // is counted and no row of files is read.
  std::string sql = hits->hits && hits->filter.text.empty()
                        ? "WITH " + rows.cte + "\nSELECT COUNT(*) FROM hits"
                        : (rows.cte.empty() ? std::string() : "WITH " + rows.cte + "\n") + "SELECT COUNT(*)\n" + rows.from;
  auto st = ZAR_TRY(conn->Prepare(sql));
  ZAR_CHECK(bindValues(st, rows.args));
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
  HitRows rows = hitRowsSQL(*hits);
  auto st = ZAR_TRY(lease->Prepare(searchHitQuery(rows, opts, true, &sort_key)));
  ZAR_CHECK(bindValues(st, rows.args));
  ZAR_CHECK(st.Bind(static_cast<int>(rows.args.size()) + 1, limit));
  it.cursor_ = std::make_unique<SearchHitIterator::Cursor>(SearchHitIterator::Cursor{std::move(lease), std::move(st)});
  it.sort_key_ = std::move(sort_key);
  return it;
}

Status EnrichSearchHits(const Store& store, std::vector<Record>& records, std::string_view text) {
  if (records.empty()) return {};
  auto conn = ZAR_TRY(store.readConn());
  ZAR_CHECK(attachSnippets(store, *conn, records, text));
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
