#include "vectors/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "shell.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

using testing::Shell;
using testing::TempDir;

// A project whose indexes are filled with sources (one chunk each, so each has a file
// mean), a label row per source and a graph over them.
class VectorMigrate : public ::testing::Test {
 protected:
  void index(const std::string& id, const std::vector<std::string>& paths) {
    auto s = Store::Create(dir_.Path(), Meta{.ID = id, .Dim = 2});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::vector<LabelScore> labels;
    std::vector<GraphNode> nodes;
    for (const auto& p : paths) {
      ASSERT_TRUE((*s)->ReplaceSourceWithHash(p, 1, base::Time::FromUnix(100), "", {{0, "text"}}, {{1, 0}}));
      labels.push_back(LabelScore{.Path = p, .Source = "text", .Name = "cat", .Mtime = base::Time::FromUnix(100)});
      nodes.push_back(GraphNode{p, 0});
    }
    ASSERT_TRUE((*s)->ReplaceLabels(LabelKey{"h", "text", false, "m"}, 1, labels));
    ASSERT_TRUE((*s)->RefreshCounts());
    ASSERT_TRUE((*s)->ReplaceGraph(5, 0.5, nodes, {}));
    ASSERT_TRUE((*s)->Close());
  }
  std::string sql(const std::string& id, const std::string& query) const {
    return Shell(FilePath(dir_.Path(), id), query);
  }
  std::string sources(const std::string& id) const { return sql(id, "select path from sources order by path"); }
  std::string labels(const std::string& id) const { return sql(id, "select path from label_scores order by path"); }
  // Rows left in the path-keyed caches: file means, graph meta, nodes.
  std::string caches(const std::string& id) const {
    return sql(id,
               "select (select count(*) from file_means), (select count(*) from graph_meta), "
               "(select count(*) from graph_nodes)");
  }

  TempDir dir_;
};

TEST_F(VectorMigrate, BarePathsMoveToTheHomeVolumeInEveryIndex) {
  index("a", {"docs/a.txt", "@home/x"});
  index("b", {"b.txt", "c/d.txt"});
  auto moved = MigrateBarePaths(dir_.Path());
  ASSERT_TRUE(moved.status) << moved.status.error().Message();
  EXPECT_EQ(moved.Count, 3);
  EXPECT_EQ(sources("a"), "@home/docs/a.txt\n@home/x");
  EXPECT_EQ(sources("b"), "@home/b.txt\n@home/c/d.txt");
  EXPECT_EQ(labels("a"), "@home/docs/a.txt\n@home/x");
  EXPECT_EQ(caches("a"), "0|0|0");

  auto again = MigrateBarePaths(dir_.Path());
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.Count, 0);
}

TEST_F(VectorMigrate, RenameMovesOnlyTheVolumesOwnPaths) {
  index("a", {"@photos", "@photos/2024/a.jpg", "@photos2/a.jpg", "@home/photos/b.jpg"});
  index("b", {"@photos/c.jpg"});
  auto counted = CountZarVolumePaths(dir_.Path(), "photos");
  ASSERT_TRUE(counted.status);
  EXPECT_EQ(counted.Count, 3);

  auto renamed = RewriteZarVolumePrefix(dir_.Path(), "photos", "pics");
  ASSERT_TRUE(renamed.status) << renamed.status.error().Message();
  EXPECT_EQ(renamed.Count, 3);
  EXPECT_EQ(sources("a"), "@home/photos/b.jpg\n@photos2/a.jpg\n@pics\n@pics/2024/a.jpg");
  EXPECT_EQ(sources("b"), "@pics/c.jpg");
  EXPECT_EQ(CountZarVolumePaths(dir_.Path(), "photos").Count, 0);

  // The labels read back under the new paths, and a graph built afresh from the chunk
  // vectors names only them.
  auto s = Store::Open(dir_.Path(), "b");
  ASSERT_TRUE(s.has_value());
  auto rows = (*s)->ReadLabelScores();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Path, "@pics/c.jpg");
  EXPECT_FALSE((*s)->FileMeansReady().value());
  EXPECT_FALSE((*s)->GraphFresh(5, 0.5).value());
  auto means = (*s)->AllFileMeansProgress();
  ASSERT_TRUE(means.has_value());
  ASSERT_TRUE((*s)->ReplaceFileMeans(*means));
  std::vector<GraphNode> nodes;
  for (const auto& m : *means) nodes.push_back({m.Path, 0});
  ASSERT_TRUE((*s)->ReplaceGraph(5, 0.5, nodes, {}));
  auto g = (*s)->ReadGraph();
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->Nodes.size(), 1u);
  EXPECT_EQ(g->Nodes[0].Path, "@pics/c.jpg");
}

