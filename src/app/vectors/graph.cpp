// The similarity graph of one vector index: computed from the files' mean vectors,
// stored in the index's graph tables and reused while fresh, and answered as the stored
// graph, one file's neighbourhood or the scatter of all files. Long work reports its
// phases in the graph status.
#include "app/vectors/graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/vectors/clusters.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/similar.h"
#include "files/index/kinds.h"
#include "files/index/paths.h"

namespace zar::app {
namespace {

// The largest graph answered whole, and the largest index placed on the plane.
constexpr size_t kMaxGraphFiles = 5000;
constexpr int64_t kMaxPointsFiles = 20000;
constexpr int kPowerIterations = 24;
// Rows scored together: one block of rows against another in one pass over the
// components keeps both in cache and lets the compiler use vector registers.
constexpr size_t kBlock = 8;

// The similarity of two means: the float64 sum, in component order, of the widened
// products; 0 for vectors of other lengths or an empty first one.
double similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double s = 0;
  for (size_t k = 0; k < a.size(); ++k) s += static_cast<double>(a[k]) * b[k];
  return s;
}

// Higher weight first, then path; a weight that is not a number goes last.
bool before(double wa, const std::string& pa, double wb, const std::string& pb) {
  const bool na = std::isnan(wa), nb = std::isnan(wb);
  if (na != nb) return nb;
  if (!na && wa != wb) return wa > wb;
  return pa < pb;
}

int64_t clusterOf(const std::optional<std::map<std::string, int64_t>>& clusters, const std::string& path) {
  if (!clusters) return 0;
  auto it = clusters->find(path);
  return it == clusters->end() ? 0 : it->second;
}

VectorGraphNode fillGraphNode(const std::string& path, int64_t cluster) {
  VectorGraphNode n;
  n.ID = path;
  n.Path = path;
  n.Cluster = cluster;
  n.HasThumb = files::IsImage(path);
  return n;
}

void normalize64(std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  if (s == 0) return;
  const double r = std::sqrt(s);
  for (double& x : v) x /= r;
}

// The clusters of the graph's n files: about the square root of n / 2, held to 2..12
// and to n.
int graphClusters(size_t n) {
  int c = std::clamp(static_cast<int>(std::sqrt(0.5 * static_cast<double>(n))), 2, 12);
  return std::min<int>(c, static_cast<int>(n));
}

// The rows of one block, component by component: pack[k * kBlock + j] is component k
// of row j of the block; rows of another length, and missing rows, are all zero.
std::vector<float> packBlock(const std::vector<vectors::FileVec>& rows, size_t first, size_t dim) {
  std::vector<float> pack(dim * kBlock, 0.0f);
  for (size_t j = 0; j < kBlock && first + j < rows.size(); ++j) {
    const std::vector<float>& v = rows[first + j].Vec;
    if (v.size() != dim) continue;
    for (size_t k = 0; k < dim; ++k) pack[k * kBlock + j] = v[k];
  }
  return pack;
}

// out[a][b] = the similarity of row a of block A and row b of block B, each summed in
// component order; the kBlock lanes of b are independent sums a vector register holds.
// Built twice, the wider registers taken where the processor has them: the sums are the
// same either way.
__attribute__((target_clones("avx2", "default"))) void scoreBlocks(const float* pa, const float* pb, size_t dim,
                                                                  double out[kBlock][kBlock]) {
  for (size_t a = 0; a < kBlock; ++a) {
    double acc[kBlock] = {};
    for (size_t k = 0; k < dim; ++k) {
      const double x = pa[k * kBlock + a];
      const float* y = pb + k * kBlock;
      for (size_t b = 0; b < kBlock; ++b) acc[b] += x * static_cast<double>(y[b]);
    }
    for (size_t b = 0; b < kBlock; ++b) out[a][b] = acc[b];
  }
}

// The best k candidates of one row: a bounded list kept in answer order.
struct topK {
  size_t k;
  std::vector<std::pair<double, size_t>> best;  // weight, row
  void offer(double w, size_t j, const std::vector<vectors::FileVec>& rows) {
    if (k == 0) return;
    auto worse = [&](const std::pair<double, size_t>& x, const std::pair<double, size_t>& y) {
      return before(x.first, rows[x.second].Path, y.first, rows[y.second].Path);
    };
    if (best.size() == k && !worse({w, j}, best.back())) return;
    auto at = std::upper_bound(best.begin(), best.end(), std::make_pair(w, j), worse);
    best.insert(at, {w, j});
    if (best.size() > k) best.pop_back();
  }
};

}  // namespace

