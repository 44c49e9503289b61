#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "shell.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

using testing::Shell;
using testing::TempDir;

// One index of dimension 3 with helpers to write sources and reopen it with counts.
class VectorDerived : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Create(dir_.Path(), Meta{.ID = "docs", .Dim = 3});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  std::string file() const { return FilePath(dir_.Path(), "docs"); }
  // Writes path with one chunk per vector, modified at mtime.
  void write(const std::string& path, const std::vector<std::vector<float>>& vecs,
             base::Time mtime = base::Time::FromUnix(100)) {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < vecs.size(); ++i) chunks.push_back({static_cast<int64_t>(i), "t" + std::to_string(i)});
    auto st = store_->ReplaceSourceWithHash(path, 10, mtime, "", chunks, vecs);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // The store opened again with counts, as the engine opens it for one operation.
  void reopen() {
    ASSERT_TRUE(store_->Close());
    auto s = Store::Open(dir_.Path(), "docs");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  bool ready() {
    auto r = store_->FileMeansReady();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r;
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// File means

TEST_F(VectorDerived, FileMeansReadyCountsOnlySourcesWithChunks) {
  EXPECT_FALSE(ready()) << "a new index has no means";
  write("@home/a.txt", {{1, 0, 0}});
  EXPECT_TRUE(ready());
  write("@home/empty.txt", {});
  EXPECT_TRUE(ready()) << "a file without text never gets a mean";
  write("@home/b.txt", {{0, 1, 0}});
  ASSERT_TRUE(store_->deleteFileMean("@home/b.txt"));
  EXPECT_FALSE(ready()) << "one file with chunks lacks its mean";
  ASSERT_TRUE(store_->upsertFileMean("@home/elsewhere.txt", {0, 0, 1}));
  EXPECT_TRUE(ready()) << "only the counts are compared";
}

TEST_F(VectorDerived, UpsertKeepsOneRowPerPathAndAnEmptyVectorRemovesIt) {
  ASSERT_TRUE(store_->upsertFileMean("@home/a.txt", {1, 0, 0}));
  ASSERT_TRUE(store_->upsertFileMean("@home/a.txt", {0, 1, 0}));
  auto means = store_->ReadFileMeans();
  ASSERT_TRUE(means.has_value()) << means.error().Message();
  ASSERT_EQ(means->size(), 1u);
  EXPECT_EQ((*means)[0].Vec, (std::vector<float>{0, 1, 0}));
  ASSERT_TRUE(store_->upsertFileMean("@home/a.txt", {}));
  EXPECT_EQ(Shell(file(), "select count(*) from file_means"), "0");
}

TEST_F(VectorDerived, MeansAreLittleEndianFloatBlobs) {
  std::vector<float> mean(256);
  for (size_t i = 0; i < mean.size(); ++i) mean[i] = 1.0f / static_cast<float>(i + 1);
  ASSERT_TRUE(store_->upsertFileMean("@home/a.txt", mean));
  EXPECT_EQ(Shell(file(), "select length(embedding), hex(substr(embedding, 1, 8)) from file_means"),
            "1024|0000803F0000003F");
  auto means = store_->ReadFileMeans();
  ASSERT_TRUE(means.has_value()) << means.error().Message();
  ASSERT_EQ(means->size(), 1u);
  EXPECT_EQ((*means)[0].Vec, mean);

  Shell(file(), "insert into file_means values ('@home/bad.txt', X'000000')");
  auto bad = store_->ReadFileMeans();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "embed: truncated vector");
}

TEST_F(VectorDerived, ReplaceFileMeansIsAllOrNothing) {
  ASSERT_TRUE(store_->ReplaceFileMeans({{"@home/b.txt", {0, 1, 0}}, {"@home/a.txt", {1, 0, 0}}}));
  auto means = store_->ReadFileMeans();
  ASSERT_TRUE(means.has_value());
  ASSERT_EQ(means->size(), 2u);
  EXPECT_EQ((*means)[0].Path, "@home/a.txt") << "read back in path order";

  auto dup = store_->ReplaceFileMeans({{"@home/c.txt", {1, 0, 0}}, {"@home/c.txt", {0, 1, 0}}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(dup.error())) << dup.error().Message();
  EXPECT_EQ(Shell(file(), "select path from file_means order by path"), "@home/a.txt\n@home/b.txt");

  ASSERT_TRUE(store_->ReplaceFileMeans({}));
  EXPECT_EQ(Shell(file(), "select count(*) from file_means"), "0");
}

// Labels

LabelScore score(std::string path, std::string source, int64_t rank, base::Time mtime = base::Time::FromUnix(100),
                 int64_t size = 10) {
  return LabelScore{.Path = std::move(path),
                    .Source = std::move(source),
                    .Rank = rank,
                    .Name = "n" + std::to_string(rank),
                    .Prompt = "",
                    .Score = 0.5,
                    .Distance = 0.25,
                    .Mtime = mtime,
                    .Size = size};
}

const LabelKey kKey{"ph1", "clip,text", true, "potion-base-8M"};

TEST_F(VectorDerived, LabelKeyMatchesAllFourValues) {
  auto none = store_->LabelKeyMatches(kKey);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(*none);
  auto meta = store_->readLabelMeta();
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().Is(ErrNoRows));

  ASSERT_TRUE(store_->ReplaceLabels(kKey, 7, {score("@home/a.txt", "a", 0)}));
  EXPECT_TRUE(store_->LabelKeyMatches(kKey).value());
  LabelKey other[] = {{"ph2", kKey.Classifiers, kKey.HelperOn, kKey.Model},
                      {kKey.PhrasesHash, "clip", kKey.HelperOn, kKey.Model},
                      {kKey.PhrasesHash, kKey.Classifiers, false, kKey.Model},
                      {kKey.PhrasesHash, kKey.Classifiers, kKey.HelperOn, "other"}};
  for (const auto& k : other) EXPECT_FALSE(store_->LabelKeyMatches(k).value()) << k.PhrasesHash << k.Model;
  EXPECT_EQ(Shell(file(), "select phrases_hash, classifiers, helper_on, model, sources from label_meta"),
            "ph1|clip,text|1|potion-base-8M|7");
}

TEST_F(VectorDerived, PathSourcesFreshWantsEveryListedSourceAtThatMtimeAndSize) {
  const auto t = base::Time::FromUnix(100, 5);
  std::vector<LabelScore> rows;
  for (const char* src : {"a", "b", "other"}) {
    for (int r = 0; r < 3; ++r) rows.push_back(score("@home/p.txt", src, r, t, 10));
  }
  ASSERT_TRUE(store_->ReplaceLabels(kKey, 1, rows));
  auto fresh = [&](base::Time mtime, int64_t size, std::vector<std::string> sources) {
    auto r = store_->PathSourcesFresh("@home/p.txt", mtime, size, 3, sources);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r;
  };
  EXPECT_TRUE(fresh(t, 10, {"a", "b"}));
  EXPECT_TRUE(fresh(base::Time::FromUnix(1), 0, {})) << "no sources asks nothing";
  EXPECT_FALSE(fresh(t, 11, {"a", "b"}));
  EXPECT_FALSE(fresh(t, 10, {"a", "missing"}));
  EXPECT_FALSE(fresh(base::Time::FromUnix(101), 10, {"a", "b"})) << "rows carry an older mtime";

  Shell(file(), "delete from label_scores where source = 'b' and rank = 2");
  EXPECT_FALSE(fresh(t, 10, {"a", "b"})) << "b has 2 rows";
  EXPECT_TRUE(fresh(t, 10, {"a"}));

  // The same instant written in another text no longer matches: mtime is stored text.
  Shell(file(), "update label_scores set mtime = '1970-01-01T00:01:40.000000005+00:00'");
  EXPECT_FALSE(fresh(t, 10, {"a"}));
}

TEST_F(VectorDerived, MergeAndDeleteTouchOnlyTheGivenPaths) {
  ASSERT_TRUE(store_->ReplaceLabels(kKey, 2, {score("@home/a.txt", "a", 0), score("@home/a.txt", "a", 1),
                                              score("@home/b.txt", "a", 0)}));
  auto before = store_->readLabelMeta();
  ASSERT_TRUE(before.has_value());

  LabelKey next{"ph2", "clip", false, "m2"};
  ASSERT_TRUE(store_->MergePathLabels(next, {{"@home/a.txt", {score("@home/a.txt", "z", 0)}}, {"@home/c.txt", {}}},
                                      3));
  EXPECT_EQ(Shell(file(), "select path, source, rank from label_scores order by path, source, rank"),
            "@home/a.txt|z|0\n@home/b.txt|a|0");
  auto after = store_->readLabelMeta();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Model, "m2");
  EXPECT_FALSE(after->HelperOn);
  EXPECT_EQ(after->Sources, 3);
  EXPECT_GE(after->BuiltAt, before->BuiltAt);
  EXPECT_EQ(Shell(file(), "select count(*) from label_meta"), "1");

  ASSERT_TRUE(store_->DeleteLabelPaths({"@home/a.txt"}));
  auto rows = store_->ReadLabelScores();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Path, "@home/b.txt");
  EXPECT_EQ((*rows)[0].Name, "n0");
  EXPECT_EQ((*rows)[0].Mtime, base::Time::FromUnix(100));
  EXPECT_EQ((*rows)[0].Distance, 0.25);
  EXPECT_TRUE(store_->LabelKeyMatches(next).value()) << "deleting paths keeps the key row";
}

