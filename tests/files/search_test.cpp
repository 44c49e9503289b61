#include "files/query/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/pathutil.h"
#include "base/sqlite.h"
#include "files/index/paths.h"
#include "files/query/query.h"
#include "files/index/store.h"
#include "tempdir.h"

namespace zar::files {
namespace {

struct FileSpec {
  std::string volume = "home";
  std::string rel;
  int64_t size = 1;
  base::Time modified = base::Time::Date(2024, 1, 1, 12);
  std::optional<base::Time> created;
  std::string body;
  std::optional<std::string> link_target;
  std::optional<std::string> stored;  // a stored path other than "@<volume>/<rel>"
  std::string hash;
};

Record makeRecord(const FileSpec& s) {
  Record r;
  r.Volume = s.volume;
  r.Path = s.stored ? *s.stored : FormatZarPath(s.volume, s.rel);
  r.Name = s.rel.substr(s.rel.rfind('/') == std::string::npos ? 0 : s.rel.rfind('/') + 1);
  r.Extension = base::LowerExt(r.Name);
  r.Size = s.size;
  r.Modified = s.modified;
  r.Created = s.created;
  r.Permissions = "0644";
  r.Kind = "text";
  r.Mime = "text/plain";
  r.FirstSeen = base::Time::Date(2024, 6, 1);
  r.Hash = s.hash;
  if (!s.body.empty()) {
    r.IndexText = s.body;
    r.IndexTextOK = true;
  }
  if (s.link_target) {
    r.LinkOK = true;
    r.Link = LinkIndex{*s.link_target, "file", "", "ok"};
  }
  return r;
}

class SearchTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<Store> open(std::string_view name) {
    auto s = Store::Open(Path(name));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  void put(Store& store, const std::vector<FileSpec>& specs) {
    std::vector<Record> recs;
    for (const auto& s : specs) recs.push_back(makeRecord(s));
    auto st = store.UpsertBatch(recs);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  static SearchHitOpts opts(std::string_view query) {
    auto q = ParseQuery(query);
    EXPECT_TRUE(q.has_value()) << query;
    SearchHitOpts o;
    if (q) {
      o.Text = q->Text;
      o.Ext = q->Ext;
      o.Filters = q->Filters;
    }
    return o;
  }
  static SearchHitPage page(const Store& store, const SearchHitOpts& o) {
    auto r = SearchHits(store, o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : SearchHitPage{};
  }
  static std::vector<std::string> paths(const Store& store, const SearchHitOpts& o) {
    std::vector<std::string> out;
    for (const auto& r : page(store, o).Records) out.push_back(r.Path);
    return out;
  }
  static int64_t count(const Store& store, const SearchHitOpts& o) {
    auto r = SearchHitCount(store, o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : -1;
  }
  static std::vector<SearchHit> drain(SearchHitIterator& it) {
    std::vector<SearchHit> out;
    for (;;) {
      auto h = it.Next();
      EXPECT_TRUE(h.has_value()) << h.error().Message();
      if (!h || !*h) break;
      out.push_back(std::move(**h));
    }
    return out;
  }
};

using Paths = std::vector<std::string>;

TEST_F(SearchTest, NoQueryFindsNothingWithoutTouchingTheIndex) {
  auto store = open("db/files.sqlite");
  put(*store, {{.rel = "a.md"}});
  for (std::string_view text : {"", "   \t "}) {
    SearchHitOpts o;
    o.Text = std::string(text);
    o.Volumes = {"home"};
    auto p = page(*store, o);
    EXPECT_TRUE(p.Records.empty());
    EXPECT_FALSE(p.More);
    EXPECT_EQ(count(*store, o), 0);
    auto it = OpenSearchHitIterator(*store, o);
    ASSERT_TRUE(it.has_value());
    EXPECT_TRUE(drain(*it).empty());
  }
  // A closed store shows that no statement ran.
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_TRUE(SearchHits(*store, SearchHitOpts{}).has_value());
  EXPECT_FALSE(SearchHits(*store, opts("type:md")).has_value());
}

TEST_F(SearchTest, FiltersAloneListRowsByLowerCasedNameThenPath) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "b/Zeta.md"}, {.rel = "a/alpha.md"}, {.rel = "c/ALPHA.md"}, {.rel = "Beta.md"},
               {.rel = "notes.txt"}, {.rel = "Makefile"}, {.rel = "LICENSE"}});
  EXPECT_EQ(paths(*store, opts("type:md")),
            (Paths{"@home/a/alpha.md", "@home/c/ALPHA.md", "@home/Beta.md", "@home/b/Zeta.md"}));
  EXPECT_EQ(count(*store, opts("type:md")), 4);
  EXPECT_EQ(paths(*store, opts("ext:none")), (Paths{"@home/LICENSE", "@home/Makefile"}));
}

TEST_F(SearchTest, PagesHoldAtMostOneHundredAndTellMore) {
  auto store = open("files.sqlite");
  std::vector<FileSpec> specs;
  for (int i = 0; i < 101; ++i) specs.push_back({.rel = fmt::format("doc-{:03d}.txt", i)});
  put(*store, specs);

  struct Case {
    int64_t limit, offset;
    size_t n;
    bool more;
    std::string first;
  } cases[] = {
      {0, 0, 100, true, "@home/doc-000.txt"},   {500, 0, 100, true, "@home/doc-000.txt"},
      {100, -5, 100, true, "@home/doc-000.txt"}, {101, 0, 100, true, "@home/doc-000.txt"},
      {100, 1, 100, false, "@home/doc-001.txt"}, {10, 95, 6, false, "@home/doc-095.txt"},
      {7, 200, 0, false, ""},
  };
  for (const auto& c : cases) {
    SearchHitOpts o = opts("ext:txt");
    o.Limit = c.limit;
    o.Offset = c.offset;
    auto p = page(*store, o);
    EXPECT_EQ(p.Records.size(), c.n) << c.limit << "/" << c.offset;
    EXPECT_EQ(p.More, c.more) << c.limit << "/" << c.offset;
    if (!p.Records.empty()) {
      EXPECT_EQ(p.Records[0].Path, c.first);
    }
  }
  EXPECT_EQ(count(*store, opts("ext:txt")), 101);

  // The stream has no cap but defaults to 100.
  SearchHitOpts o = opts("ext:txt");
  auto it = OpenSearchHitIterator(*store, o);
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(drain(*it).size(), 100u);
  o.Limit = 1000;
  it = OpenSearchHitIterator(*store, o);
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(drain(*it).size(), 101u);
}

TEST_F(SearchTest, ShortTextMatchesNamesAndPathsLiterally) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "Xab.txt"}, {.rel = "AB/deep.txt"}, {.rel = "a%b.txt"}, {.rel = "axb.txt"},
               {.rel = "a_b.txt"}, {.rel = "q.txt", .body = "ab ab"}});
  // Two characters: any ASCII case, in the name or the path; the body still counts.
  EXPECT_EQ(paths(*store, opts("aB")), (Paths{"@home/AB/deep.txt", "@home/q.txt", "@home/Xab.txt"}));
  // LIKE wildcards in the text match themselves only.
  EXPECT_EQ(paths(*store, opts("%b")), (Paths{"@home/a%b.txt"}));
  EXPECT_EQ(paths(*store, opts("_b")), (Paths{"@home/a_b.txt"}));
  // Three characters go through the path trigram table, also case-insensitively.
  EXPECT_EQ(paths(*store, opts("A%B")), (Paths{"@home/a%b.txt"}));
  EXPECT_EQ(paths(*store, opts("EEP")), (Paths{"@home/AB/deep.txt"}));
}

