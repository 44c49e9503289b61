// The vector graph: option defaults, the exact k-nearest-neighbour graph and its
// clusters, the stored graph reused while fresh, a file's neighbourhood, the scatter
// view (its projection checked against numpy), the size refusals and the status runs.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/vectors/clusters.h"
#include "app/vectors/graph.h"
#include "app/vectors/project_vectors.h"
#include "base/json.h"
#include "vector_fixture.h"

namespace zar::app::testing {
namespace {

std::vector<vectors::FileVec> randomRows(size_t n, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<vectors::FileVec> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    vectors::Normalize(v);
    char name[32];
    std::snprintf(name, sizeof name, "@home/r%03zu.txt", i);
    out.push_back({name, std::move(v)});
  }
  return out;
}

std::string edgeText(const std::vector<vectors::GraphEdge>& edges) {
  std::string out;
  for (const auto& e : edges) out += e.A + "-" + e.B + " ";
  return out;
}

TEST(VectorGraphSteps, OptionDefaultsAndBounds) {
  struct Case {
    VectorGraphOpts in;
    int k;
    double min;
    const char* path;
    const char* prefix;
    const char* view;
  } cases[] = {
      {{.K = 0}, 8, 0.5, "", "", ""},
      {{.K = 50}, 32, 0.5, "", "", ""},
      {{.K = 0, .Path = "docs/a.txt"}, 50, 0.5, "@home/docs/a.txt", "", ""},
      {{.K = 500, .Path = "@media/a.txt"}, 200, 0.5, "@media/a.txt", "", ""},
      {{.K = 3, .MinWeight = 0.7, .View = "points", .Prefix = "./docs/"}, 3, 0.7, "", "@home/docs", "points"},
      {{.K = 3, .MinWeight = -1, .View = "Points"}, 3, 0.5, "", "", ""},
      {{.K = 3, .View = "graph"}, 3, 0.5, "", "", ""},
  };
  for (const Case& c : cases) {
    const VectorGraphOpts o = normalizeGraphOpts(c.in);
    EXPECT_EQ(o.K, c.k) << c.in.K << " " << c.in.Path;
    EXPECT_EQ(o.MinWeight, c.min);
    EXPECT_EQ(o.Path, c.path);
    EXPECT_EQ(o.Prefix, c.prefix);
    EXPECT_EQ(o.View, c.view);
  }
}

TEST(VectorGraphSteps, KnnGraphJoinsEachFilesBestAndClusters) {
  // a's best is b, b's best is a, c's best is a: two edges.
  const std::vector<vectors::FileVec> abc = {{"@home/c", At(-0.3)}, {"@home/a", At(0)}, {"@home/b", At(0.1)}};
  auto [nodes, edges] = knnGraph(abc, 1, {}, 0.5);
  EXPECT_EQ(edgeText(edges), "@home/a-@home/b @home/a-@home/c ");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Path, "@home/a");
  EXPECT_EQ(nodes[2].Path, "@home/c");
  EXPECT_NEAR(edges[0].Weight, std::cos(0.1), 1e-6);
  const std::vector<int> assign = kmeansAssign(abc, 2);
  EXPECT_EQ(nodes[0].Cluster, assign[1]);
  EXPECT_EQ(nodes[2].Cluster, assign[0]);
  // Below the minimum weight nothing is joined.
  EXPECT_TRUE(knnGraph(abc, 1, {}, 0.999).second.empty());
  // Equal weights: the path first in byte order is kept.
  auto [n2, tie] = knnGraph({{"@home/x", At(0)}, {"@home/z", At(0.2)}, {"@home/y", At(-0.2)}}, 1, {}, 0.5);
  EXPECT_EQ(edgeText(tie), "@home/x-@home/y @home/x-@home/z ");

