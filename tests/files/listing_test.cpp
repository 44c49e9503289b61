// In-memory folder views: resolution, children, paging, reveal, sorting, folder search
// and the volume filters.
#include "files/query/listing.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_record.h"
#include "files/index/errors.h"

namespace zar::files {
namespace {

Record Rec(std::string path, int64_t size = 1, std::string volume = "home") {
  Record r;
  r.Volume = std::move(volume);
  r.Path = std::move(path);
  auto slash = r.Path.rfind('/');
  r.Name = slash == std::string::npos ? r.Path : r.Path.substr(slash + 1);
  r.Size = size;
  r.Kind = "text";
  return r;
}

Record LinkRec(std::string path, std::string target_kind) {
  Record r = Rec(std::move(path));
  r.LinkOK = true;
  r.Link = LinkIndex{"@home/t", std::move(target_kind), "", "ok"};
  return r;
}

// n files f000..f(n-1) directly in docs.
std::vector<Record> Numbered(int n) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    out.push_back(Rec(std::string("@home/docs/") + name));
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Record>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Name);
  return out;
}

TEST(ListingTest, EmptyFolderOmitsCounters) {
  Listing l = ListingBrowse({}, {}, "docs", {});
  EXPECT_EQ(l.Dir, "docs");
  EXPECT_TRUE(l.Dirs.empty());
  EXPECT_TRUE(l.Files.empty());
  auto enc = json::Encode(l);
  ASSERT_TRUE(enc.has_value());
  const std::string& js = *enc;
  EXPECT_EQ(js.find("totalFiles"), std::string::npos) << js;
  EXPECT_EQ(js.find("offset"), std::string::npos) << js;
  EXPECT_EQ(js.find("truncated"), std::string::npos) << js;
}

TEST(ListingTest, PagingRules) {
  struct Case {
    int total, limit, offset;
    std::string reveal;
    int first, count, want_offset;
    bool truncated;
  };
  const Case cases[] = {
      {250, 0, 0, "", 0, 100, 0, true},      // limit below 1 is 100
      {250, 0, 240, "", 240, 10, 240, true},  // a short last page
      {250, 0, 900, "", 200, 50, 200, true},  // past the end: start of the last page
      {80, 50, 0, "", 0, 50, 0, false},
      {80, 50, 60, "", 60, 20, 60, false},  // not moved to a page boundary
      {120, 50, 0, "docs/f074", 50, 50, 50, true},
      {120, 500, -3, "", 0, 100, 0, true},  // above 100 is 100, negative is 0
      {30, 0, 0, "nothing/here", 0, 30, 0, false},
  };
  for (const Case& c : cases) {
    BrowseOpts o;
    o.Limit = c.limit;
    o.Offset = c.offset;
    o.Reveal = c.reveal;
    Listing l = ListingBrowse(Numbered(c.total), {}, "docs", o);
    SCOPED_TRACE(::testing::Message() << c.total << " files, limit " << c.limit << ", offset " << c.offset);
    ASSERT_EQ(static_cast<int>(l.Files.size()), c.count);
    char first[16];
    std::snprintf(first, sizeof first, "f%03d", c.first);
    EXPECT_EQ(l.Files.front().Name, first);
    EXPECT_EQ(l.Offset, c.want_offset);
    EXPECT_EQ(l.TotalFiles, c.total);
    EXPECT_EQ(l.Truncated, c.truncated);
  }
}

TEST(ListingTest, RevealFindsAnyPathForm) {
  std::vector<Record> recs = Numbered(120);
  recs[74].Path = "docs/f074";  // an old bare row
  for (std::string reveal : {"@home/docs/f074", "docs/f074", "/docs/f074/"}) {
    BrowseOpts o;
    o.Limit = 50;
    o.Reveal = reveal;
    EXPECT_EQ(ListingBrowse(recs, {}, "docs", o).Offset, 50) << reveal;
  }
}

TEST(ListingTest, ChildrenStatisticsAndKnownFolders) {
  std::vector<Record> recs = {Rec("@home/docs/a/x.txt", 10), Rec("@home/docs/a/b/y.txt", 20),
                              LinkRec("@home/docs/a/l.link", "file"), Rec("@home/docs/top.txt", 5),
                              Rec("@home/other/z.txt", 7)};
  KnownDirs known = {"docs/empty", "docs/q/r", "@home/docs/vol", "@photos/docs/never"};
  Listing l = ListingBrowse(recs, known, "docs", {});
  ASSERT_EQ(l.Dirs.size(), 3u);
  EXPECT_EQ(l.Dirs[0].Name, "a");
  EXPECT_EQ(l.Dirs[0].Path, "@home/docs/a");
  EXPECT_EQ(l.Dirs[0].Files, 3);
  EXPECT_EQ(l.Dirs[0].Links, 1);
  EXPECT_EQ(l.Dirs[0].Bytes, 31);
  EXPECT_EQ(l.Dirs[1].Name, "empty");  // known, no files
  EXPECT_EQ(l.Dirs[1].Files, 0);
  EXPECT_EQ(l.Dirs[2].Name, "vol");
  ASSERT_EQ(Names(l.Files), (std::vector<std::string>{"top.txt"}));
  EXPECT_EQ(l.Files[0].Path, "@home/docs/top.txt");
}

