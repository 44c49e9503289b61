// Inbound and broken references over the four reference tables, and the tables kept
// in step with the index by real scans.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/json.h"
#include "files/docs/article.h"
#include "files/refs/backlinks.h"
#include "files/scan/inspectors.h"
#include "files/refs/link_index.h"
#include "files/docs/linkformat.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

class InboundTest : public StoreTest {
 protected:
  static Record LinkRec(std::string path, std::string target, std::string state) {
    Record r = Rec(std::move(path));
    r.LinkOK = true;
    r.Link = LinkIndex{std::move(target), "file", "", std::move(state)};
    return r;
  }
  RefCheckEnv Env() const { return RefCheckEnv{{{"home", dir_}}}; }
};

TEST_F(InboundTest, ListsEveryViaInOrderWithFreshStates) {
  Write("docs/a.txt", "a");
  Record canvas = Rec("@home/c.canvas");
  canvas.CanvasRefs = {{"n1", "@home/docs/a.txt"}, {"n2", "@home/docs/a.txt2"}};
  Record article = Rec("notes/x.article");  // an older row: bare path and bare target
  article.ArticleRefs = {{"b1", "docs/a.txt"}};
  Record sidecar = Rec("@home/docs/a.txt.META");
  sidecar.ArticleRefs = {{"file", "@home/docs/a.txt"}};
  Record tree = Rec("@home/s.sitetree");
  tree.StructuredRefs = {{"sitetree", "/nodes/0/layout/file", "h layout", "@home/docs/a.txt"}};
  // The stored state is stale; the query resolves the chain again.
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/docs/a.txt"), canvas, article, sidecar, tree,
                                     LinkRec("@home/l.zlink", "@home/docs/a.txt", "missing")}));

  RefCheckEnv env = Env();
  std::vector<InboundRef> want = {
      {"@home/notes/x.article", "article", "b1", "block:b1", "docs/a.txt", "ok"},
      {"@home/c.canvas", "canvas", "n1", "node:n1", "@home/docs/a.txt", "ok"},
      {"@home/l.zlink", "link", "", "/target", "@home/docs/a.txt", "ok"},
      {"@home/docs/a.txt.META", "meta", "file", "block:file", "@home/docs/a.txt", "ok"},
      {"@home/s.sitetree", "sitetree", "h layout", "/nodes/0/layout/file", "@home/docs/a.txt", "ok"},
  };
  for (std::string_view path : {"docs/a.txt", "@home/docs/a.txt", " ./docs/a.txt "}) {
    auto got = InboundRefs(*store_, path, &env);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << path;
  }
  EXPECT_EQ(json::Encode(want[2]).value(),
            R"({"path":"@home/l.zlink","via":"link","location":"/target","target":"@home/docs/a.txt","state":"ok"})");

  // Without an environment no volume is known.
  auto bare = InboundRefs(*store_, "docs/a.txt", nullptr);
  ASSERT_TRUE(bare.has_value());
  for (const InboundRef& r : *bare) EXPECT_EQ(r.State, "unknown_volume") << r.Via;

  EXPECT_TRUE(InboundRefs(*store_, "  ", &env).value().empty());
  ZAR_ASSERT_OK(store_->Close());
  EXPECT_TRUE(InboundRefs(*store_, "", &env).value().empty());  // no database touched
  EXPECT_FALSE(InboundRefs(*store_, "docs/a.txt", &env).has_value());
}

TEST_F(InboundTest, BrokenRefsComputesStatesAndKeepsToItsScope) {
  Write("docs/ok.txt", "ok");
  Record self = Rec("@home/docs");
  self.ArticleRefs = {{"#0", "@home/docs/lost.png"}};
  Record in_scope = Rec("@home/docs/x.canvas");
  in_scope.CanvasRefs = {{"g", "@home/docs/gone.png"}, {"k", "docs/ok.txt"}, {"v", "@far/a.png"}};
  Record sibling = Rec("@home/docs2/y.canvas");
  sibling.CanvasRefs = {{"g", "@home/gone2.png"}};
  Record tree = Rec("@home/docs/s.sitetree");
  tree.StructuredRefs = {{"sitetree", "/nodes/0/layout/file", "h layout", "@home/docs/ok.txt"}};
  ZAR_ASSERT_OK(store_->UpsertBatch(
      {self, in_scope, sibling, tree, LinkRec("@home/docs/l.zlink", "@home/docs/was.txt", "ok")}));

  RefCheckEnv env = Env();
  auto got = BrokenRefs(*store_, "@home/docs", &env);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<InboundRef>{
                      {"@home/docs", "article", "#0", "block:#0", "@home/docs/lost.png", "missing"},
                      {"@home/docs/l.zlink", "link", "", "/target", "@home/docs/was.txt", "missing"},
                      {"@home/docs/x.canvas", "canvas", "g", "node:g", "@home/docs/gone.png", "missing"},
                      {"@home/docs/x.canvas", "canvas", "v", "node:v", "@far/a.png", "unknown_volume"},
                  }));
  EXPECT_EQ(BrokenRefs(*store_, "", &env).value().size(), 5u);
  EXPECT_EQ(BrokenRefs(*store_, "@home/docs2", &env).value().size(), 1u);
  // No roots: every stored target is in an unknown volume, links included.
  EXPECT_EQ(BrokenRefs(*store_, "", nullptr).value().size(), 7u);

  auto canvases = BrokenCanvasRefs(*store_, &env);
  ASSERT_TRUE(canvases.has_value());
  EXPECT_EQ(*canvases, (std::vector<BrokenCanvasRef>{{"@home/docs/x.canvas", "g", "@home/docs/gone.png", "missing_file"},
                                                     {"@home/docs/x.canvas", "v", "@far/a.png", "unknown_volume"},
                                                     {"@home/docs2/y.canvas", "g", "@home/gone2.png", "missing_file"}}));
  EXPECT_EQ(json::Encode(BrokenCanvasRef{"@home/c.canvas", "n", "", ""}).value(),
            R"({"canvas":"@home/c.canvas","node":"n","target":""})");
}