TEST_F(SearchTest, TextBranchesUnionEachRowOnceUnderTheFilters) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "report.txt", .body = "the yearly report of the club"},
               {.rel = "notes.md", .body = "see the Report for details"},
               {.rel = "report-link.zlink", .link_target = "@home/archive/Quarterly.pdf"},
               {.rel = "other.txt", .body = "nothing here"},
               {.volume = "media", .rel = "report.mp3", .size = 5000}});
  EXPECT_EQ(paths(*store, opts("report")),
            (Paths{"@home/notes.md", "@home/report-link.zlink", "@media/report.mp3", "@home/report.txt"}));
  EXPECT_EQ(count(*store, opts("report")), 4);
  // The link target is searched through its own trigram table.
  EXPECT_EQ(paths(*store, opts("quarter")), (Paths{"@home/report-link.zlink"}));
  // Body words: all required, any case and order.
  EXPECT_EQ(paths(*store, opts("CLUB yearly")), (Paths{"@home/report.txt"}));

  SearchHitOpts o = opts("report type:txt");
  EXPECT_EQ(paths(*store, o), (Paths{"@home/report.txt"}));
  o = opts("report size:1kb..");
  EXPECT_EQ(paths(*store, o), (Paths{"@media/report.mp3"}));
  o = opts("report");
  o.Volumes = {""};
  EXPECT_EQ(count(*store, o), 3);
  o.Volumes = {"media", "nowhere"};
  EXPECT_EQ(paths(*store, o), (Paths{"@media/report.mp3"}));
  EXPECT_EQ(count(*store, o), 1);
  // Volumes that cover every row of the store count like no restriction.
  o.Volumes = {"nowhere", "media", ""};
  EXPECT_EQ(count(*store, o), 4);
}

// A search asked again after a write sees the write, in its page and in its count,
// however the hits of the earlier asking were kept.
TEST_F(SearchTest, RepeatedTextSearchFollowsWrites) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "a.txt", .body = "quarterly figures"}, {.rel = "b.txt", .body = "nothing"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(paths(*store, opts("quarterly")), (Paths{"@home/a.txt"}));
    EXPECT_EQ(count(*store, opts("quarterly")), 1);
  }
  put(*store, {{.rel = "c.txt", .body = "the quarterly report"}});
  EXPECT_EQ(paths(*store, opts("quarterly")), (Paths{"@home/a.txt", "@home/c.txt"}));
  EXPECT_EQ(count(*store, opts("quarterly")), 2);
  auto st = store->DeleteVolume("home", "@home/a.txt");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(count(*store, opts("quarterly")), 1);
  auto p = page(*store, opts("quarterly"));
  EXPECT_EQ(p.Total, 1);
  ASSERT_EQ(p.Records.size(), 1u);
  EXPECT_EQ(p.Records[0].Path, "@home/c.txt");
  // Another text on the same readers is not answered from the first one's hits.
  EXPECT_EQ(paths(*store, opts("figures")), Paths{});
  EXPECT_EQ(paths(*store, opts("report")), (Paths{"@home/c.txt"}));
}