TEST_F(VectorMigrate, LabelsAlreadyUnderTheNewPathWinOverTheMovedOnes) {
  index("a", {"@photos/a.jpg"});
  // Left by a file that was labelled under the new name and is no source any more.
  sql("a", "insert into label_scores values ('@pics/a.jpg', 'text', 0, 'dog', '', 1, 0, 't', 1)");
  auto r = RewriteZarVolumePrefix(dir_.Path(), "photos", "pics");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(sources("a"), "@pics/a.jpg");
  EXPECT_EQ(sql("a", "select path, name from label_scores"), "@pics/a.jpg|dog");
}

TEST_F(VectorMigrate, LikeWildcardsInAVolumeIdMatchOnlyThemselves) {
  struct Case {
    std::string from, to;
    std::vector<std::string> paths;
    int64_t count;
    std::string want;
  } cases[] = {
      {"a_b", "z", {"@a_b/f", "@axb/f", "@a_bc/f"}, 1, "@a_bc/f\n@axb/f\n@z/f"},
      {"p%", "q", {"@p%/f", "@pq/f", "@p%x"}, 1, "@p%x\n@pq/f\n@q/f"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "i" + std::to_string(n++);
    index(id, c.paths);
    auto r = RewriteZarVolumePrefix(dir_.Path(), c.from, c.to);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.Count, c.count) << c.from;
    EXPECT_EQ(sources(id), c.want) << c.from;
    ASSERT_TRUE(Delete(dir_.Path(), id));
  }
}

TEST_F(VectorMigrate, RefusalsComeBeforeAnyIndexIsRead) {
  // Listing would fail on this project: the vectors folder is a link to itself.
  ASSERT_TRUE(base::MkdirAll(dir_.Path(".zevarizov")));
  ASSERT_EQ(::symlink("vectors", Dir(dir_.Path()).c_str()), 0);
  struct Case {
    std::string from, to;
    const Sentinel& want;
  } cases[] = {{"home", "x", ErrHomeRename}, {"", "x", ErrHomeRename}, {"v", "v", ErrVolumeUnchanged}};
  for (const auto& c : cases) {
    auto r = RewriteZarVolumePrefix(dir_.Path(), c.from, c.to);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_TRUE(r.status.error().Is(c.want)) << r.status.error().Message();
  }
  auto counted = CountZarVolumePaths(dir_.Path(), "home");
  ASSERT_FALSE(counted.status.has_value());
  EXPECT_TRUE(counted.status.error().Is(ErrHomeRename));
  EXPECT_FALSE(RewriteZarVolumePrefix(dir_.Path(), "v", "w").status.has_value()) << "listing itself fails";
}

TEST_F(VectorMigrate, AFailingIndexIsLeftWholeAndStopsTheRun) {
  index("a", {"@photos/a.jpg"});
  index("b", {"@photos/x.jpg", "@pics/x.jpg"});
  index("c", {"@photos/c.jpg"});
  auto r = RewriteZarVolumePrefix(dir_.Path(), "photos", "pics");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(r.status.error())) << r.status.error().Message();
  EXPECT_EQ(r.Count, 1) << "the count covers the index before the failing one";
  EXPECT_EQ(sources("a"), "@pics/a.jpg");
  EXPECT_EQ(sources("b"), "@photos/x.jpg\n@pics/x.jpg");
  EXPECT_EQ(labels("b"), "@photos/x.jpg\n@pics/x.jpg");
  EXPECT_EQ(caches("b"), "2|1|2");
  EXPECT_EQ(sources("c"), "@photos/c.jpg") << "the run stops at the failing index";

  // The same for bare paths whose home form is already stored.
  index("d", {"x.txt", "@home/x.txt", "y.txt"});
  auto m = MigrateBarePaths(dir_.Path());
  ASSERT_FALSE(m.status.has_value());
  EXPECT_EQ(sources("d"), "@home/x.txt\nx.txt\ny.txt");
  EXPECT_EQ(caches("d"), "3|1|3");
}

}  // namespace
}  // namespace zar::vectors
