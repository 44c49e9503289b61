// The similarity graph of one vector index: its options, its answer in three views (the
// stored graph, a file's neighbourhood, the scatter of all files), and the pure steps
// the views are made of.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vectors/store.h"

namespace zar::app {

// What a graph request asks; normalised (normalizeGraphOpts) before use.
struct VectorGraphOpts {
  int K = 0;               // neighbours per file kept by a build; with a centre, the neighbourhood's size
  double MinWeight = 0;    // the smallest similarity that makes an edge
  std::string Path;        // the centre of a neighbourhood
  std::string View;        // "points" for the scatter view
  std::string Prefix;      // only files at or below this folder
  std::optional<int64_t> Cluster;  // only files of this cluster
  bool Rebuild = false;    // recompute and store the graph first
  bool AllowFull = false;  // lifts the size refusals
};

struct VectorGraphNode {
  std::string ID;
  std::string Path;
  int64_t Cluster = 0;
  std::optional<double> X;
  std::optional<double> Y;
  bool HasThumb = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using N = VectorGraphNode;
    return json::Fields(Field("id", &N::ID), Field("path", &N::Path), Field("cluster", &N::Cluster),
                        Field("x", &N::X, OmitEmpty), Field("y", &N::Y, OmitEmpty),
                        Field("hasThumb", &N::HasThumb, OmitEmpty));
  }
};

// An undirected edge; From is never greater than To in byte order.
struct VectorGraphEdge {
  std::string From;
  std::string To;
  double Weight = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using E = VectorGraphEdge;
    return json::Fields(Field("from", &E::From), Field("to", &E::To), Field("weight", &E::Weight));
  }
};

struct VectorGraph {
  std::string ID;
  int64_t K = 0;
  double MinWeight = 0;
  std::string Center;
  bool Partial = false;
  std::string View;
  std::vector<VectorGraphNode> Nodes;
  std::vector<VectorGraphEdge> Edges;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using G = VectorGraph;
    return json::Fields(Field("id", &G::ID), Field("k", &G::K), Field("minWeight", &G::MinWeight),
                        Field("center", &G::Center, OmitEmpty), Field("partial", &G::Partial, OmitEmpty),
                        Field("view", &G::View, OmitEmpty), Field("nodes", &G::Nodes), Field("edges", &G::Edges));
  }
};

// The defaults and bounds of the options: K 8 (at most 32), or with a centre 50 (at
// most 200); a minimum weight of 0.5; bare paths in the home volume's form; any view
// but "points" none.
VectorGraphOpts normalizeGraphOpts(VectorGraphOpts o);

// Called with the rows done and the path of the last one.
using GraphProgress = std::function<void(int done, const std::string& path)>;

// The exact k-nearest-neighbour graph of the rows: each file's k most similar files of
// at least min_weight (equal weights in path order), joined into undirected edges, with
// clusters from kmeansAssign. Nodes by path, edges by (A, B).
std::pair<std::vector<vectors::GraphNode>, std::vector<vectors::GraphEdge>> knnGraph(
    const std::vector<vectors::FileVec>& rows, int k, const GraphProgress& progress, double min_weight);
// Each row's place on the plane of the two principal components (24 power iterations
// per axis); (0, 0) for a row of another dimension.
std::vector<std::pair<double, double>> projectPCA2(const std::vector<vectors::FileVec>& rows);
// The dominant eigenvector of the d x d row-major matrix c after 24 iterations from a
// fixed start, with the direction deflate (when given, of length d) taken out.
std::vector<double> powerIter(const std::vector<double>& c, int d, const std::vector<double>* deflate);
// The rows at or below prefix and, with a cluster, of that cluster by the stored map
// (none without one); order kept.
std::vector<vectors::FileVec> filterGraphRows(std::vector<vectors::FileVec> rows, const std::string& prefix,
                                              std::optional<int64_t> cluster,
                                              const std::optional<std::map<std::string, int64_t>>& clusters);
// The clusters of the stored graph by path; none without a stored graph or nodes.
std::optional<std::map<std::string, int64_t>> graphClusterMap(vectors::Store& st);
// The stored graph, narrowed to the centre and its stored neighbours, the prefix and
// the cluster the options name; more than 5000 nodes without a centre are refused.
Result<VectorGraph> readVectorGraph(vectors::Store& st, const VectorGraphOpts& o);

}  // namespace zar::app