TEST_F(SearchTest, ExtraPathsAreHitsUnlessFiltersExcludeThem) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "a.txt"}, {.rel = "b.md"}, {.rel = "match.txt"}, {.volume = "media", .rel = "c.txt"}});
  SearchHitOpts o = opts("match");
  o.ExtraPaths = {"@home/a.txt", "@home/b.md"};
  EXPECT_EQ(paths(*store, o), (Paths{"@home/a.txt", "@home/b.md", "@home/match.txt"}));
  o = opts("match ext:txt");
  o.ExtraPaths = {"@home/a.txt", "@home/b.md"};
  EXPECT_EQ(paths(*store, o), (Paths{"@home/a.txt", "@home/match.txt"}));

  SearchHitOpts bare;
  bare.ExtraPaths = {"@home/b.md", "@home/missing.txt", "@media/c.txt"};
  EXPECT_EQ(paths(*store, bare), (Paths{"@home/b.md", "@media/c.txt"}));
  EXPECT_EQ(count(*store, bare), 2);
  bare.Volumes = {"home"};
  EXPECT_EQ(paths(*store, bare), (Paths{"@home/b.md"}));
}

TEST_F(SearchTest, BoundsInSqlAgreeWithMatches) {
  auto store = open("files.sqlite");
  std::vector<FileSpec> specs;
  const base::Time times[] = {base::Time::Date(2024, 3, 4, 23, 59, 59, 999999999), base::Time::Date(2024, 3, 5),
                              base::Time::Date(2024, 3, 5, 0, 0, 0, 1), base::Time::Date(2024, 3, 5, 23, 59, 59, 5),
                              base::Time::Date(2024, 3, 6), base::Time::Date(2025, 1, 1)};
  const int64_t sizes[] = {0, 1023, 1024, 1536, 2048, 1048576};
  int n = 0;
  for (const auto& t : times)
    for (int64_t s : sizes) specs.push_back({.rel = fmt::format("f{:02d}.bin", n++), .size = s, .modified = t});
  put(*store, specs);
  auto all = store->All();
  ASSERT_TRUE(all.has_value());

  for (std::string_view q : {"modified:2024-03-05..2024-03-05", "modified:..2024-03-04", "modified:2024-03-06..",
                             "size:1kb..1.5kb", "size:..1023", "size:2kb.. modified:2024-03-05..2024-12-31",
                             "modified:2024-03-06.. modified:..2024-03-04"}) {
    SearchHitOpts o = opts(q);
    o.Limit = 100;
    std::vector<std::string> expected;
    for (const auto& r : *all)
      if (o.Filters.Matches(r)) expected.push_back(r.Path);
    std::sort(expected.begin(), expected.end());  // names equal paths' order here
    EXPECT_EQ(paths(*store, o), expected) << q;
    EXPECT_EQ(count(*store, o), static_cast<int64_t>(expected.size())) << q;
  }
}

TEST_F(SearchTest, SnippetsAndLinkStateOnPages) {
  auto store = open("files.sqlite");
  std::string long_body;
  for (int i = 0; i < 60; ++i) long_body += fmt::format("word{} ", i);
  long_body += "needle";
  for (int i = 0; i < 60; ++i) long_body += fmt::format(" tail{}", i);
  put(*store, {{.rel = "long.txt", .body = long_body},
               {.rel = "needle.txt"},
               {.rel = "needle.zlink", .link_target = "@home/long.txt"}});
  auto p = page(*store, opts("needle"));
  ASSERT_EQ(p.Records.size(), 3u);
  const Record& long_rec = p.Records[0];
  ASSERT_EQ(long_rec.Path, "@home/long.txt");
  EXPECT_NE(long_rec.Snippet.find("needle"), std::string::npos);
  EXPECT_TRUE(base::HasPrefix(long_rec.Snippet, "\u2026")) << long_rec.Snippet;
  EXPECT_TRUE(base::HasSuffix(long_rec.Snippet, "\u2026")) << long_rec.Snippet;
  EXPECT_LE(base::Split(long_rec.Snippet, " ").size(), 16u) << long_rec.Snippet;
  EXPECT_EQ(p.Records[1].Snippet, "");  // name match only
  EXPECT_FALSE(p.Records[1].LinkOK);
  ASSERT_TRUE(p.Records[2].LinkOK);
  EXPECT_EQ(p.Records[2].Link->Target, "@home/long.txt");
}

