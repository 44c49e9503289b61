// Stored-path migration of the reference tables and of the documents on disk.
#include "files/refs/migrate_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/json.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/linkformat.h"
#include "files/docs/sitetree.h"
#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

TEST(PathMigrateCounts, WritesEveryCounter) {
  EXPECT_EQ(json::Encode(PathMigrateCounts{}).value(),
            R"({"canvasRefs":0,"articleRefs":0,"linkRefs":0,"tags":0,"folders":0,"bindings":0,"objects":0,)"
            R"("vectors":0,"canvasJson":0,"articleJson":0,"linkJson":0,"siteTreeJson":0,"layoutJson":0})");
}

TEST(MigrateStoredRef, RewritesOnlyBareStorablePaths) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  for (const Case& c : std::initializer_list<Case>{{"photos/cat.jpg", "@home/photos/cat.jpg", true},
                                                   {"  c.png ", "@home/c.png", true},
                                                   {"./a//b.png", "@home/a/b.png", true},
                                                   {"@home/x.png", "@home/x.png", false},
                                                   {"@v/x.png", "@v/x.png", false},
                                                   {"", "", false},
                                                   {"C:/x.png", "C:/x.png", false},
                                                   {"/abs/x.png", "/abs/x.png", false},
                                                   {"../x.png", "../x.png", false}}) {
    std::string v = c.in;
    EXPECT_EQ(migrateStoredRef(v), c.changed) << c.in;
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(MigrateSiteTreePaths, VisitsEveryPathBearingValue) {
  auto t = ParseSiteTree(R"({"root":"h","nodes":[
    {"id":"h","type":"page","title":"Home","layout":{"file":"l.layout"},"when":{"file":"w.json"},
     "collect":{"folder":"posts"},
     "slots":{"main":{"file":"a.md","files":[{"file":"b.md"},{"file":"@home/c.md"}],
                      "query":{"folder":"q"},"pick":{"folder":"p"}}}},
    {"id":"c","type":"collection","parent":"h"}],
    "edges":[{"id":"e","from":"h","to":"c","when":{"file":"e.json"}}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(MigrateSiteTreePaths(*t), 8);
  const SiteTreeNode& h = (*t->Nodes)[0];
  EXPECT_EQ(h.Collect->Folder, "@home/posts");
  EXPECT_EQ(h.Slots.at("main").Files->at(1).File, "@home/c.md");
  EXPECT_EQ(t->Edges->at(0).When->File, "@home/e.json");
  EXPECT_EQ(MigrateSiteTreePaths(*t), 0);

  auto l = ParseLayout(R"({"assets":[{"role":"template","file":"t.html"},{"role":"css","file":"@home/s.css"}]})");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(MigrateLayoutPaths(*l), 1);
  EXPECT_EQ(l->Assets->at(0).File, "@home/t.html");
}

class MigrateTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    project_ = Path("proj");
    Mkdir("proj");
  }
  static Record LinkRow(std::string path, std::string target) {
    Record r = Rec(std::move(path));
    r.LinkOK = true;
    r.Link = LinkIndex{std::move(target), "file", "", "ok"};
    return r;
  }
  PathMigrateCounts Documents() {
    PathMigrateCounts n;
    n.Tags = 99;  // the step fills the whole record
    auto st = MigrateDocumentJSON(*store_, project_, {{"home", project_}}, n);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return n;
  }
  std::string Read(std::string_view rel) { return base::ReadFileLimited(Path(rel), 1 << 20).value_or("?"); }

  std::string project_;
};