TEST_F(VectorDerived, ADuplicateLabelRowFailsAndChangesNothing) {
  ASSERT_TRUE(store_->ReplaceLabels(kKey, 1, {score("@home/a.txt", "a", 0)}));
  const std::string rows = Shell(file(), "select * from label_scores");
  const std::string meta = Shell(file(), "select * from label_meta");
  LabelKey next{"ph2", "clip", false, "m2"};

  auto replaced = store_->ReplaceLabels(next, 2, {score("@home/b.txt", "a", 0), score("@home/b.txt", "a", 0)});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(base::sqlite::IsConstraint(replaced.error())) << replaced.error().Message();
  auto merged = store_->MergePathLabels(next, {{"@home/a.txt", {score("@home/a.txt", "b", 1), score("@home/a.txt", "b", 1)}}}, 2);
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(base::sqlite::IsConstraint(merged.error())) << merged.error().Message();

  EXPECT_EQ(Shell(file(), "select * from label_scores"), rows);
  EXPECT_EQ(Shell(file(), "select * from label_meta"), meta);
}

TEST(VectorLabelScoresToPaths, OrdersEachPathBySourceThenRank) {
  auto grouped = LabelScoresToPaths({score("p", "b", 0), score("q", "a", 0), score("p", "a", 1), score("p", "a", 0)});
  ASSERT_EQ(grouped.size(), 2u);
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& s : grouped["p"]) order.emplace_back(s.Source, s.Rank);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{{"a", 0}, {"a", 1}, {"b", 0}}));
  EXPECT_EQ(grouped["q"].size(), 1u);
}