// Large bodies take their snippets from the text around their matches, for a word in
// many of them and for one in few (the positions asked for in one pass or row by row);
// the same page without the bodies' marks (an index made before them) reads the whole
// bodies. Either way every snippet is the one FTS5 gives.
TEST_F(SearchTest, SnippetsOfLargeBodiesAreFts5Snippets) {
  auto store = open("files.sqlite");
  std::vector<FileSpec> specs;
  for (int f = 0; f < 12; ++f) {
    std::string body;
    for (int i = 0; i < 12000; ++i) {
      if (i == 450 * f + 5) body += "ending. ";
      if (i == 450 * f + 6 || i == 450 * f + 130 || (f % 4 == 0 && i == 11999)) {
        body += f % 3 == 0 ? "Needle rare " : "needle ";
      } else {
        body += fmt::format("w{}{}", i % 97, i % 13 == 0 ? ", " : " ");
      }
    }
    specs.push_back({.rel = fmt::format("big{:02}.txt", f), .size = static_cast<int64_t>(body.size()), .body = body});
  }
  specs.push_back({.rel = "small.txt", .size = 30, .body = "a small needle in a rare file"});
  put(*store, specs);
  auto fts5Snippet = [&](const std::string& match, const std::string& path) {
    auto c = store->readConn();
    EXPECT_TRUE(c.has_value());
    auto st = (*c)->Prepare(
        "SELECT snippet(files_fts, 0, '', '', '\u2026', 16) FROM files_fts JOIN files ON files.rowid = files_fts.rowid "
        "WHERE files_fts MATCH ? AND files.path = ?");
    EXPECT_TRUE(st && st->BindAll(match, path));
    return st && st->Step().value_or(false) ? st->Text(0) : std::string("(none)");
  };
  auto check = [&](const char* query, const char* match, size_t want) {
    SCOPED_TRACE(query);
    auto p = page(*store, opts(query));
    ASSERT_EQ(p.Records.size(), want);
    for (const Record& r : p.Records) EXPECT_EQ(r.Snippet, fts5Snippet(match, r.Path)) << r.Path;
  };
  ASSERT_NO_FATAL_FAILURE(check("needle", "\"needle\"", 13));
  ASSERT_NO_FATAL_FAILURE(check("rare", "\"rare\"", 5));
  ASSERT_NO_FATAL_FAILURE(check("needle rare", "\"needle\" \"rare\"", 5));
  {
    auto c = store->readConn();
    ASSERT_TRUE(c.has_value());
  }
  ASSERT_TRUE(store->Close());
  {
    auto c = base::sqlite::Conn::Open(Path("files.sqlite"));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Exec("DROP TABLE files_body_marks"));
  }
  auto old = Store::OpenReadOnly(Path("files.sqlite"));
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  store = *old;
  ASSERT_NO_FATAL_FAILURE(check("needle", "\"needle\"", 13));
}

// Copies of one file on a page share one cut of their body; a body that differs under
// the same content hash and size (text kept from an earlier read) still gets its own.
TEST_F(SearchTest, SnippetsOfCopiesAreEachTheirBodysFts5Snippet) {
  auto store = open("files.sqlite");
  const std::string licence = "Copyright the authors. Permission is granted to use the needle freely.";
  const std::string other = "Copyright the authors. Permission is granted to sew the needle gently.";
  const std::string wide = "Copyright Ren\u00e9 Dupr\u00e9. Permission is granted to use the needle freely.";
  const std::string h1(64, 'a'), h2(64, 'b');
  const auto sz = static_cast<int64_t>(licence.size());
  ASSERT_EQ(other.size(), licence.size());
  std::vector<FileSpec> specs = {
      {.rel = "a/copyright", .size = sz, .body = licence, .hash = h1},
      {.rel = "b/copyright", .size = sz, .body = licence, .hash = h1},
      {.rel = "c/copyright", .size = sz, .body = other, .hash = h1},
      {.rel = "d/copyright", .size = sz, .body = licence, .hash = h1},
      {.rel = "e/copyright", .size = sz, .body = licence, .hash = h2},
      {.rel = "f/licence", .size = 40, .body = wide, .hash = h2},
      {.rel = "g/licence", .size = 40, .body = wide, .hash = h2},
      {.rel = "h/licence", .size = 40, .body = "no such word here", .hash = h2},
  };
  put(*store, specs);
  std::map<std::string, std::string> want;
  {
    auto c = store->readConn();
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->Prepare(
        "SELECT files.path, snippet(files_fts, 0, '', '', '\u2026', 16) FROM files_fts JOIN files ON files.rowid = "
        "files_fts.rowid WHERE files_fts MATCH '\"needle\"'");
    ASSERT_TRUE(st);
    while (st->Step().value_or(false)) want[st->Text(0)] = st->Text(1);
  }
  ASSERT_EQ(want.size(), 7u);
  ASSERT_NE(want["@home/a/copyright"], want["@home/c/copyright"]);
  auto p = page(*store, opts("needle"));
  ASSERT_EQ(p.Records.size(), 7u);
  for (const Record& r : p.Records) EXPECT_EQ(r.Snippet, want[r.Path]) << r.Path;
}

