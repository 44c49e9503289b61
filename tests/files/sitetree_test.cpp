#include "files/docs/sitetree.h"

#include <gtest/gtest.h>

#include "../fixtures/docs/golden.h"
#include "files/docs/article.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "store_fixture.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::ExpectGolden;
using testing::ReadDocFixture;
using testing::TempDirTest;

std::string encode(const SiteTree& t) {
  auto text = json::Encode(t);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(SiteTreeTest, StarterAndSmallestTree) {
  EXPECT_EQ(DefaultSiteTree().size(), 267u);
  ASSERT_TRUE(ParseSiteTree(DefaultSiteTree()).has_value());
  auto t = ParseSiteTree(R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(encode(*t), R"({"nodes":[{"id":"home","title":"Home","type":"page","x":0,"y":0}],"root":"home"})");
}

TEST(SiteTreeTest, EdgeDocumentNormalisesToGolden) {
  auto t = ParseSiteTree(ReadDocFixture("edge.sitetree"));
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  const SiteTreeNode& blog = (*t->Nodes)[1];
  EXPECT_TRUE(blog.Private);
  EXPECT_TRUE((*t->Nodes)[0].MenuOff);
  EXPECT_FALSE((*t->Nodes)[0].Private);
  EXPECT_EQ((*t->Nodes)[2].Title, "T");
  EXPECT_EQ((*t->Edges)[0].Weight, 0.0);
  EXPECT_FALSE((*t->Edges)[1].Weight.has_value());
  ExpectGolden("edge.sitetree.golden", encode(*t) + "\n");
  auto again = ParseSiteTree(encode(*t));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), encode(*t));

  EXPECT_EQ(CollectType(&*blog.Collect), "post");
  EXPECT_EQ(CollectStatus(&*blog.Collect), "");
  EXPECT_EQ(CollectSort(&*blog.Collect), "published");
  EXPECT_EQ(CollectOrder(&*blog.Collect), "asc");
  EXPECT_EQ(CollectType(nullptr), "article");
  EXPECT_EQ(CollectStatus(nullptr), "published");
  EXPECT_EQ(CollectOrder(nullptr), "desc");
  SiteTreeCollect up;
  up.Order = "up";
  EXPECT_EQ(CollectOrder(&up), "desc");

  std::vector<StructuredRef> want = {
      {"sitetree", "/nodes/1/layout/file", "blog layout", "@home/x.layout"},
      {"sitetree", "/nodes/1/slots/side~1bar/file", "blog side/bar", "@home/a.md"},
      {"sitetree", "/nodes/1/slots/side~1bar/files/0/file", "blog side/bar", "@home/b.md"},
      {"sitetree", "/nodes/1/slots/side~1bar/files/1/file", "blog side/bar", "@media/c.png"},
      {"sitetree", "/nodes/1/slots/side~1bar/query/folder", "blog side/bar query", "@home/posts"},
      {"sitetree", "/nodes/1/slots/side~1bar/pick/folder", "blog side/bar pick", "@home/picks"},
      {"sitetree", "/edges/0/when/file", "home condition", "@home/flags/on"},
  };
  EXPECT_EQ(siteTreeFileRefs(*t), want);
  EXPECT_EQ(siteTreeIndexText(*t),
            "Shop\npublic\nHome\nStart here\nx.layout\nInline\na.md\nblog\nposts\npicks\nb.md\n@media/c.png\n"
            "T\nself\nloop\n");
}