VectorGraphOpts normalizeGraphOpts(VectorGraphOpts o) {
  if (!o.Path.empty()) {
    if (o.K < 1) o.K = 50;
    if (o.K > 200) o.K = 200;
  } else {
    if (o.K < 1) o.K = 8;
    if (o.K > 32) o.K = 32;
  }
  for (std::string* p : {&o.Path, &o.Prefix}) {
    *p = files::MustSlash(*p);
    if (!p->empty() && (*p)[0] != '@') *p = files::ZarHomePath(*p);
  }
  if (o.View != "points") o.View.clear();
  if (o.MinWeight <= 0) o.MinWeight = 0.5;
  return o;
}

std::pair<std::vector<vectors::GraphNode>, std::vector<vectors::GraphEdge>> knnGraph(
    const std::vector<vectors::FileVec>& rows, int k, const GraphProgress& progress, double min_weight) {
  const size_t n = rows.size();
  std::vector<topK> tops(n, topK{static_cast<size_t>(std::max(k, 0)), {}});
  const size_t dim = n ? rows[0].Vec.size() : 0;
  auto keep = [&](size_t i, size_t j, double s) {
    if (s >= min_weight || std::isnan(s)) tops[i].offer(s, j, rows);
  };
  // The similarity is symmetric to the last bit (the same products in the same order),
  // so each pair is scored once and offered to both ends.
  std::vector<std::vector<float>> packs;
  for (size_t first = 0; first < n; first += kBlock) packs.push_back(packBlock(rows, first, dim));
  const size_t blocks = packs.size();
  double scores[kBlock][kBlock];
  for (size_t bi = 0; bi < blocks; ++bi) {
    for (size_t bj = bi; bj < blocks; ++bj) {
      scoreBlocks(packs[bi].data(), packs[bj].data(), dim, scores);
      for (size_t a = 0; a < kBlock && bi * kBlock + a < n; ++a) {
        const size_t i = bi * kBlock + a;
        for (size_t b = 0; b < kBlock && bj * kBlock + b < n; ++b) {
          const size_t j = bj * kBlock + b;
          if (j <= i) continue;
          // A row of another length than the first was packed as zeros: it is scored
          // on its own.
          const bool odd = rows[i].Vec.size() != dim || rows[j].Vec.size() != dim;
          const double s = odd ? similarity(rows[i].Vec, rows[j].Vec) : scores[a][b];
          keep(i, j, s);
          keep(j, i, s);
        }
      }
    }
    if (!progress) continue;
    for (size_t a = 0; a < kBlock && bi * kBlock + a < n; ++a) {
      const size_t done = bi * kBlock + a + 1;
      if (done == 1 || done % 10 == 0 || done == n) progress(static_cast<int>(done), rows[done - 1].Path);
    }
  }

  std::map<std::pair<std::string, std::string>, double> pairs;
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [w, j] : tops[i].best) {
      const std::string& a = rows[i].Path;
      const std::string& b = rows[j].Path;
      auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
      auto [it, fresh] = pairs.emplace(std::move(key), w);
      if (!fresh && w > it->second) it->second = w;
    }
  }
  std::vector<vectors::GraphNode> nodes;
  if (n > 0) {
    const std::vector<int> assign = kmeansAssign(rows, graphClusters(n));
    nodes.reserve(n);
    for (size_t i = 0; i < n; ++i) nodes.push_back(vectors::GraphNode{rows[i].Path, assign[i]});
    std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) { return x.Path < y.Path; });
  }
  std::vector<vectors::GraphEdge> edges;
  edges.reserve(pairs.size());
  for (auto& [key, w] : pairs) edges.push_back(vectors::GraphEdge{key.first, key.second, w});
  return {std::move(nodes), std::move(edges)};
}

std::vector<double> powerIter(const std::vector<double>& c, int d, const std::vector<double>* deflate) {
  std::vector<double> v(static_cast<size_t>(std::max(d, 0)), 0.0);
  if (d <= 0) return v;
  v[0] = 1;
  for (int i = 1; i <= 6 && i < d; ++i) v[i] = 0.1 * i;
  normalize64(v);
  const bool deflating = deflate && deflate->size() == static_cast<size_t>(d);
  std::vector<double> w(d);
  for (int it = 0; it < kPowerIterations; ++it) {
    for (int r = 0; r < d; ++r) {
      double s = 0;
      const double* row = c.data() + static_cast<size_t>(r) * d;
      for (int j = 0; j < d; ++j) s += row[j] * v[j];
      w[r] = s;
    }
    if (deflating) {
      double uw = 0;
      for (int j = 0; j < d; ++j) uw += (*deflate)[j] * w[j];
      for (int j = 0; j < d; ++j) w[j] -= uw * (*deflate)[j];
    }
    normalize64(w);
    v = w;
  }
  return v;
}