TEST_F(MigrateTest, RefTablesRewriteBareTargetsOnce) {
  Record c1 = Rec("@home/c1.canvas");
  c1.CanvasRefs = {{"a", "a.png"}, {"b", "@home/b.png"}, {"e", ""}, {"s", " c.png "}, {"d", "D:/x.png"}};
  Record c2 = Rec("@home/c2.canvas");
  c2.CanvasRefs = {{"a", "a.png"}};
  Record art = Rec("@home/notes/a.article");
  art.ArticleRefs = {{"beside", "pic.png"}, {"top", "top.png"}, {"lost", "nowhere.png"}, {"done", "@home/x.png"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({c1, c2, art, Rec("@home/notes/pic.png"), Rec("pic.png"), Rec("@home/top.png"),
                                     LinkRow("@home/l.zlink", "docs/a.txt")}));

  PathMigrateCounts n;
  ZAR_ASSERT_OK(MigrateRefTargets(*store_, n));
  PathMigrateCounts want;
  want.CanvasRefs = 3;
  want.ArticleRefs = 3;
  want.LinkRefs = 1;
  EXPECT_EQ(n, want);
  EXPECT_EQ(Texts("SELECT node || '=' || target FROM canvas_refs ORDER BY canvas_rowid, node"),
            (std::vector<std::string>{"a=@home/a.png", "b=@home/b.png", "d=D:/x.png", "e=", "s=@home/c.png",
                                      "a=@home/a.png"}));
  // The article's own folder wins; a name that resolves nowhere takes the home form.
  EXPECT_EQ(Texts("SELECT block || '=' || target FROM article_refs ORDER BY block"),
            (std::vector<std::string>{"beside=@home/notes/pic.png", "done=@home/x.png", "lost=@home/nowhere.png",
                                      "top=@home/top.png"}));
  EXPECT_EQ(Texts("SELECT target FROM link_refs"), (std::vector<std::string>{"@home/docs/a.txt"}));

  ZAR_ASSERT_OK(MigrateRefTargets(*store_, n));
  EXPECT_EQ(n, PathMigrateCounts{});

  ZAR_ASSERT_OK(store_->Close());
  n.CanvasRefs = 5;
  EXPECT_FALSE(MigrateRefTargets(*store_, n).has_value());
  EXPECT_EQ(n, PathMigrateCounts{});
}

TEST_F(MigrateTest, DocumentsAreRewrittenInStoredForm) {
  Write("proj/c.canvas", R"({"nodes":[{"id":"f","type":"file","file":"photos/x.png","x":1,"zz":true},)"
                         R"({"id":"t","type":"text","text":"photos/y.png"}]})");
  Write("proj/stored.canvas", R"({"nodes":[{"id":"f","type":"file","file":"@home/photos/x.png"}]})");
  Write("proj/bad.canvas", R"({"nodes":[{"id":"f","type":"file","file":"a.png"}],"edges":[{"fromNode":"f","toNode":"q"}]})");
  Write("proj/notes/pic.png", "p");
  Write("proj/top.png", "t");
  Write("proj/notes/a.article", R"({"title":"T","blocks":[{"id":"p","type":"file","file":"pic.png"},)"
                                R"({"id":"q","type":"file","file":"top.png"},{"id":"r","type":"file","file":"lost.png"},)"
                                R"({"id":"s","type":"text","text":"pic.png"}]})");
  Write("proj/n.note", R"({"title":"N","body":"see pic.png"})");
  Write("proj/s.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H","layout":{"file":"l.layout"}}]})");
  Write("proj/l.layout", R"({"assets":[{"role":"template","file":"t.html"}]})");
  Write("proj/l.zlink", "ZAR-LINK/1\n{\"x\":1,\"targetKind\":\"file\",\"target\":\"docs/a.txt\"}");
  Write("proj/l2.zlink", MarshalLink("@home/docs/a.txt", "file", std::nullopt).value());
  ASSERT_EQ(::chmod(Path("proj/c.canvas").c_str(), 0600), 0);
  std::vector<Record> rows;
  for (const char* p : {"c.canvas", "stored.canvas", "bad.canvas", "notes/a.article", "n.note", "s.sitetree",
                        "l.layout"}) {
    rows.push_back(Rec(std::string("@home/") + p));
  }
  rows.push_back(LinkRow("@home/l.zlink", "@home/docs/a.txt"));
  rows.push_back(LinkRow("@home/l2.zlink", "@home/docs/a.txt"));
  rows.push_back(Rec("plain.zlink"));  // not a link row: never read as one
  ZAR_ASSERT_OK(store_->UpsertBatch(rows));
  std::string stored_before = Read("proj/stored.canvas");
  std::string bad_before = Read("proj/bad.canvas");
  std::string note_before = Read("proj/n.note");
  std::string l2_before = Read("proj/l2.zlink");

  PathMigrateCounts want;
  want.CanvasJSON = 1;
  want.ArticleJSON = 1;
  want.LinkJSON = 1;
  want.SiteTreeJSON = 1;
  want.LayoutJSON = 1;
  EXPECT_EQ(Documents(), want);

  EXPECT_EQ(Read("proj/c.canvas"), "{\n  \"nodes\": [\n    {\n      \"file\": \"@home/photos/x.png\",\n"
                                   "      \"height\": 0,\n      \"id\": \"f\",\n      \"type\": \"file\",\n"
                                   "      \"width\": 0,\n      \"x\": 1,\n      \"y\": 0,\n      \"zz\": true\n"
                                   "    },\n    {\n      \"height\": 0,\n      \"id\": \"t\",\n"
                                   "      \"text\": \"photos/y.png\",\n      \"type\": \"text\",\n      \"width\": 0,\n"
                                   "      \"x\": 0,\n      \"y\": 0\n    }\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("proj/c.canvas").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto art = ParseArticle(Read("proj/notes/a.article"));
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Blocks->at(0).File, "@home/notes/pic.png");
  EXPECT_EQ(art->Blocks->at(1).File, "@home/top.png");
  EXPECT_EQ(art->Blocks->at(2).File, "@home/lost.png");
  EXPECT_EQ(ParseSiteTree(Read("proj/s.sitetree")).value().Nodes->at(0).Layout->File, "@home/l.layout");
  EXPECT_EQ(ParseLayout(Read("proj/l.layout")).value().Assets->at(0).File, "@home/t.html");
  EXPECT_EQ(Read("proj/l.zlink"), "ZAR-LINK/1\n{\"target\":\"@home/docs/a.txt\",\"targetKind\":\"file\",\"x\":1}");
  EXPECT_EQ(Read("proj/stored.canvas"), stored_before);
  EXPECT_EQ(Read("proj/bad.canvas"), bad_before);
  EXPECT_EQ(Read("proj/n.note"), note_before);
  EXPECT_EQ(Read("proj/l2.zlink"), l2_before);

  EXPECT_EQ(Documents(), PathMigrateCounts{});
}