TEST(SiteTreeTest, IndexTextOfASmallShop) {
  auto t = ParseSiteTree(
      R"({"title":"Shop","out":"public","root":"h","nodes":[{"id":"h","type":"page","title":"Home","notes":"Start here"}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(siteTreeIndexText(*t), "Shop\npublic\nHome\nStart here\n");
  auto slot = ParseSiteTree(R"({"root":"h","nodes":[{"id":"h","type":"gate","slots":{"a~b":{"file":"f.md"}}}]})");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(siteTreeFileRefs(*slot),
            (std::vector<StructuredRef>{{"sitetree", "/nodes/0/slots/a~0b/file", "h a~b", "@home/f.md"}}));
}

TEST(SiteTreeTest, ParseCases) {
  const std::string root = R"("root":"h","nodes":[{"id":"h","type":"gate"})";
  auto tree = [&](const std::string& more_nodes, const std::string& rest = "") {
    return "{" + root + more_nodes + "]" + rest + "}";
  };
  const std::pair<std::string, bool> cases[] = {
      {"{}", false},
      {tree(""), true},
      {R"({"root":"x","nodes":[{"id":"h","type":"gate"}]})", false},
      {R"({"root":"h","nodes":[{"id":"h","type":"gate","parent":"z"}]})", false},
      {tree(R"(,{"id":"b","type":"gate"})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"zz"})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"b"})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"c"},{"id":"c","type":"gate","parent":"b"})"), false},
      {tree(R"(,{"id":"c","type":"gate","parent":"b"},{"id":"b","type":"gate","parent":"h"})"), true},
      {tree(R"(,{"id":"h","type":"gate","parent":"h2"})"), false},
      {tree(R"(,{"id":"b","type":"","parent":"h"})"), false},
      {tree(R"(,{"id":"b","type":"page","parent":"h","title":"   "})"), false},
      {tree(R"(,{"id":"b","type":"Page","parent":"h"})"), true},
      {tree(R"(,{"id":"b","type":"collection","parent":"h"})"), true},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","layout":{"file":""}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","layout":"x.layout"})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","when":{"file":""}})"), true},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","when":{"file":"C:\\x"}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","slots":{"":{}}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","slots":{"s":{"files":[{}]}}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","slots":{"s":{"file":"../x"}}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","slots":{"s":{"file":"D:/x"}}})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","x":10.5})"), false},
      {tree(R"(,{"id":"b","type":"gate","parent":"h","slots":{"s":{"query":{"limit":"3"}}}})"), false},
      {tree("", R"(,"edges":[{"id":"e","from":"h","to":"h"},{"id":"e","from":"h","to":"h"}])"), false},
      {tree("", R"(,"edges":[{"id":"h","from":"h","to":"h"}])"), true},
      {tree("", R"(,"edges":[{"id":"e","from":"h","to":"q"}])"), false},
      {tree("", R"(,"edges":[{"id":"e","from":"h","to":"h","weight":-1}])"), false},
      {tree("", R"(,"edges":[{"id":"e","from":"h","to":"h","weight":null}])"), true},
      {tree("", R"(,"edges":[{"id":"e","from":"h","to":"h","weight":1e999}])"), false},
      {tree("", R"(,"edges":[{"from":"h","to":"h"}])"), false},
      {R"({"root":"h","Nodes":[{"id":"h","type":"gate"}]})", false},
      {R"({"Root":"h","nodes":[{"id":"h","type":"gate"}]})", false},
      {R"({"root":"h","nodes":[{"id":"h","type":"gate","public":"no"}]})", false},
      {"[]", false},
  };
  for (const auto& [json, ok] : cases) {
    auto r = ParseSiteTree(json);
    EXPECT_EQ(r.has_value(), ok) << json;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrReadSiteTree)) << json;
    }
  }
}

// Below the top a key in another letter case fills its field, the later of two keys of
// one field wins, and the save holds only that: read back, it gives the same tree.
TEST(SiteTreeTest, KeysInAnotherCaseFillTheirFieldOnce) {
  const std::string head = R"({"root":"h","nodes":[{"id":"h","type":"gate")";
  const std::pair<std::string, std::string> cases[] = {
      {R"(}],"edges":[{"id":"e","from":"h","to":"h","weigHt":0,"weight":null,"Tint":1}]})",
       R"({"edges":[{"Tint":1,"from":"h","id":"e","to":"h"}],"nodes":[{"id":"h","type":"gate","x":0,"y":0}],"root":"h"})"},
      {R"(,"TITLE":"Old","title":""}]})", R"({"nodes":[{"id":"h","type":"gate","x":0,"y":0}],"root":"h"})"},
      {R"(,"title":"Old","Title":"New"}]})",
       R"({"nodes":[{"id":"h","title":"New","type":"gate","x":0,"y":0}],"root":"h"})"},
      {R"(,"collect":{"NAV":{"prev":false},"nav":null}}]})",
       R"({"nodes":[{"collect":{},"id":"h","type":"gate","x":0,"y":0}],"root":"h"})"},
  };
  for (const auto& [more, saved] : cases) {
    auto t = ParseSiteTree(head + more);
    ASSERT_TRUE(t.has_value()) << more;
    EXPECT_EQ(encode(*t), saved) << more;
    auto again = ParseSiteTree(encode(*t));
    ASSERT_TRUE(again.has_value()) << saved;
    EXPECT_EQ(encode(*again), saved);
  }
  auto weighed = ParseSiteTree(head + R"(}],"edges":[{"id":"e","from":"h","to":"h","weigHt":0,"weight":null}]})");
  ASSERT_TRUE(weighed.has_value());
  EXPECT_FALSE((*weighed->Edges)[0].Weight.has_value());
}

TEST(SiteTreeTest, LongParentChainValidatesInLinearTime) {
  std::string doc = R"({"root":"n0","nodes":[{"id":"n0","type":"gate"})";
  for (int i = 1; i < 50000; ++i) {
    doc += R"(,{"id":"n)" + std::to_string(i) + R"(","type":"gate","parent":"n)" + std::to_string(i - 1) + "\"}";
  }
  doc += "]}";
  auto t = ParseSiteTree(doc);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Nodes->size(), 50000u);
}