TEST_F(InboundTest, LinkRowsFollowTheRecord) {
  Record invalid = LinkRec("@home/bad.zlink", "", "invalid");
  invalid.Link->TargetKind = "";
  Record layout_link = LinkRec("@home/x.layout", "@home/a.txt", "ok");
  ZAR_ASSERT_OK(store_->UpsertBatch({invalid, layout_link}));
  EXPECT_EQ(Texts("SELECT target || '|' || target_kind || '|' || state FROM link_refs ORDER BY link_rowid"),
            (std::vector<std::string>{"||invalid", "@home/a.txt|file|ok"}));
  EXPECT_EQ(Texts("SELECT target FROM link_refs_target_fts ORDER BY rowid"),
            (std::vector<std::string>{"", "@home/a.txt"}));
  // A link file named .layout is never taken by the layout inspector.
  EXPECT_EQ(store_->UnindexedStructuredFiles("home").value(), std::set<std::string>{"@home/x.layout"});

  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/bad.zlink")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs_target_fts"), 1);
}

// The tables in step with real scans: rows replaced as documents change, link states
// recomputed when the link is inspected again, everything gone with the file.
class InboundScanTest : public StoreTest {
 protected:
  ScanResult ScanVol() {
    Scanner s;
    s.Root = Path("vol");
    s.Volumes = {{"home", Path("vol")}};
    s.Config.Ignore = {".zevarizov/**"};
    InspectorChain extra = DocumentInspectors();
    extra.push_back(std::make_shared<LinkInspector>());
    s.Inspectors = BuildInspectorChain(extra);
    s.Workers = 2;
    return s.Scan(base::Context::Background(), store_.get());
  }
};

TEST_F(InboundScanTest, TablesFollowScansAndDeletes) {
  Write("vol/docs/a.txt", "a");
  Write("vol/docs/b.txt", "b");
  Write("vol/c.canvas",
        R"({"nodes":[{"id":"n1","type":"file","file":"docs/a.txt"},{"id":"n2","type":"file","file":"docs/b.txt"}]})");
  Write("vol/l.zlink", MarshalLink("docs/a.txt", "file", std::nullopt).value());
  ASSERT_TRUE(ScanVol().Err.has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 2);
  EXPECT_EQ(Texts("SELECT state FROM link_refs"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(LinksReferencing(*store_, "docs/a.txt").value(), (std::vector<LinkBacklink>{{"@home/l.zlink"}}));

  // A different length, so the scan sees the canvas changed whatever the clock says.
  Write("vol/c.canvas", R"({"nodes":[{"id":"n1","type":"file","file":"docs/a.txt"}]})");
  ASSERT_EQ(::unlink(Path("vol/docs/a.txt").c_str()), 0);
  // The link itself is unchanged; the engine re-inspects links whose target went away.
  Write("vol/l.zlink", MarshalLink("docs/a.txt", "file", std::map<std::string, json::Raw>{{"n", json::Raw("1")}}).value());
  ASSERT_TRUE(ScanVol().Err.has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 1);
  EXPECT_EQ(Texts("SELECT state FROM link_refs"), (std::vector<std::string>{"missing"}));
  RefCheckEnv env{{{"home", Path("vol")}}};
  auto broken = BrokenRefs(*store_, "", &env).value();
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0].Path, "@home/c.canvas");
  EXPECT_EQ(broken[1].State, "missing");

  ASSERT_EQ(::unlink(Path("vol/l.zlink").c_str()), 0);
  ASSERT_EQ(::unlink(Path("vol/c.canvas").c_str()), 0);
  ASSERT_TRUE(ScanVol().Err.has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM link_refs_target_fts"), 0);
  EXPECT_TRUE(BrokenRefs(*store_, "", &env).value().empty());
}

}  // namespace
}  // namespace zar::files
