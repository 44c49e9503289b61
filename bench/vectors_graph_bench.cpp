// The exact k-nearest-neighbour graph beside numpy, in one run: knnGraph over 5,000 unit
// vectors of dimension 256 with k 8 (clusters included), against numpy's float64
// X @ X.T followed by argpartition for the 8 best of each row, both on one thread
// (OPENBLAS_NUM_THREADS=1). numpy's time is measured inside its process, without
// loading. The two edge sets are compared: an edge is a pair one of whose ends chose
// the other. Reported as the median of 3 rounds in seconds (goal: at most 4x numpy).
// Printed as `row | label | zar | peer | ratio | goal |`. Needs /usr/bin/python3 with numpy.
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/vectors/graph.h"
#include "base/fsutil.h"
#include "measure.h"

namespace {

using namespace zar;
using bench::must;

constexpr int kRows = 5000;
constexpr int kDim = 256;
constexpr int kK = 8;
constexpr int kRounds = 3;

constexpr const char* kPeer = R"(import sys, time
import numpy as np
n, d, k = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
X = np.fromfile(sys.argv[1], dtype=np.float32).reshape(n, d).astype(np.float64)
times = []
for _ in range(int(sys.argv[6])):
    t0 = time.perf_counter()
    S = X @ X.T
    np.fill_diagonal(S, -np.inf)
    top = np.argpartition(-S, k, axis=1)[:, :k]
    times.append(time.perf_counter() - t0)
times.sort()
with open(sys.argv[5], 'w') as f:
    f.write('%.6f\n' % times[len(times) // 2])
    for i in range(n):
        for j in top[i]:
            a, b = min(i, int(j)), max(i, int(j))
            f.write('%d %d\n' % (a, b))
)";

}  // namespace

int main() {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<vectors::FileVec> rows(kRows);
  std::string raw;
  raw.reserve(static_cast<size_t>(kRows) * kDim * 4);
  for (int i = 0; i < kRows; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "@home/f%05d.txt", i);
    rows[i].Path = name;
    rows[i].Vec.resize(kDim);
    for (float& x : rows[i].Vec) x = g(rng);
    vectors::Normalize(rows[i].Vec);
    raw.append(reinterpret_cast<const char*>(rows[i].Vec.data()), kDim * sizeof(float));
  }
  const std::string dir = *base::MakeTempDir("zar-vectors-graph-bench-");
  must(base::WriteFileAtomic(dir + "/x.f32", raw).has_value(), "vectors");
  must(base::WriteFileAtomic(dir + "/peer.py", kPeer).has_value(), "script");

  std::vector<double> ours;
  std::vector<vectors::GraphEdge> edges;
  for (int r = 0; r < kRounds; ++r) {
    ours.push_back(bench::timed([&] {
      // Below every cosine: each file keeps its k best, as numpy's top k does.
      edges = app::knnGraph(rows, kK, {}, -2).second;
    }) / 1000);
  }
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + dir + "/peer.py' '" + dir + "/x.f32' " +
                          std::to_string(kRows) + " " + std::to_string(kDim) + " " + std::to_string(kK) + " '" + dir +
                          "/edges.txt' " + std::to_string(kRounds);
  must(std::system(cmd.c_str()) == 0, "numpy");
  FILE* f = std::fopen((dir + "/edges.txt").c_str(), "r");
  must(f != nullptr, "numpy edges");
  double peer = 0;
  must(std::fscanf(f, "%lf", &peer) == 1, "numpy time");
  std::set<std::pair<int, int>> theirs;
  for (int a = 0, b = 0; std::fscanf(f, "%d %d", &a, &b) == 2;) theirs.emplace(a, b);
  std::fclose(f);
  std::set<std::pair<int, int>> mine;
  for (const auto& e : edges) mine.emplace(std::stoi(e.A.substr(7, 5)), std::stoi(e.B.substr(7, 5)));
  size_t differ = 0;
  for (const auto& p : mine) differ += !theirs.contains(p);
  for (const auto& p : theirs) differ += !mine.contains(p);
  const double o = bench::median(ours);
  std::printf("row | knnGraph, %d unit vectors, dim %d, k %d (%zu edges, %zu differ from numpy's) | %.3f s | "
              "%.3f s (numpy float64 X @ X.T + argpartition, 1 thread) | %.2fx | <= 4x |\n",
              kRows, kDim, kK, mine.size(), differ, o, peer, o / peer);
  (void)base::RemoveAll(dir);
  return differ == 0 ? 0 : 1;
}