TEST(SiteTreeTest, PublicAndMenuWrittenOnlyAsFalse) {
  auto t = ParseSiteTree(R"({"root":"h","nodes":[{"id":"h","type":"gate","public":true,"menu":null}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(encode(*t), R"({"nodes":[{"id":"h","type":"gate","x":0,"y":0}],"root":"h"})");
  auto f = ParseSiteTree(R"({"root":"h","nodes":[{"id":"h","type":"gate","public":false,"menu":false}]})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(encode(*f), R"({"nodes":[{"id":"h","menu":false,"public":false,"type":"gate","x":0,"y":0}],"root":"h"})");
}

class SiteTreeInspectorTest : public TempDirTest {};

TEST_F(SiteTreeInspectorTest, InspectsOnlyWholeValidTrees) {
  SiteTreeInspector in;
  std::string doc = R"({"title":"S","root":"h","nodes":[{"id":"h","type":"gate","layout":{"file":"l.layout"}}]})";
  Write("s.sitetree", doc);
  FileContext ctx;
  ctx.Root = dir_;
  ctx.RelPath = "s.sitetree";
  ctx.AbsPath = Path("s.sitetree");
  ctx.Info = *base::Lstat(ctx.AbsPath);
  ASSERT_TRUE(in.Supports(ctx));
  Record rec;
  rec.Size = static_cast<int64_t>(doc.size());
  ASSERT_TRUE(in.Inspect(ctx, rec).has_value());
  EXPECT_EQ(ctx.Text, "S\nl.layout\n");
  EXPECT_EQ(rec.StructuredRefs,
            (std::vector<StructuredRef>{{"sitetree", "/nodes/0/layout/file", "h layout", "@home/l.layout"}}));

  Write("bad.sitetree", "{}");
  FileContext bad = ctx;
  bad.RelPath = "bad.sitetree";
  bad.AbsPath = Path("bad.sitetree");
  bad.Text = "{}";
  Record rbad;
  rbad.Size = 2;
  ASSERT_TRUE(in.Inspect(bad, rbad).has_value());
  EXPECT_EQ(bad.Text, "");
  EXPECT_TRUE(rbad.StructuredRefsOK);
  EXPECT_TRUE(rbad.StructuredRefs.empty());
}

}  // namespace
}  // namespace zar::files

// The four document inspectors in a real scan chain: index text and reference rows
// land in the store, and a rescan after an edit replaces them.
namespace zar::files {
namespace {

class DocumentScanTest : public testing::StoreTest {
 protected:
  ScanResult ScanVol() {
    Scanner s;
    s.Root = Path("vol");
    s.Config.Ignore = {".zevarizov/**"};
    s.Inspectors = BuildInspectorChain(DocumentInspectors());
    s.Workers = 2;
    return s.Scan(base::Context::Background(), store_.get());
  }
};

TEST_F(DocumentScanTest, ReferenceRowsFollowTheDocuments) {
  Write("vol/notes/a.article", R"({"title":"Trip","blocks":[{"id":"p","type":"file","file":"pic.png"}]})");
  Write("vol/c.canvas", R"({"nodes":[{"id":"f","type":"file","file":"notes/a.article"}]})");
  Write("vol/l.layout", R"({"assets":[{"role":"template","file":"t.html"}]})");
  Write("vol/s.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"Welcome","layout":{"file":"l.layout"}}]})");
  ScanResult r = ScanVol();
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM article_refs WHERE target = '@home/notes/pic.png'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs WHERE target = '@home/notes/a.article'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs WHERE via = 'layout' AND target = '@home/t.html'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs WHERE via = 'sitetree' AND location = '/nodes/0/layout/file'"),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 2);
  // The full-text body is the index text: the site tree's, not its raw JSON.
  EXPECT_EQ(Texts("SELECT body FROM files_fts WHERE rowid = (SELECT rowid FROM files WHERE path = '@home/s.sitetree')"),
            (std::vector<std::string>{"Welcome\nl.layout\n"}));
  EXPECT_EQ(Texts("SELECT body FROM files_fts WHERE rowid = (SELECT rowid FROM files WHERE path = "
                  "'@home/notes/a.article')"),
            (std::vector<std::string>{"Trip\n"}));

  Write("vol/notes/a.article", R"({"title":"Trip","blocks":[{"id":"q","type":"file","file":"other/pic2.png"}]})");
  Write("vol/l.layout", R"({"assets":[]} )");
  r = ScanVol();
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM article_refs WHERE target = '@home/notes/pic.png'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM article_refs WHERE target = '@home/notes/other/pic2.png'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs WHERE via = 'layout'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 2);
}

}  // namespace
}  // namespace zar::files