std::vector<std::pair<double, double>> projectPCA2(const std::vector<vectors::FileVec>& rows) {
  const size_t n = rows.size();
  std::vector<std::pair<double, double>> out(n, {0.0, 0.0});
  if (n == 0) return out;
  const size_t d = rows[0].Vec.size();
  if (d == 0) return out;
  std::vector<double> mean(d, 0.0);
  for (const auto& r : rows) {
    if (r.Vec.size() != d) continue;
    for (size_t j = 0; j < d; ++j) mean[j] += r.Vec[j];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  std::vector<double> cov(d * d, 0.0);
  std::vector<double> x(d);
  for (const auto& r : rows) {
    if (r.Vec.size() != d) continue;
    for (size_t j = 0; j < d; ++j) x[j] = r.Vec[j] - mean[j];
    for (size_t i = 0; i < d; ++i) {
      for (size_t j = i; j < d; ++j) {
        const double p = x[j] * x[i];
        cov[i * d + j] += p;
        if (i != j) cov[j * d + i] += p;
      }
    }
  }
  const double scale = 1 / static_cast<double>(n);
  for (double& c : cov) c *= scale;
  const std::vector<double> p = powerIter(cov, static_cast<int>(d), nullptr);
  const std::vector<double> q = powerIter(cov, static_cast<int>(d), &p);
  for (size_t r = 0; r < n; ++r) {
    if (rows[r].Vec.size() != d) continue;
    double px = 0, qy = 0;
    for (size_t j = 0; j < d; ++j) {
      const double c = rows[r].Vec[j] - mean[j];
      px += p[j] * c;
      qy += q[j] * c;
    }
    out[r] = {px, qy};
  }
  return out;
}

std::vector<vectors::FileVec> filterGraphRows(std::vector<vectors::FileVec> rows, const std::string& prefix,
                                              std::optional<int64_t> cluster,
                                              const std::optional<std::map<std::string, int64_t>>& clusters) {
  if (prefix.empty() && !cluster) return rows;
  std::erase_if(rows, [&](const vectors::FileVec& r) {
    if (!atOrBelow(prefix, r.Path)) return true;
    return cluster && (!clusters || clusterOf(clusters, r.Path) != *cluster);
  });
  return rows;
}

std::optional<std::map<std::string, int64_t>> graphClusterMap(vectors::Store& st) {
  Result<vectors::StoredGraph> g = st.ReadGraph();
  if (!g || g->Nodes.empty()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (const auto& node : g->Nodes) out.emplace(node.Path, node.Cluster);
  return out;
}

Result<app::VectorGraph> readVectorGraph(vectors::Store& st, const VectorGraphOpts& o) {
  vectors::StoredGraph g = ZAR_TRY(st.ReadGraph());
  if (o.Path.empty() && g.Nodes.size() > kMaxGraphFiles && !o.AllowFull) return Fail(ErrGraphTooLarge);
  app::VectorGraph out;
  out.ID = st.Meta().ID;
  out.K = g.Meta.K;
  out.MinWeight = g.Meta.MinWeight;
  std::optional<std::set<std::string, std::less<>>> around;
  if (!o.Path.empty()) {
    out.Center = o.Path;
    out.Partial = true;
    around.emplace();
    around->insert(o.Path);
    for (const auto& e : g.Edges) {
      if (e.A == o.Path) around->insert(e.B);
      if (e.B == o.Path) around->insert(e.A);
    }
  }
  std::set<std::string, std::less<>> kept;
  for (const auto& node : g.Nodes) {
    if (around && !around->contains(node.Path)) continue;
    if (!atOrBelow(o.Prefix, node.Path)) continue;
    if (o.Cluster && node.Cluster != *o.Cluster) continue;
    kept.insert(node.Path);
    out.Nodes.push_back(fillGraphNode(node.Path, node.Cluster));
  }
  for (const auto& e : g.Edges) {
    if (around && (!around->contains(e.A) || !around->contains(e.B))) continue;
    if (!o.Prefix.empty() && (!atOrBelow(o.Prefix, e.A) || !atOrBelow(o.Prefix, e.B))) continue;
    if (o.Cluster && (!kept.contains(e.A) || !kept.contains(e.B))) continue;
    out.Edges.push_back(VectorGraphEdge{e.A, e.B, e.Weight});
  }
  return out;
}

// The status record.

app::GraphStatus ProjectVectors::GraphStatus() {
  std::lock_guard lock(graphMu_);
  app::GraphStatus s = graphState_;
  if (s.Building && s.StartedAt) {
    const base::Time now = base::Time::Now();
    s.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*s.StartedAt)).count();
    if (!s.Phase.empty() && graphPhaseAt_) {
      s.PhaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*graphPhaseAt_)).count();
    }
  }
  return s;
}