TEST_F(MigrateTest, RowsOutsideTheRootsAndSymlinksAreNeverWritten) {
  Write("outside.canvas", R"({"nodes":[{"id":"f","type":"file","file":"a.png"}]})");
  Write("proj/.zevarizov/x.canvas", R"({"nodes":[{"id":"f","type":"file","file":"a.png"}]})");
  Symlink(Path("outside.canvas"), "proj/alias.canvas");
  Record alias = Rec("@home/alias.canvas");
  alias.Symlink = true;
  ZAR_ASSERT_OK(store_->UpsertBatch({alias, Rec("@home/.zevarizov/x.canvas"), Rec("../outside.canvas")}));
  std::string before = Read("outside.canvas");
  EXPECT_EQ(Documents(), PathMigrateCounts{});
  EXPECT_EQ(Read("outside.canvas"), before);
  EXPECT_EQ(Read("proj/.zevarizov/x.canvas"), R"({"nodes":[{"id":"f","type":"file","file":"a.png"}]})");

  ZAR_ASSERT_OK(store_->Close());
  PathMigrateCounts n;
  n.LinkJSON = 3;
  EXPECT_FALSE(MigrateDocumentJSON(*store_, project_, {{"home", project_}}, n).has_value());
  EXPECT_EQ(n, PathMigrateCounts{});
}

}  // namespace
}  // namespace zar::files
