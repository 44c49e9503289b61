// Backlinks by every lookup form, the move query of links and the sidecar index.
#include "files/refs/backlinks.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

Record LinkTo(std::string path, std::string target, std::string kind = "file") {
  Record r;
  r.Volume = "home";
  r.Path = std::move(path);
  r.Name = r.Path.substr(r.Path.rfind('/') + 1);
  r.Extension = ".zlink";
  r.Permissions = "0644";
  r.Kind = "text";
  r.LinkOK = true;
  r.Link = LinkIndex{std::move(target), std::move(kind), "", "ok"};
  return r;
}

TEST_F(StoreTest, BacklinksMatchStoredAndBareTargets) {
  Record a1 = Rec("@home/b.article");
  a1.ArticleRefs = {{"z", "@home/docs/a.txt"}, {"a", "docs/a.txt"}, {"o", "@home/docs/other.txt"}};
  Record a2 = Rec("old/a.article");  // bare row of an older index
  a2.ArticleRefs = {{"#0", "docs/a.txt"}};
  Record c1 = Rec("@home/c.canvas");
  c1.CanvasRefs = {{"n2", "@home/docs/a.txt"}, {"n1", "docs/a.txt"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({a1, a2, c1, LinkTo("@home/z.zlink", "docs/a.txt"),
                                     LinkTo("@home/y.zlink", "@home/docs/a.txt"), LinkTo("@home/x.zlink", "@m/a.txt")}));

  for (std::string_view path : {"docs/a.txt", "@home/docs/a.txt"}) {
    EXPECT_EQ(ArticlesReferencing(*store_, path).value(),
              (std::vector<ArticleBacklink>{{"@home/b.article", "a"}, {"@home/b.article", "z"}, {"@home/old/a.article", "#0"}}));
    EXPECT_EQ(CanvasesReferencing(*store_, path).value(),
              (std::vector<CanvasBacklink>{{"@home/c.canvas", "n1"}, {"@home/c.canvas", "n2"}}));
    EXPECT_EQ(LinksReferencing(*store_, path).value(),
              (std::vector<LinkBacklink>{{"@home/y.zlink"}, {"@home/z.zlink"}}));
  }
  // Another volume's path has one form only.
  EXPECT_EQ(LinksReferencing(*store_, "@m/a.txt").value(), (std::vector<LinkBacklink>{{"@home/x.zlink"}}));
  EXPECT_TRUE(LinksReferencing(*store_, "a.txt").value().empty());
  EXPECT_EQ(json::Encode(LinksReferencing(*store_, "a.txt").value()).value(), "[]");
  EXPECT_EQ(json::Encode(LinkBacklink{"@home/x.zlink"}).value(), R"({"Path":"@home/x.zlink"})");
  EXPECT_EQ(json::Encode(CanvasBacklink{"@home/c.canvas", "n1"}).value(), R"({"path":"@home/c.canvas","node":"n1"})");
  EXPECT_TRUE(ArticlesReferencing(*store_, " ").value().empty());
  EXPECT_TRUE(CanvasesReferencing(*store_, "").value().empty());
}

TEST_F(StoreTest, LinksReferencingTargetMovesWithoutLinkFilesFindNothing) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/a_b/x.txt")}));
  std::vector<LinkTargetBacklink> got{{"@home/stale.zlink", "x", "file"}};
  ZAR_ASSERT_OK(LinksReferencingTargetMoves(*store_, {{"a_b", true}, {"@home/a_b/x.txt", false}}, got));
  EXPECT_TRUE(got.empty());
}

TEST_F(StoreTest, LinksReferencingTargetMoveEscapesThePattern) {
  ZAR_ASSERT_OK(store_->UpsertBatch({LinkTo("@home/1.zlink", "@home/a_b", "directory"),
                                     LinkTo("@home/2.zlink", "@home/a_b/x"), LinkTo("@home/3.zlink", "a_b/y"),
                                     LinkTo("@home/4.zlink", "@home/axb/x"), LinkTo("@home/5.zlink", "@home/a_bc")}));
  std::vector<LinkTargetBacklink> got;
  ZAR_ASSERT_OK(LinksReferencingTargetMove(*store_, "a_b", true, got));
  EXPECT_EQ(got, (std::vector<LinkTargetBacklink>{{"@home/1.zlink", "@home/a_b", "directory"},
                                                  {"@home/2.zlink", "@home/a_b/x", "file"},
                                                  {"@home/3.zlink", "a_b/y", "file"}}));
  ZAR_ASSERT_OK(LinksReferencingTargetMove(*store_, "@home/a_b", false, got));
  EXPECT_EQ(got, (std::vector<LinkTargetBacklink>{{"@home/1.zlink", "@home/a_b", "directory"}}));
  ZAR_ASSERT_OK(LinksReferencingTargetMove(*store_, " . ", true, got));
  EXPECT_TRUE(got.empty());

  // Many moves at once: each move's answer in turn, duplicates kept for the caller.
  const std::vector<TargetMove> moves{{"a_b", true}, {" . ", true}, {"@home/a_bc", false}, {"@home/a_b", false}};
  ZAR_ASSERT_OK(LinksReferencingTargetMoves(*store_, moves, got));
  EXPECT_EQ(got, (std::vector<LinkTargetBacklink>{{"@home/1.zlink", "@home/a_b", "directory"},
                                                  {"@home/2.zlink", "@home/a_b/x", "file"},
                                                  {"@home/3.zlink", "a_b/y", "file"},
                                                  {"@home/5.zlink", "@home/a_bc", "file"},
                                                  {"@home/1.zlink", "@home/a_b", "directory"}}));

  auto targets = refMoveTargets("docs\\a", true);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].Value, "@home/docs/a");
  EXPECT_EQ(targets[1].Value, "@home/docs/a/%");
  EXPECT_TRUE(targets[1].Pattern);
  EXPECT_EQ(targets[2].Value, "docs/a");
  EXPECT_EQ(targets[3].Value, "docs/a/%");
  EXPECT_EQ(refMoveTargets("@v/x_y", false).size(), 1u);
  EXPECT_EQ(refMoveTargets("@v/x_y", true)[1].Value, "@v/x\\_y/%");
}

TEST_F(StoreTest, MetaRefIndexKeysHomeTargetsBothWays) {
  Record m2 = Rec("@home/m2.meta");
  m2.ArticleRefs = {{"file", "docs/a.txt"}, {"cover", "@media/c.png"}};
  Record m1 = Rec("@home/m1.META");
  m1.ArticleRefs = {{"file", "@home/docs/a.txt"}, {"again", " docs/a.txt "}};
  Record art = Rec("@home/x.article");
  art.ArticleRefs = {{"b", "docs/a.txt"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({m2, m1, art}));
  auto idx = MetaRefIndex(*store_);
  ASSERT_TRUE(idx.has_value()) << idx.error().Message();
  std::vector<std::string> both = {"@home/m1.META", "@home/m2.meta"};
  EXPECT_EQ(*idx, (std::map<std::string, std::vector<std::string>>{
                      {"@home/docs/a.txt", both}, {"docs/a.txt", both}, {"@media/c.png", {"@home/m2.meta"}}}));
}

}  // namespace
}  // namespace zar::files