void ProjectVectors::beginGraph(std::string_view id, std::string_view phase, int64_t total) {
  app::GraphStatus copy;
  {
    std::lock_guard lock(graphMu_);
    const base::Time now = base::Time::Now();
    graphState_ = {};
    graphState_.Building = true;
    graphState_.ID = std::string(id);
    graphState_.Phase = std::string(phase);
    graphState_.Total = total;
    graphState_.StartedAt = now;
    graphPhaseAt_ = now;
    copy = graphState_;
  }
  publishGraph(copy);
}

void ProjectVectors::onGraphProgress(std::string_view phase, std::string_view current, int64_t files, int64_t total) {
  app::GraphStatus copy;
  {
    std::lock_guard lock(graphMu_);
    const base::Time now = base::Time::Now();
    if (graphState_.Phase != phase) {
      graphPhaseAt_ = now;
      graphState_.Phase = std::string(phase);
    }
    graphState_.Files = files;
    graphState_.Total = total;
    graphState_.Current = std::string(current);
    if (graphState_.StartedAt) {
      graphState_.ElapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*graphState_.StartedAt)).count();
    }
    if (graphPhaseAt_) {
      graphState_.PhaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*graphPhaseAt_)).count();
    }
    copy = graphState_;
  }
  publishGraph(copy);
}

void ProjectVectors::endGraph(const Error* err) {
  app::GraphStatus copy;
  {
    std::lock_guard lock(graphMu_);
    const base::Time now = base::Time::Now();
    graphState_.Building = false;
    graphState_.FinishedAt = now;
    if (graphState_.StartedAt) {
      graphState_.ElapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*graphState_.StartedAt)).count();
    }
    if (err) graphState_.Error = err->Message();
    graphPhaseAt_.reset();
    copy = graphState_;
  }
  publishGraph(copy);
}

void ProjectVectors::publishGraph(const app::GraphStatus& s) {
  core_.events().publishGraph(s);
  if (graphObserver) graphObserver(s);
}

// The rows.

Result<ProjectVectors::graphRows> ProjectVectors::loadFileVecs(const base::Context& ctx, vectors::Store& st,
                                                              std::string_view id) {
  if (ZAR_TRY(st.FileMeansReady())) return graphRows{ZAR_TRY(st.ReadFileMeans()), true};
  const int64_t total = st.Meta().Sources;
  beginGraph(id, "means", total);
  auto fail = [&](const Error& err) -> Result<graphRows> {
    endGraph(&err);
    return Fail(err);
  };
  Result<std::vector<vectors::FileVec>> means = st.AllFileMeansProgress([&](int c, const std::string& path) {
    if (c == 1 || c % 25 == 0 || c == total) onGraphProgress("means", path, c, total);
  });
  if (!means) return fail(means.error());
  if (Status alive = ctx.Err(); !alive) return fail(alive.error());
  if (Status stored = st.ReplaceFileMeans(*means); !stored) return fail(stored.error());
  if (!means->empty()) onGraphProgress("means", means->back().Path, static_cast<int64_t>(means->size()), total);
  return graphRows{std::move(*means), false};
}

// The views.

Result<app::VectorGraph> ProjectVectors::buildVectorGraphLocked(const base::Context& ctx, vectors::Store& st,
                                                                const VectorGraphOpts& o) {
  ZAR_CHECK(ctx.Err());
  const std::string id = st.Meta().ID;
  graphRows loaded = ZAR_TRY(loadFileVecs(ctx, st, id));
  const auto total = static_cast<int64_t>(loaded.rows.size());
  if (loaded.cached) {
    beginGraph(id, "knn", total);
  } else {
    onGraphProgress("knn", "", 0, total);
  }
  auto [nodes, edges] = knnGraph(
      loaded.rows, o.K, [&](int done, const std::string& path) { onGraphProgress("knn", path, done, total); },
      o.MinWeight);
  if (Status stored = st.ReplaceGraph(o.K, o.MinWeight, nodes, edges); !stored) {
    endGraph(&stored.error());
    return Fail(stored.error());
  }
  Result<app::VectorGraph> g = readVectorGraph(st, o);
  endGraph(g ? nullptr : &g.error());
  return g;
}