// The few keys handed to a listing name the same child folders as the whole set.
TEST(ListingTest, KnownChildDirsAgreeWithTheWholeSet) {
  const std::set<std::string> all = {"docs",        "docs/a",         "docs/a/deep",   "docs/a b",  "docs/a-b",
                                     "docs/b",      "docs/b/c/d",     "docs0",         "docsx/e",   "DOCS/f",
                                     "top",         "@home",          "@home/docs/v",  "@home/w",   "@photos",
                                     "@photos/docs", "@photos/docs/p", "@photos/x/y",   "@ph/docs/q"};
  std::vector<Record> none;
  struct Case {
    std::string volume, dir;
  } cases[] = {{"", "docs"}, {"", ""}, {"", "docs/a"}, {"", "DOCS"}, {"home", "@home/docs"}, {"photos", ""},
               {"photos", "docs"}, {"photos", "@photos/docs"}, {"ph", "docs"}, {"", "missing"}};
  for (const Case& c : cases) {
    BrowseOpts o;
    o.Volume = c.volume;
    auto ld = ResolveListingDir(c.dir, o);
    ASSERT_TRUE(ld.has_value());
    KnownDirs whole(all.begin(), all.end());
    KnownDirs few = KnownChildDirs(all, ld->Opts.Volume, ld->Dir);
    EXPECT_LT(few.size(), all.size() / 2) << c.volume << ":" << c.dir;
    Listing from_whole = ListingBrowse(none, whole, c.dir, o);
    Listing from_few = ListingBrowse(none, few, c.dir, o);
    std::vector<std::string> want, got;
    for (const auto& d : from_whole.Dirs) want.push_back(d.Path);
    for (const auto& d : from_few.Dirs) got.push_back(d.Path);
    EXPECT_EQ(got, want) << c.volume << ":" << c.dir;
  }
}

TEST(ListingTest, VolumePathFolders) {
  std::vector<Record> recs = {Rec("@photos/2020/a.jpg", 1, "photos"), Rec("@photos/2020/sub/b.jpg", 2, "photos"),
                              Rec("2020/bare.jpg", 3, "photos"), Rec("@home/2020/h.jpg", 4)};
  BrowseOpts o;
  o.Volume = "home";
  Listing l = ListingBrowse(recs, {}, "@photos/2020/", o);
  EXPECT_EQ(l.Dir, "@photos/2020");
  EXPECT_EQ(Names(l.Files), (std::vector<std::string>{"a.jpg", "bare.jpg"}));
  EXPECT_EQ(l.Files[1].Path, "@photos/2020/bare.jpg");
  ASSERT_EQ(l.Dirs.size(), 1u);
  EXPECT_EQ(l.Dirs[0].Path, "@photos/2020/sub");

  o.Volume = "photos";
  Listing root = ListingBrowse(recs, {}, "", o);
  EXPECT_EQ(root.Dir, "@photos");
  ASSERT_EQ(root.Dirs.size(), 1u);
  EXPECT_EQ(root.Dirs[0].Files, 3);
  EXPECT_EQ(root.Dirs[0].Path, "@photos/2020");
}

TEST(ListingTest, BadVolumePathsGiveEmptyListingAndError) {
  for (std::string bad : {"@", "@/", "@photos/../.."}) {
    Listing l = ListingBrowse({Rec("@home/a.txt")}, {}, bad, {});
    EXPECT_TRUE(l.Dir.empty() && l.Files.empty() && l.Dirs.empty()) << bad;
    auto r = ResolveListingDir(bad, {});
    ASSERT_FALSE(r.has_value()) << bad;
  }
  EXPECT_TRUE(ResolveListingDir("@", {}).error().Is(ErrInvalidZarPath));
  EXPECT_TRUE(ResolveListingDir("@photos/../..", {}).error().Is(ErrPathEscapes));
}

TEST(ListingTest, SortKeys) {
  Record wide = Rec("@home/w.png"), tall = Rec("@home/t.png");
  wide.Width = 200, wide.Height = 10;
  tall.Width = 100, tall.Height = 900;
  std::vector<Record> imgs = {wide, tall};
  sortBrowseFiles(imgs, "dimensions", "");
  EXPECT_EQ(Names(imgs), (std::vector<std::string>{"t.png", "w.png"}));

  std::vector<Record> kinds = {Rec("@home/b.txt"), LinkRec("@home/a.link", "file"),
                               LinkRec("@home/c.link", "directory")};
  kinds[0].Kind = "text";
  sortBrowseFiles(kinds, "kind", "");
  EXPECT_EQ(Names(kinds), (std::vector<std::string>{"a.link", "c.link", "b.txt"}));  // link, link to folder, text

  std::vector<Record> sized = {Rec("@home/b", 5), Rec("@home/a", 5), Rec("@home/C", 1), Rec("@home/d", 9)};
  sortBrowseFiles(sized, "size", "DESC");
  EXPECT_EQ(Names(sized), (std::vector<std::string>{"d", "a", "b", "C"}));  // ties keep paths ascending
  sortBrowseFiles(sized, "Size", "");  // not a key: by name, ignoring case
  EXPECT_EQ(Names(sized), (std::vector<std::string>{"a", "b", "C", "d"}));

  std::vector<Record> same = {Rec("@home/x", 1, "b"), Rec("@home/x", 1, "a")};
  sortBrowseFiles(same, "name", "desc");
  EXPECT_EQ(same[0].Volume, "a");
}