// A large body's text around its matches may come from the file it was read from, and
// every snippet stays the one FTS5 gives from the index: for a plain file, one past the
// text limit and one whose body ends in a plugin's supplement (the file's own bytes),
// and for a file written again since (under a new stamp, or under its old one with
// other words), a converted document of the body's length and tokens, and one whose
// body is text drawn from it (the index's body).
TEST_F(SearchTest, SnippetsOfLargeBodiesFromTheirFilesAreFts5Snippets) {
  auto words = [](int n, int needle_every, int shift) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i % needle_every == needle_every - 1) out += i % 3 == 0 ? "Needle. " : "needle ";
      out += fmt::format("w{}{}", (i + shift) % 97, i % 13 == 0 ? ", " : " ");
    }
    return out;
  };
  const std::string plain = words(12000, 4000, 0);
  // The same length and tokens as plain, other bytes between them.
  std::string semicolons = plain;
  std::replace(semicolons.begin(), semicolons.end(), ',', ';');
  std::string late_semicolons = plain;
  std::replace(late_semicolons.begin() + 4096, late_semicolons.end(), ',', ';');
  std::string huge = words(300000, 70000, 5);
  ASSERT_GT(huge.size(), size_t{1} << 20);
  std::string clipped = huge.substr(0, size_t{1} << 20);
  // After indexing a file may be written again (rewritten), under a new stamp or its old one.
  struct Case {
    std::string rel, file, body, supplement, rewritten;
    bool new_stamp = false;
  };
  std::string nettles = plain;
  for (size_t at = 0; (at = nettles.find("eedle", at)) != std::string::npos; at += 5) nettles.replace(at, 5, "ettle");
  const std::vector<Case> cases = {
      {.rel = "plain.txt", .file = plain, .body = plain},
      {.rel = "huge.txt", .file = huge, .body = clipped},
      {.rel = "supplement.txt", .file = plain, .body = plain, .supplement = "a needle from a plugin"},
      {.rel = "changed.txt", .file = plain, .body = plain, .rewritten = late_semicolons, .new_stamp = true},
      {.rel = "restamped.txt", .file = plain, .body = plain, .rewritten = nettles},
      {.rel = "converted.txt", .file = semicolons, .body = plain},
      {.rel = "drawn.json", .file = "{\"text\": \"" + plain + "\", \"more\": \"" + plain + "\"}", .body = plain},
  };
  Mkdir("tree");
  std::vector<Record> recs;
  std::vector<struct stat> stamps;
  for (const Case& c : cases) {
    Write("tree/" + c.rel, c.file);
    struct stat st{};
    ASSERT_EQ(::stat(Path("tree/" + c.rel).c_str(), &st), 0);
    stamps.push_back(st);
    Record r = makeRecord({.rel = c.rel, .body = c.body});
    r.Size = st.st_size;
    r.Modified = base::Time::FromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    r.FTSSupplement = c.supplement;
    recs.push_back(std::move(r));
  }
  auto store = open("files.sqlite");
  ASSERT_TRUE(store->UpsertBatch(recs).has_value());
  ASSERT_TRUE(store->WriteMeta({.Volume = "home", .ScannedAt = base::Time::Date(2024, 6, 1), .Root = Path("tree")}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.rewritten.empty()) continue;
    Write("tree/" + c.rel, c.rewritten);
    timespec times[2] = {stamps[i].st_atim, stamps[i].st_mtim};
    if (c.new_stamp) times[1].tv_sec += 7;
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("tree/" + c.rel).c_str(), times, 0), 0);
  }
  std::map<std::string, std::string> want;
  {
    auto conn = store->readConn();
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->Prepare(
        "SELECT files.path, snippet(files_fts, 0, '', '', '\u2026', 16) FROM files_fts JOIN files ON files.rowid = "
        "files_fts.rowid WHERE files_fts MATCH '\"needle\"'");
    ASSERT_TRUE(st);
    while (st->Step().value_or(false)) want[st->Text(0)] = st->Text(1);
  }
  ASSERT_EQ(want.size(), cases.size());
  auto check = [&](const Store& st) {
    auto p = page(st, opts("needle"));
    ASSERT_EQ(p.Records.size(), cases.size());
    for (const Record& r : p.Records) EXPECT_EQ(r.Snippet, want[r.Path]) << r.Path;
  };
  // A server's readers map the index; a command's read it through a small page cache.
  ASSERT_NO_FATAL_FAILURE(check(*store));
  ASSERT_TRUE(store->Close());
  auto command = Store::OpenReadOnly(Path("files.sqlite"), PageReads::Once);
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  ASSERT_NO_FATAL_FAILURE(check(**command));
}

