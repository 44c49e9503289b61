// Clusters and tag suggestions through the engine beside the sqlite3 shell, in one run:
// an index of 5,000 files of 5 chunks each (dim 256) and 20 tags of 50 member files.
// Both engine calls must read every chunk vector of the index at least once; the peer is
// one shell query that reads them all (vec0 loaded once). Reported as the median of 5
// rounds in milliseconds, the ratio over the shell's time (goals: ClusterVectors at most
// 3x, ClassifyVectors at most 5x).
// Printed as `row | label | zar | peer | ratio | goal |`. Needs the sqlite3 shell.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "files/scan/scanner.h"
#include "app/tags/project_tags.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/sqlite.h"
#include "measure.h"
#include "vectors/store.h"

namespace {

using namespace zar;
using bench::must;

constexpr int kFiles = 5000;
constexpr int kChunksPerFile = 5;
constexpr int kDim = 256;
constexpr int kTags = 20;
constexpr int kMembers = 50;
constexpr int kRounds = 5;

std::string vec0ForShell() {
  auto ext = base::sqlite::VectorExtensionPath();
  must(ext.has_value(), "vec0.so");
  std::string so = *ext;
  if (so.ends_with(".so")) so.resize(so.size() - 3);
  return so;
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  const std::string root = *base::MakeTempDir("zar-vectors-clusters-bench-");
  must(base::MkdirAll(root + "/.zevarizov").has_value(), "project");
  // The tagged files exist, so they can be tagged; the rest live only in the index.
  for (int f = 0; f < kTags * kMembers; ++f) {
    must(base::WriteFileAtomic(root + "/f" + std::to_string(f) + ".txt", "x").has_value(), "file");
  }
  auto opened = app::Engine::Open(root);
  must(opened.has_value(), "open");
  app::Engine& e = **opened;
  const base::Context& bg = base::Context::Background();
  must(e.Index().ScanVolumeWithOptions(bg, "home").second.has_value(), "scan");

  vectors::Meta m;
  m.ID = "bench";
  m.Name = "bench";
  m.Model = "potion-base-8M";
  m.Dim = kDim;
  {
    auto st = vectors::Store::Create(root, m);
    must(st.has_value(), "create index");
    std::fprintf(stderr, "writing %d files of %d chunks\n", kFiles, kChunksPerFile);
    std::vector<std::vector<float>> leans(kTags, std::vector<float>(kDim));
    for (auto& l : leans) {
      for (float& x : l) x = g(rng);
    }
    for (int f = 0; f < kFiles; ++f) {
      std::vector<vectors::Chunk> chunks;
      std::vector<std::vector<float>> vecs;
      // Files of one tag lean one way, so the tags have something to suggest.
      std::vector<float> lean(kDim);
      if (f < kTags * kMembers) {
        lean = leans[f / kMembers];
      } else {
        lean = leans[f % kTags];
        for (float& x : lean) x += g(rng);
      }
      for (int i = 0; i < kChunksPerFile; ++i) {
        std::vector<float> v(kDim);
        for (int d = 0; d < kDim; ++d) v[d] = lean[d] + 0.5f * g(rng);
        vectors::Normalize(v);
        chunks.push_back({i, "chunk"});
        vecs.push_back(std::move(v));
      }
      must((*st)->ReplaceSourceWithHash("@home/f" + std::to_string(f) + ".txt", 1, base::Time::FromUnix(1), "h", chunks,
                                        vecs)
               .has_value(),
           "fill");
    }
    (void)(*st)->Close();
  }
  for (int t = 0; t < kTags; ++t) {
    for (int i = 0; i < kMembers; ++i) {
      must(e.Tags().TagPath(bg, "f" + std::to_string(t * kMembers + i) + ".txt", "tag" + std::to_string(t)).has_value(),
           "tag");
    }
  }

  const std::string script = root + "/read.sql";
  must(base::WriteFileAtomic(script, ".load " + vec0ForShell() +
                                         " sqlite3_vec_init\nSELECT count(*), sum(length(embedding)) FROM chunk_vectors;\n")
           .has_value(),
       "script");
  const std::string cmd = "sqlite3 '" + vectors::FilePath(root, m.ID) + "' < '" + script + "' > /dev/null";

  std::vector<double> clusters, classify, peer;
  size_t nClusters = 0, nSuggestions = 0;
  for (int r = 0; r < kRounds; ++r) {
    peer.push_back(bench::timed([&] { must(std::system(cmd.c_str()) == 0, "sqlite3"); }));
    clusters.push_back(bench::timed([&] {
      auto cs = e.Vectors().ClusterVectors(bg, m.ID, 0);
      must(cs.has_value() && !cs->empty(), "clusters");
      nClusters = cs->size();
    }));
    classify.push_back(bench::timed([&] {
      auto ss = e.Vectors().ClassifyVectors(bg, m.ID);
      must(ss.has_value(), "classify");
      nSuggestions = ss->size();
    }));
  }
  const double p = bench::median(peer), c = bench::median(clusters), s = bench::median(classify);
  std::printf("row | ClusterVectors, %d files x %d chunks, dim %d (%zu clusters) | %.0f ms | %.0f ms (sqlite3 read) | "
              "%.2fx | <= 3x |\n",
              kFiles, kChunksPerFile, kDim, nClusters, c, p, c / p);
  std::printf("row | ClassifyVectors, %d tags of %d files (%zu suggestions) | %.0f ms | %.0f ms (sqlite3 read) | "
              "%.2fx | <= 5x |\n",
              kTags, kMembers, nSuggestions, s, p, s / p);
  (void)e.Close();
  (void)base::RemoveAll(root);
  return 0;
}