TEST(ListingTest, PageSearchHitsKeepsFolders) {
  std::vector<DirNode> dirs(2);
  dirs[0].Name = "z";
  dirs[1].Name = "a";
  BrowseOpts o;
  o.Limit = 0;
  o.Offset = 500;
  Listing l = PageSearchHits(dirs, Numbered(150), o);
  EXPECT_EQ(l.Dirs[0].Name, "z");  // unsorted
  EXPECT_EQ(l.Offset, 100);
  EXPECT_EQ(l.Files.size(), 50u);
  EXPECT_TRUE(l.Truncated);
  EXPECT_TRUE(l.Dir.empty());
}

TEST(ListingTest, SearchDirsCountsPerVolume) {
  KnownDirs known = {"Docs", "docs/Old", "@photos/docs", "misc"};
  Record link = LinkRec("@home/docs/Old/l.link", "file");
  std::vector<Record> recs = {Rec("@home/Docs/a.txt", 10), Rec("@home/docs/Old/b.txt", 20), link,
                              Rec("@photos/docs/p.jpg", 100, "photos"), Rec("@photos/Docs/q.jpg", 1000, "photos")};
  auto nodes = SearchDirs(known, recs, " doc ", 10);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Path, "@photos/docs");  // '@' sorts before letters
  EXPECT_EQ(nodes[0].Files, 1);
  EXPECT_EQ(nodes[0].Bytes, 100);
  EXPECT_EQ(nodes[1].Path, "@home/Docs");
  EXPECT_EQ(nodes[1].Name, "Docs");
  EXPECT_EQ(nodes[1].Files, 1);  // the photos file in Docs stays out
  EXPECT_EQ(nodes[1].Bytes, 10);
  EXPECT_EQ(nodes[2].Path, "@home/docs/Old");
  EXPECT_EQ(nodes[2].Files, 2);
  EXPECT_EQ(nodes[2].Links, 1);
  EXPECT_EQ(SearchDirs(known, recs, "doc", 1).size(), 1u);
  EXPECT_TRUE(SearchDirs(known, recs, "   ", 10).empty());
  EXPECT_TRUE(SearchDirs(known, recs, "doc", 0).empty());
}

TEST(ListingTest, VolumeFilters) {
  EXPECT_TRUE(PathVolumeExcluded("docs/a.txt", {"home"}));
  EXPECT_FALSE(PathVolumeExcluded("docs/a.txt", {"  "}));
  EXPECT_FALSE(PathVolumeExcluded("@/x", {"home"}));
  EXPECT_FALSE(PathVolumeExcluded("docs/a.txt", {}));
  EXPECT_TRUE(PathVolumeExcluded("@photos/a", {" photos "}));

  EXPECT_EQ(PathsExcludeVolumes({"a", "@photos/b", "@/bad", "@x/c"}, {"home", "x"}),
            (std::vector<std::string>{"@photos/b", "@/bad"}));
  std::vector<Record> recs = {Rec("a", 1, ""), Rec("@p/b", 1, "p"), Rec("@q/c", 1, "q")};
  EXPECT_EQ(Names(RecordsExcludeVolumes(recs, {"home", "q"})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(RecordsExcludeVolumes(recs, {}).size(), 3u);
  auto home = RecordsVolume(recs, "");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].Path, "@home/a");
}

TEST(ListingTest, PathHelpers) {
  EXPECT_EQ(relativeToDir("a/b/c", "a"), "b/c");
  EXPECT_EQ(relativeToDir("a", "a"), std::nullopt);
  EXPECT_EQ(relativeToDir("ab/c", "a"), std::nullopt);
  EXPECT_EQ(relativeToDir("x", ""), "x");
  EXPECT_EQ(relativeToDir("", ""), std::nullopt);
  EXPECT_EQ(knownRelForVolume("@photos/a/", "photos"), "a");
  EXPECT_EQ(knownRelForVolume("a", "photos"), std::nullopt);
  EXPECT_EQ(knownRelForVolume("a", ""), "a");
  EXPECT_EQ(knownRelForVolume("@home/a", ""), "a");
  EXPECT_EQ(normalizeBrowseDir("@photos/2020/", "photos"), "2020");
  EXPECT_EQ(normalizeBrowseDir("@photos", "photos"), "");
  EXPECT_EQ(normalizeBrowseDir("@photosx/a", "photos"), "@photosx/a");
}

}  // namespace
}  // namespace zar::files