  // Against every pair scored in the plain way, on a count that is no multiple of the
  // blocks, with progress at the first row, every tenth and the last.
  const auto rows = randomRows(37, 12, 3);
  std::vector<int> seen;
  auto [rn, re] = knnGraph(rows, 3, [&](int done, const std::string&) { seen.push_back(done); }, -2);
  EXPECT_EQ(seen, (std::vector<int>{1, 10, 20, 30, 37}));
  std::map<std::pair<std::string, std::string>, double> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::pair<double, std::string>> c;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (j == i) continue;
      double s = 0;
      for (size_t k = 0; k < rows[i].Vec.size(); ++k) s += static_cast<double>(rows[i].Vec[k]) * rows[j].Vec[k];
      c.emplace_back(-s, rows[j].Path);
    }
    std::sort(c.begin(), c.end());
    for (int t = 0; t < 3; ++t) {
      auto key = std::minmax(rows[i].Path, c[t].second);
      double& w = want[{key.first, key.second}];
      w = std::max(w, -c[t].first);
    }
  }
  ASSERT_EQ(re.size(), want.size());
  size_t at = 0;
  for (const auto& [key, w] : want) {
    EXPECT_EQ(re[at].A, key.first);
    EXPECT_EQ(re[at].B, key.second);
    EXPECT_EQ(re[at].Weight, w);
    ++at;
  }
}

TEST(VectorGraphSteps, ProjectionMatchesNumpy) {
  EXPECT_EQ(projectPCA2({}).size(), 0u);
  auto one = projectPCA2({{"@home/a", {0.6f, 0.8f}}});
  EXPECT_EQ(one, (std::vector<std::pair<double, double>>{{0, 0}}));
  auto same = projectPCA2({{"@home/a", {0.6f, 0.8f}}, {"@home/b", {0.6f, 0.8f}}, {"@home/c", {0.6f, 0.8f}}});
  for (const auto& p : same) EXPECT_EQ(p, (std::pair<double, double>{0, 0}));

  // A small fixed set with well separated variances; numpy's eigen-decomposition of the
  // same covariance gives the axes, each up to its sign.
  const std::vector<std::vector<float>> x = {{3, 0.1f, 0.2f, 0}, {-2, 1, 0, 0.1f}, {1, -1.5f, 0.3f, 0},
                                             {-1.5f, 0.4f, -0.2f, 0.1f}, {0.5f, 0.2f, 0.1f, -0.1f},
                                             {-1, -0.3f, -0.4f, 0}};
  std::vector<vectors::FileVec> rows;
  std::string literal = "[";
  for (size_t i = 0; i < x.size(); ++i) {
    rows.push_back({"@home/" + std::to_string(i), x[i]});
    literal += (i ? ",[" : "[");
    for (size_t k = 0; k < x[i].size(); ++k) literal += (k ? "," : "") + std::to_string(x[i][k]);
    literal += "]";
  }
  literal += "]";
  const std::string script =
      "import numpy as np\n"
      "X = np.array(" + literal + ", dtype=np.float32).astype(np.float64)\n"
      "C = np.cov(X.T, bias=True)\n"
      "w, V = np.linalg.eigh(C)\n"
      "P = (X - X.mean(axis=0)) @ V[:, ::-1][:, :2]\n"
      "for a, b in P: print('%.12f %.12f' % (a, b))\n";
  zar::testing::TempDir dir{"zar-pca-"};
  const std::string path = dir.Path("pca_check.py");
  zar::testing::WriteFile(path, script);
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
  }
  std::vector<std::pair<double, double>> want;
  for (const char* s = out.c_str(); *s;) {
    double a = 0, b = 0;
    int used = 0;
    if (std::sscanf(s, "%lf %lf\n%n", &a, &b, &used) != 2 || used == 0) break;
    want.emplace_back(a, b);
    s += used;
  }
  ASSERT_EQ(want.size(), rows.size()) << out;
  const auto got = projectPCA2(rows);
  // The sign of each axis is the eigen-solver's choice.
  double dx = 0, dy = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    dx += got[i].first * want[i].first;
    dy += got[i].second * want[i].second;
  }
  const double sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(got[i].first, sx * want[i].first, 1e-6) << i;
    EXPECT_NEAR(got[i].second, sy * want[i].second, 1e-6) << i;
  }
}