// Graph

TEST_F(VectorDerived, GraphFreshFollowsTheBuildAndTheSources) {
  auto fresh = [&](int64_t k, double w) {
    auto r = store_->GraphFresh(k, w);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r;
  };
  EXPECT_FALSE(fresh(5, 0.5)) << "no graph stored";
  write("@home/a.txt", {{1, 0, 0}});
  write("@home/b.txt", {{0, 1, 0}});
  reopen();
  ASSERT_TRUE(store_->ReplaceGraph(5, 0.5, {{"@home/a.txt", 0}, {"@home/b.txt", 1}}, {}));
  EXPECT_TRUE(fresh(5, 0.5));
  EXPECT_FALSE(fresh(6, 0.5));
  EXPECT_FALSE(fresh(5, 0.25));

  write("@home/c.txt", {{0, 0, 1}});
  reopen();
  EXPECT_FALSE(fresh(5, 0.5)) << "a source was added";
  ASSERT_TRUE(store_->RemoveSource("@home/c.txt"));
  reopen();
  EXPECT_TRUE(fresh(5, 0.5));
  ASSERT_TRUE(store_->RemoveSource("@home/b.txt"));
  reopen();
  EXPECT_FALSE(fresh(5, 0.5)) << "a source was removed";

  ASSERT_TRUE(store_->ReplaceGraph(5, 0.5, {{"@home/a.txt", 0}}, {}));
  EXPECT_TRUE(fresh(5, 0.5));
  write("@home/a.txt", {{0, 1, 0}}, base::Time::Now().Add(std::chrono::hours(1)));
  EXPECT_FALSE(fresh(5, 0.5)) << "a file modified after the build was re-indexed";
}

TEST_F(VectorDerived, GraphEdgesAreStoredInOneOrderAndReadSorted) {
  ASSERT_TRUE(store_->ReplaceGraph(3, 0.1, {{"c.txt", 2}, {"a.txt", 0}, {"b.txt", 1}},
                                   {{"c.txt", "a.txt", 0.3}, {"b.txt", "a.txt", 0.9}, {"b.txt", "c.txt", 0.5}}));
  EXPECT_EQ(Shell(file(), "select a, b from graph_edges order by a, b"), "a.txt|b.txt\na.txt|c.txt\nb.txt|c.txt");
  auto g = store_->ReadGraph();
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->Meta.K, 3);
  EXPECT_EQ(g->Meta.MinWeight, 0.1);
  ASSERT_EQ(g->Nodes.size(), 3u);
  EXPECT_EQ(g->Nodes[0].Path, "a.txt");
  EXPECT_EQ(g->Nodes[2].Cluster, 2);
  ASSERT_EQ(g->Edges.size(), 3u);
  EXPECT_EQ(g->Edges[0].A, "a.txt");
  EXPECT_EQ(g->Edges[0].B, "b.txt");
  EXPECT_EQ(g->Edges[0].Weight, 0.9);
  EXPECT_EQ(g->Edges[1].B, "c.txt");

  // The same pair in the other direction is the same edge.
  auto dup = store_->ReplaceGraph(4, 0.2, {}, {{"a.txt", "b.txt", 1}, {"b.txt", "a.txt", 1}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(dup.error())) << dup.error().Message();
  EXPECT_EQ(Shell(file(), "select k, (select count(*) from graph_nodes), (select count(*) from graph_edges) from graph_meta"),
            "3|3|3");
}

TEST_F(VectorDerived, AnEmptyGraphIsOnlyItsMetaRow) {
  auto none = store_->ReadGraph();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoRows));
  ASSERT_TRUE(store_->ReplaceGraph(2, 0, {}, {}));
  auto g = store_->ReadGraph();
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->Meta.K, 2);
  EXPECT_FALSE(g->Meta.BuiltAt.IsZero());
  EXPECT_TRUE(g->Nodes.empty());
  EXPECT_TRUE(g->Edges.empty());
  EXPECT_EQ(Shell(file(), "select count(*) from graph_meta"), "1");
}

}  // namespace
}  // namespace zar::vectors