Result<app::VectorGraph> ProjectVectors::neighbourhoodGraph(const base::Context& ctx, vectors::Store& st,
                                                            const VectorGraphOpts& o) {
  const std::string id = st.Meta().ID;
  graphRows loaded = ZAR_TRY(loadFileVecs(ctx, st, id));
  const auto clusters = graphClusterMap(st);
  const std::vector<vectors::FileVec> rows = filterGraphRows(std::move(loaded.rows), o.Prefix, o.Cluster, clusters);
  const auto centre = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.Path == o.Path; });
  if (centre == rows.end()) {
    const Error err(vectors::ErrNotFound);
    if (!loaded.cached) endGraph(&err);
    return Fail(err);
  }
  const auto total = static_cast<int64_t>(rows.size());
  if (!loaded.cached) onGraphProgress("knn", o.Path, 0, total);
  std::vector<std::pair<double, size_t>> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (&rows[i] == &*centre) continue;
    const double w = similarity(centre->Vec, rows[i].Vec);
    if (w >= o.MinWeight) kept.emplace_back(w, i);
    if (!loaded.cached && (i == 0 || (i + 1) % 200 == 0 || i + 1 == rows.size())) {
      onGraphProgress("knn", rows[i].Path, static_cast<int64_t>(i + 1), total);
    }
  }
  std::sort(kept.begin(), kept.end(), [&](const auto& x, const auto& y) {
    return before(x.first, rows[x.second].Path, y.first, rows[y.second].Path);
  });
  if (kept.size() > static_cast<size_t>(o.K)) kept.resize(o.K);

  app::VectorGraph out;
  out.ID = id;
  out.K = o.K;
  out.MinWeight = o.MinWeight;
  out.Center = o.Path;
  out.Partial = true;
  out.Nodes.push_back(fillGraphNode(centre->Path, clusterOf(clusters, centre->Path)));
  for (const auto& [w, i] : kept) {
    const std::string& p = rows[i].Path;
    out.Nodes.push_back(fillGraphNode(p, clusterOf(clusters, p)));
    out.Edges.push_back(p < o.Path ? VectorGraphEdge{p, o.Path, w} : VectorGraphEdge{o.Path, p, w});
  }
  if (!loaded.cached) endGraph(nullptr);
  return out;
}

Result<app::VectorGraph> ProjectVectors::pointsGraph(const base::Context& ctx, vectors::Store& st,
                                                     const VectorGraphOpts& o) {
  if (st.Meta().Sources > kMaxPointsFiles && !o.AllowFull) return Fail(ErrGraphTooLarge);
  const std::string id = st.Meta().ID;
  graphRows loaded = ZAR_TRY(loadFileVecs(ctx, st, id));
  const auto clusters = graphClusterMap(st);
  const std::vector<vectors::FileVec> rows = filterGraphRows(std::move(loaded.rows), o.Prefix, o.Cluster, clusters);
  const std::vector<std::pair<double, double>> at = projectPCA2(rows);
  app::VectorGraph out;
  out.ID = id;
  out.K = o.K;
  out.MinWeight = o.MinWeight;
  out.View = "points";
  out.Nodes.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    VectorGraphNode n = fillGraphNode(rows[i].Path, clusterOf(clusters, rows[i].Path));
    n.X = at[i].first;
    n.Y = at[i].second;
    out.Nodes.push_back(std::move(n));
  }
  if (!loaded.cached) endGraph(nullptr);
  return out;
}

Result<app::VectorGraph> ProjectVectors::VectorGraph(const base::Context& ctx, std::string_view id,
                                                     VectorGraphOpts opts) {
  const VectorGraphOpts o = normalizeGraphOpts(std::move(opts));
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::Open(core_.Root, id));
  if (!o.Path.empty() && !o.Rebuild) return neighbourhoodGraph(ctx, *st, o);
  if (o.View == "points" && !o.Rebuild) return pointsGraph(ctx, *st, o);
  if (st->Meta().Sources > static_cast<int64_t>(kMaxGraphFiles) && !o.AllowFull) return Fail(ErrGraphTooLarge);
  // A build answers with the graph it stored, read back under the same options.
  if (o.Rebuild || !ZAR_TRY(st->GraphFresh(o.K, o.MinWeight))) return buildVectorGraphLocked(ctx, *st, o);
  return readVectorGraph(*st, o);
}

Result<app::VectorGraph> ProjectVectors::BuildVectorGraph(const base::Context& ctx, std::string_view id,
                                                          VectorGraphOpts opts) {
  const VectorGraphOpts o = normalizeGraphOpts(std::move(opts));
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::Open(core_.Root, id));
  return buildVectorGraphLocked(ctx, *st, o);
}

}  // namespace zar::app