class VectorGraphTest : public VectorIndexTest {
 protected:
  void SetUp() override {
    VectorIndexTest::SetUp();
    Open();
    engine_->Vectors().graphObserver = [this](const GraphStatus& s) { runs_.push_back(s); };
  }
  ProjectVectors& V() { return engine_->Vectors(); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& s : runs_) out.push_back(s.Building ? s.Phase + ":" + std::to_string(s.Files) : "end");
    return out;
  }
  // The means table emptied, as an index written before it had one: the next graph
  // work computes the means from the chunk vectors.
  static void Cold(vectors::Store& st) { ASSERT_TRUE(st.ReplaceFileMeans({})); }
  static std::vector<std::string> nodePaths(const VectorGraph& g) {
    std::vector<std::string> out;
    for (const auto& n : g.Nodes) out.push_back(n.Path);
    return out;
  }
  std::vector<GraphStatus> runs_;
};

TEST_F(VectorGraphTest, StoredGraphReusedWhileFreshAndRebuiltWhenStale) {
  auto idx = MakeIndex("g", "");
  ASSERT_TRUE(idx);
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "@home/f%02d.txt", i);
    Put(*idx, name, {At(0.02 * i)});
  }
  Cold(*idx);
  ASSERT_TRUE(idx->Close());
  // While a run goes on, the status copy counts the time since its start and its phase.
  bool live = true;
  engine_->Vectors().graphObserver = [&](const GraphStatus& s) {
    runs_.push_back(s);
    const GraphStatus now = V().GraphStatus();
    if (s.Building) live = live && now.Building && now.ElapsedMs >= now.PhaseMs && now.PhaseMs >= 0 && now.StartedAt;
  };
  // From a cold index: the means (first, every 25th, the last), then the graph rows.
  auto built = V().BuildVectorGraph(Bg(), "g", {.K = 2});
  EXPECT_TRUE(live);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(phases(), (std::vector<std::string>{"means:0", "means:1", "means:25", "means:30", "means:30", "knn:0",
                                                "knn:1", "knn:10", "knn:20", "knn:30", "end"}));
  const GraphStatus done = V().GraphStatus();
  EXPECT_FALSE(done.Building);
  EXPECT_TRUE(done.FinishedAt);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(built->K, 2);
  EXPECT_EQ(built->Nodes.size(), 30u);
  EXPECT_TRUE(std::is_sorted(built->Nodes.begin(), built->Nodes.end(),
                             [](const auto& a, const auto& b) { return a.Path < b.Path; }));
  for (const auto& e : built->Edges) EXPECT_LE(e.From, e.To);
  EXPECT_TRUE(std::is_sorted(built->Edges.begin(), built->Edges.end(), [](const auto& a, const auto& b) {
    return std::tie(a.From, a.To) < std::tie(b.From, b.To);
  }));

  // Fresh: answered from the store, with no run.
  runs_.clear();
  auto again = V().VectorGraph(Bg(), "g", {.K = 2});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(json::Encode(*again).value_or(""), json::Encode(*built).value_or("-"));
  // Another k is not the stored graph: rebuilt from the cached means, "knn" only.
  auto three = V().VectorGraph(Bg(), "g", {.K = 3});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->K, 3);
  ASSERT_FALSE(runs_.empty());
  EXPECT_EQ(runs_.front().Phase, "knn");

  // A file written after the build makes the graph stale.
  idx = vectors::Store::Open(root_, "g").value();
  ASSERT_TRUE(idx->ReplaceSourceWithHash("@home/f05.txt", 1, base::Time::Now().Add(std::chrono::hours(1)), "h",
                                         {{0, "x"}}, {At(1.5)}));
  ASSERT_TRUE(idx->Close());
  runs_.clear();
  ASSERT_TRUE(V().VectorGraph(Bg(), "g", {.K = 3}));
  EXPECT_FALSE(runs_.empty());

  // Rebuild answers with the stored graph, even when asked for the scatter view; with a
  // centre, the centre and its stored neighbours.
  auto rebuilt = V().VectorGraph(Bg(), "g", {.K = 2, .View = "points", .Rebuild = true});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->View, "");
  EXPECT_FALSE(rebuilt->Edges.empty());
  auto centred = V().VectorGraph(Bg(), "g", {.K = 2, .Path = "f10.txt", .Rebuild = true});
  ASSERT_TRUE(centred) << centred.error().Message();
  EXPECT_TRUE(centred->Partial);
  EXPECT_EQ(centred->Center, "@home/f10.txt");
  for (const auto& e : centred->Edges) EXPECT_TRUE(e.From == "@home/f10.txt" || e.To == "@home/f10.txt") << e.From;
  EXPECT_EQ(nodePaths(*centred), (std::vector<std::string>{"@home/f09.txt", "@home/f10.txt", "@home/f11.txt"}));
}