TEST_F(SearchTest, SortKeysDirectionAndTies) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "b/same.txt", .size = 3, .created = base::Time::Date(2024, 2, 1)},
               {.rel = "a/same.txt", .size = 3},
               {.rel = "Big.md", .size = 9, .modified = base::Time::Date(2023, 1, 1),
                .created = base::Time::Date(2024, 1, 1)},
               {.rel = "tiny.log", .size = 1, .modified = base::Time::Date(2025, 1, 1)}});
  auto sorted = [&](std::string_view sort, std::string_view order) {
    SearchHitOpts o = opts("size:0..");
    o.Sort = std::string(sort);
    o.Order = std::string(order);
    return paths(*store, o);
  };
  const Paths by_name = {"@home/Big.md", "@home/a/same.txt", "@home/b/same.txt", "@home/tiny.log"};
  EXPECT_EQ(sorted("colour", ""), by_name);
  EXPECT_EQ(sorted(" NAME ", "asc"), by_name);
  // Ties on the key stay in ascending path order when descending.
  EXPECT_EQ(sorted("name", "DESC"), (Paths{"@home/tiny.log", "@home/a/same.txt", "@home/b/same.txt", "@home/Big.md"}));
  EXPECT_EQ(sorted("size", "Desc"), (Paths{"@home/Big.md", "@home/a/same.txt", "@home/b/same.txt", "@home/tiny.log"}));
  EXPECT_EQ(sorted("ext", ""), (Paths{"@home/tiny.log", "@home/Big.md", "@home/a/same.txt", "@home/b/same.txt"}));
  EXPECT_EQ(sorted("modified", ""), (Paths{"@home/Big.md", "@home/a/same.txt", "@home/b/same.txt", "@home/tiny.log"}));
  // Rows without a creation time come first ascending and last descending.
  EXPECT_EQ(sorted("created", ""), (Paths{"@home/a/same.txt", "@home/tiny.log", "@home/Big.md", "@home/b/same.txt"}));
  EXPECT_EQ(sorted("created", "desc"),
            (Paths{"@home/b/same.txt", "@home/Big.md", "@home/a/same.txt", "@home/tiny.log"}));
}

// Text pages in name order come from the hit row ids: by walking the name index when
// hits are many, by reading each hit's key when few, descending, restricted to a
// volume, and on a file made before the name index (read-only: no index; reopened for
// writing: the index is added). Every way gives the order of the full sort.
TEST_F(SearchTest, TextPagesInNameOrderAgreeWithTheFullSortWithAndWithoutTheNameIndex) {
  std::string db = "db/files.sqlite";
  auto store = open(db);
  struct Row {
    std::string volume, path, name;
    bool common, rare;
  };
  std::vector<Row> rows;
  std::vector<FileSpec> specs;
  for (int i = 0; i < 400; ++i) {
    FileSpec f;
    f.volume = i % 5 == 0 ? "work" : "home";
    // Names repeat across folders and differ in case, so ties fall to the path.
    std::string name = (i % 3 == 0 ? "Note-" : "note-") + std::to_string(i % 37) + ".txt";
    if (i % 50 == 7) name = "Common-list-" + std::to_string(i) + ".txt";  // found by its path alone
    f.rel = fmt::format("d{}/{}/{}", i % 7, i, name);
    bool common = i % 4 != 0, rare = i % 97 == 3;
    f.body = std::string("alpha ") + (common ? "common " : "") + (rare ? "rarity " : "") + "omega";
    rows.push_back({f.volume, FormatZarPath(f.volume, f.rel), name,
                    common || name.starts_with("Common"), rare});
    specs.push_back(std::move(f));
  }
  put(*store, specs);

  auto expected = [&](bool common, bool desc, const std::vector<std::string>& volumes, int64_t offset,
                      int64_t limit) {
    std::vector<const Row*> hits;
    for (const Row& r : rows) {
      if ((common ? r.common : r.rare) &&
          (volumes.empty() || std::find(volumes.begin(), volumes.end(), r.volume) != volumes.end()))
        hits.push_back(&r);
    }
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::sort(hits.begin(), hits.end(), [&](const Row* a, const Row* b) {
      std::string ka = lower(a->name), kb = lower(b->name);
      if (ka != kb) return desc ? ka > kb : ka < kb;
      if (a->path != b->path) return a->path < b->path;
      return a->volume < b->volume;
    });
    Paths out;
    for (int64_t i = offset; i < static_cast<int64_t>(hits.size()) && i < offset + limit; ++i)
      out.push_back(hits[static_cast<size_t>(i)]->path);
    return std::pair{out, static_cast<int64_t>(hits.size())};
  };
  auto check = [&](const Store& st, std::string_view label) {
    struct Case {
      std::string text, order;
      std::vector<std::string> volumes;
      int64_t offset, limit;
    } cases[] = {
        {"common", "", {}, 0, 100},          {"common", "", {}, 150, 40},      {"common", "", {}, 290, 100},
        {"common", "desc", {}, 20, 30},      {"common", "", {"work"}, 10, 25}, {"common", "", {"home", "work"}, 0, 50},
        {"rarity", "", {}, 0, 100},          {"rarity", "desc", {}, 1, 2},     {"rarity", "", {"home"}, 0, 100},
    };
    for (const Case& c : cases) {
      SearchHitOpts o = opts(c.text);
      o.Order = c.order;
      o.Volumes = c.volumes;
      o.Offset = c.offset;
      o.Limit = c.limit;
      auto [want, total] = expected(c.text == "common", c.order == "desc", c.volumes, c.offset, c.limit);
      SCOPED_TRACE(fmt::format("{}: {} {} [{}] {}+{}", label, c.text, c.order, fmt::join(c.volumes, ","), c.offset,
                               c.limit));
      SearchHitPage p = page(st, o);
      Paths got;
      for (const auto& r : p.Records) got.push_back(r.Path);
      EXPECT_EQ(got, want);
      EXPECT_EQ(p.More, c.offset + c.limit < total);
      EXPECT_EQ(count(st, o), total);
      // A total comes with the page only when the restriction leaves every row in.
      if (p.Total) {
        EXPECT_EQ(*p.Total, total);
      }
      EXPECT_EQ(p.Total.has_value(), c.volumes.empty() || c.volumes.size() == 2);
    }
  };
  check(*store, "with the index");

  // A file from before the name index.
  ASSERT_TRUE(store->Close().has_value());
  store.reset();
  auto indexed = [&]() {
    auto c = base::sqlite::Conn::Open(Path(db));
    EXPECT_TRUE(c.has_value());
    auto st = c->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'files_name_order'");
    EXPECT_TRUE(st.has_value() && st->Step().value_or(false));
    bool has = st && st->Int64(0) == 1;
    *st = base::sqlite::Stmt();
    (void)c->Close();
    return has;
  };
  ASSERT_TRUE(indexed());
  {
    auto c = base::sqlite::Conn::Open(Path(db));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Exec("DROP INDEX files_name_order").has_value());
    (void)c->Close();
  }
  ASSERT_FALSE(indexed());
  {
    auto ro = Store::OpenReadOnly(Path(db));
    ASSERT_TRUE(ro.has_value()) << ro.error().Message();
    // An engine that may write the file migrates it instead of reading it as it is.
    EXPECT_TRUE((*ro)->Outdated());
    check(**ro, "read-only without the index");
    (void)(*ro)->Close();
  }
  store = open(db);
  EXPECT_TRUE(indexed());
  check(*store, "migrated");
  auto ro = Store::OpenReadOnly(Path(db));
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_FALSE((*ro)->Outdated());
  (void)(*ro)->Close();
}

// A k-way merge of per-store streams, as the engine runs it.
std::vector<SearchHit> merge(std::vector<SearchHitIterator>& its, std::string_view sort, std::string_view order) {
  std::vector<std::optional<SearchHit>> heads;
  for (auto& it : its) {
    auto h = it.Next();
    EXPECT_TRUE(h.has_value());
    heads.push_back(h ? std::move(*h) : std::nullopt);
  }
  std::vector<SearchHit> out;
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < heads.size(); ++i)
      if (heads[i] && (best < 0 || SearchHitLess(sort, order, *heads[i], *heads[best]))) best = static_cast<int>(i);
    if (best < 0) break;
    out.push_back(std::move(*heads[best]));
    auto h = its[best].Next();
    EXPECT_TRUE(h.has_value());
    heads[best] = h ? std::move(*h) : std::nullopt;
  }
  for (auto& it : its) EXPECT_TRUE(it.Close().has_value());
  return out;
}

// Damage SQLite cannot see but a search can: rows the text indexes name that the file
// table lacks (what a page overwritten from elsewhere in the file leaves), on both ways
// to a page. The search fails like SQLite's own damage errors, naming the file, and
// never answers a page with rows left out.
TEST_F(SearchTest, DamageThePageMeetsFailsTheSearch) {
  struct Case {
    std::string name;
    int rows;
    int hits;    // the first rows carry the word
    std::string damage;
  } cases[] = {
      {"walked", 60, 60, "DELETE FROM files WHERE path = '@home/d/f7.txt'"},
      {"sorted", 300, 3, "DELETE FROM files WHERE path = '@home/d/f1.txt'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = "db/" + c.name + ".sqlite";
    auto store = open(db);
    std::vector<FileSpec> specs;
    for (int i = 0; i < c.rows; ++i) {
      specs.push_back({.rel = "d/f" + std::to_string(i) + ".txt", .body = i < c.hits ? "alpha omega" : "omega"});
    }
    put(*store, specs);
    ASSERT_EQ(paths(*store, opts("alpha")).size(), static_cast<size_t>(c.hits));
    {
      auto raw = base::sqlite::Conn::Open(Path(db));
      ASSERT_TRUE(raw.has_value());
      ASSERT_TRUE(raw->Exec(c.damage).has_value());
    }
    auto r = SearchHits(*store, opts("alpha"));
    ASSERT_FALSE(r.has_value()) << r->Records.size() << " rows";
    EXPECT_TRUE(base::sqlite::IsDamaged(r.error())) << r.error().Message();
    EXPECT_NE(r.error().Message().find("index is damaged"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("(damaged database file \"" + Path(db) + "\""), std::string::npos)
        << r.error().Message();
  }
}

TEST_F(SearchTest, MergedStreamsFollowTheCombinedStoreOrder) {
  auto shared = open("db/files.sqlite");
  auto shard = open("volumes/v-1/index.sqlite");
  auto combined = open("combined.sqlite");
  std::vector<FileSpec> home = {
      {.rel = "eclair.txt", .size = 5, .created = base::Time::Date(2024, 1, 3)},
      {.rel = "\xc3\x89" "clair.txt", .size = 7},  // É: LOWER leaves it alone
      {.rel = "Zeta.MD", .size = 5, .modified = base::Time::Date(2024, 1, 1, 0, 0, 0, 500)},
      {.rel = "x/same.txt", .size = 2, .created = base::Time::Date(2024, 1, 2)},
      {.rel = "shared.txt", .size = 9},
  };
  std::vector<FileSpec> media = {
      {.volume = "media", .rel = "Alpha.txt", .size = 5, .created = base::Time::Date(2024, 1, 3)},
      {.volume = "media", .rel = "same.txt", .size = 2},
      {.volume = "media", .rel = "zeta.md", .size = 1, .modified = base::Time::Date(2024, 1, 1, 0, 0, 0, 50)},
  };
  // Equal stored paths in two volumes, ordered by volume.
  home.push_back({.volume = "b", .rel = "twin.txt", .size = 4, .stored = "twin.txt"});
  media.push_back({.volume = "a", .rel = "twin.txt", .size = 4, .stored = "twin.txt"});
  put(*shared, home);
  put(*shard, media);
  std::vector<FileSpec> all = home;
  all.insert(all.end(), media.begin(), media.end());
  put(*combined, all);

  for (std::string_view sort : {"name", "ext", "size", "created", "modified"}) {
    for (std::string_view order : {"asc", "desc"}) {
      SearchHitOpts o = opts("size:0..");
      o.Sort = std::string(sort);
      o.Order = std::string(order);
      o.Limit = 1000;
      std::vector<SearchHitIterator> its;
      for (const Store* s : {shared.get(), shard.get()}) {
        auto it = OpenSearchHitIterator(*s, o);
        ASSERT_TRUE(it.has_value()) << it.error().Message();
        its.push_back(std::move(*it));
      }
      std::vector<SearchHit> merged = merge(its, sort, order);
      Paths got;
      for (const auto& h : merged) got.push_back(h.Record.Volume + " " + h.Record.Path);
      Paths want;
      for (const auto& r : page(*combined, o).Records) want.push_back(r.Volume + " " + r.Path);
      EXPECT_EQ(got, want) << sort << " " << order;

      // The same order holds for hits that carry no sort column (records from elsewhere).
      std::vector<SearchHit> plain = merged;
      for (auto& h : plain) h = SearchHit{h.Record, "", false, false};
      std::reverse(plain.begin(), plain.end());
      std::stable_sort(plain.begin(), plain.end(),
                       [&](const SearchHit& a, const SearchHit& b) { return SearchHitLess(sort, order, a, b); });
      Paths plain_paths;
      for (const auto& h : plain) plain_paths.push_back(h.Record.Volume + " " + h.Record.Path);
      EXPECT_EQ(plain_paths, want) << sort << " " << order;
    }
  }
}

TEST_F(SearchTest, StreamHitsCarrySortKeysAndEnrichLater) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "one.txt", .created = base::Time::Date(2024, 5, 6, 7, 8, 9, 120000000), .body = "alpha beta"},
               {.rel = "two.txt", .body = "alpha"},
               {.rel = "alpha.zlink", .link_target = "@home/one.txt"}});
  SearchHitOpts o = opts("alpha");
  o.Sort = "created";
  auto it = OpenSearchHitIterator(*store, o);
  ASSERT_TRUE(it.has_value());
  auto hits = drain(*it);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_TRUE(hits[0].SortKeyNull);
  EXPECT_TRUE(hits[0].HasSortKey);
  EXPECT_EQ(hits[0].SortKey, "");
  EXPECT_EQ(hits[2].Record.Path, "@home/one.txt");
  EXPECT_EQ(hits[2].SortKey, "2024-05-06T07:08:09.12Z");
  EXPECT_FALSE(hits[2].SortKeyNull);
  for (const auto& h : hits) {
    EXPECT_EQ(h.Record.Snippet, "");
    EXPECT_FALSE(h.Record.LinkOK);
  }

  o.Sort = "modified";
  it = OpenSearchHitIterator(*store, o);
  ASSERT_TRUE(it.has_value());
  auto by_modified = drain(*it);
  ASSERT_FALSE(by_modified.empty());
  EXPECT_EQ(by_modified[0].SortKey, "2024-01-01T12:00:00Z");
  EXPECT_FALSE(by_modified[0].SortKeyNull);

  std::vector<Record> recs;
  for (auto& h : hits) recs.push_back(h.Record);
  ASSERT_TRUE(EnrichSearchHits(*store, recs, "alpha").has_value());
  EXPECT_TRUE(recs[0].LinkOK);  // alpha.zlink
  EXPECT_EQ(recs[1].Snippet, "alpha");
  EXPECT_EQ(recs[2].Snippet, "alpha beta");
  std::vector<Record> none;
  EXPECT_TRUE(EnrichSearchHits(*store, none, "alpha").has_value());
}

TEST_F(SearchTest, CloseIsIdempotentAndEndsTheStream) {
  auto store = open("files.sqlite");
  put(*store, {{.rel = "a.txt"}, {.rel = "b.txt"}});
  auto it = OpenSearchHitIterator(*store, opts("ext:txt"));
  ASSERT_TRUE(it.has_value());
  auto first = it->Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(it->Close().has_value());
  EXPECT_TRUE(it->Close().has_value());
  auto after = it->Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());

  SearchHitIterator empty;
  EXPECT_TRUE(empty.Close().has_value());
  auto none = empty.Next();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A drained stream stays at its end.
  it = OpenSearchHitIterator(*store, opts("ext:txt"));
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(drain(*it).size(), 2u);
  auto again = it->Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace zar::files