TEST_F(VectorGraphTest, NeighbourhoodAndScatterViews) {
  auto idx = MakeIndex("n", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/c.txt", {At(0)});
  Put(*idx, "@home/docs/b.txt", {At(0.2)});
  Put(*idx, "@home/docs/a.txt", {At(-0.2)});
  Put(*idx, "@home/pic.jpg", {At(0.4)});
  Put(*idx, "@home/far.txt", {At(1.5)});
  Put(*idx, "@home/none.txt", {});
  ASSERT_TRUE(idx->Close());

  // The centre first, then its neighbours best first, equal weights in path order, at
  // most K and none below the minimum weight.
  auto near = V().VectorGraph(Bg(), "n", {.K = 2, .Path = "c.txt"});
  ASSERT_TRUE(near) << near.error().Message();
  EXPECT_EQ(nodePaths(*near), (std::vector<std::string>{"@home/c.txt", "@home/docs/a.txt", "@home/docs/b.txt"}));
  EXPECT_TRUE(near->Partial);
  EXPECT_EQ(near->K, 2);
  ASSERT_EQ(near->Edges.size(), 2u);
  EXPECT_EQ(near->Edges[0].From, "@home/c.txt");
  EXPECT_EQ(near->Edges[0].To, "@home/docs/a.txt");
  auto wide = V().VectorGraph(Bg(), "n", {.K = 10, .MinWeight = 0.9, .Path = "c.txt"});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->Nodes.size(), 4u);  // far.txt is below the minimum weight
  // No graph stored yet: every file counts as cluster 0, and a cluster filter keeps none.
  for (const auto& n : wide->Nodes) EXPECT_EQ(n.Cluster, 0);

  for (const VectorGraphOpts& o : {VectorGraphOpts{.Path = "none.txt"}, VectorGraphOpts{.Path = "gone.txt"},
                                   VectorGraphOpts{.Path = "c.txt", .Prefix = "docs"},
                                   VectorGraphOpts{.Path = "c.txt", .Cluster = 0}}) {
    auto got = V().VectorGraph(Bg(), "n", o);
    ASSERT_FALSE(got) << o.Path;
    EXPECT_TRUE(got.error().Is(vectors::ErrNotFound)) << got.error().Message();
  }
  auto noneOfCluster = V().VectorGraph(Bg(), "n", {.View = "points", .Cluster = 0});
  ASSERT_TRUE(noneOfCluster);
  EXPECT_TRUE(noneOfCluster->Nodes.empty());

  auto points = V().VectorGraph(Bg(), "n", {.View = "points", .Prefix = "@home"});
  ASSERT_TRUE(points) << points.error().Message();
  EXPECT_EQ(points->View, "points");
  EXPECT_EQ(points->K, 8);
  EXPECT_TRUE(points->Edges.empty());
  ASSERT_EQ(points->Nodes.size(), 5u);
  for (const auto& n : points->Nodes) {
    EXPECT_TRUE(n.X && n.Y) << n.Path;
    EXPECT_EQ(n.HasThumb, n.Path == "@home/pic.jpg") << n.Path;
  }
  // Once a graph is stored its clusters show in every view.
  auto stored = V().BuildVectorGraph(Bg(), "n", {.K = 1});
  ASSERT_TRUE(stored);
  std::map<std::string, int64_t> clusters;
  for (const auto& n : stored->Nodes) clusters[n.Path] = n.Cluster;
  auto coloured = V().VectorGraph(Bg(), "n", {.View = "points"});
  ASSERT_TRUE(coloured);
  for (const auto& n : coloured->Nodes) EXPECT_EQ(n.Cluster, clusters.at(n.Path)) << n.Path;
}

TEST_F(VectorGraphTest, CancelledMeansAreNotStored) {
  auto idx = MakeIndex("c", "");
  ASSERT_TRUE(idx);
  for (int i = 0; i < 3; ++i) Put(*idx, "@home/f" + std::to_string(i) + ".txt", {At(0.1 * i)});
  Cold(*idx);
  ASSERT_TRUE(idx->Close());
  base::CancelableContext run = base::WithCancel(Bg());
  engine_->Vectors().graphObserver = [&](const GraphStatus& s) {
    runs_.push_back(s);
    if (s.Phase == "means") run.cancel();
  };
  auto got = V().BuildVectorGraph(run.ctx, "c", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(V().GraphStatus().Error, got.error().Message());
  EXPECT_FALSE(V().GraphStatus().Building);
  auto st = vectors::Store::Open(root_, "c").value();
  EXPECT_FALSE(st->FileMeansReady().value());
  EXPECT_FALSE(st->ReadGraph());
  // Cancelled before it began: the status is left alone.
  runs_.clear();
  EXPECT_FALSE(V().BuildVectorGraph(run.ctx, "c", {}));
  EXPECT_TRUE(runs_.empty());
}

TEST_F(VectorGraphTest, LargeIndexesAreRefusedWhole) {
  // Written by the SQLite shell in one statement each: sources with one chunk and their
  // means (JSON vectors), so the means count as computed; a second index of bare sources.
  ASSERT_TRUE(MakeIndex("big", ""));
  ASSERT_TRUE(MakeIndex("huge", ""));
  auto shell = [&](const std::string& id, const std::string& sql) {
    const std::string file = base::Join(tmp_, "bulk.sql");
    zar::testing::WriteFile(file, sql);
    return std::system(("sqlite3 '" + vectors::FilePath(root_, id) + "' < '" + file + "'").c_str());
  };
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %d) ";
  auto count = [&](int last) {
    char buf[128];
    std::snprintf(buf, sizeof buf, numbers.c_str(), last);
    return std::string(buf);
  };
  ASSERT_EQ(shell("big", count(5000) +
                             "INSERT INTO sources(path, size, mtime, chunks, hash) SELECT printf('@home/r%05d.txt', i), 1, "
                             "'1970-01-01T00:00:01Z', 1, 'h' FROM n;\n" +
                             count(5000) +
                             "INSERT INTO file_means(path, embedding) SELECT printf('@home/r%05d.txt', i), "
                             "printf('[%f,%f,%f,1]', (i * 37 % 101) / 101.0, (i * 53 % 97) / 97.0, (i * 71 % 89) / 89.0) "
                             "FROM n;\n"),
            0);
  ASSERT_EQ(shell("huge", count(20000) +
                              "INSERT INTO sources(path, size, mtime, chunks, hash) SELECT printf('@home/s%05d.txt', i), 1, "
                              "'1970-01-01T00:00:01Z', 0, 'h' FROM n;\n"),
            0);
  for (const VectorGraphOpts& o : {VectorGraphOpts{}, VectorGraphOpts{.Rebuild = true}}) {
    auto got = V().VectorGraph(Bg(), "big", o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrGraphTooLarge));
  }
  auto scatter = V().VectorGraph(Bg(), "huge", {.View = "points"});
  ASSERT_FALSE(scatter);
  EXPECT_TRUE(scatter.error().Is(ErrGraphTooLarge));
  // A build stores the graph, then refuses to answer it whole.
  auto built = V().BuildVectorGraph(Bg(), "big", {});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().Is(ErrGraphTooLarge));
  EXPECT_EQ(V().GraphStatus().Error, built.error().Message());
  auto points = V().VectorGraph(Bg(), "big", {.View = "points"});
  ASSERT_TRUE(points) << points.error().Message();
  ASSERT_EQ(points->Nodes.size(), 5001u);
  std::set<int64_t> clusters;
  for (const auto& n : points->Nodes) clusters.insert(n.Cluster);
  EXPECT_GT(clusters.size(), 1u);
  // A neighbourhood is never too large.
  EXPECT_TRUE(V().VectorGraph(Bg(), "big", {.Path = "@home/r00000.txt"}));
}

}  // namespace
}  // namespace zar::app::testing
