// Two uses of the files' mean vectors in one index: topics found by spherical k-means,
// and for each file the tag whose files it most resembles among those it does not carry.
#include "app/vectors/clusters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/tags/project_tags.h"
#include "app/tags/tag_rows.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/similar.h"
#include "embed/encode.h"
#include "files/index/paths.h"

namespace zar::app {
namespace {

// Suggestions further from their tag than this are left out.
constexpr double kSuggestDistance = 0.5;
constexpr int kMeansPasses = 20;

// The squared length in float64, summed as the cosine of two vectors sums it.
double squaredNorm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return s;
}

// The dot product in float64 over four running sums, which the compiler can keep in
// vector registers.
double dot(const float* a, const float* b, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * b[i];
    s1 += static_cast<double>(a[i + 1]) * b[i + 1];
    s2 += static_cast<double>(a[i + 2]) * b[i + 2];
    s3 += static_cast<double>(a[i + 3]) * b[i + 3];
  }
  for (; i < n; ++i) s0 += static_cast<double>(a[i]) * b[i];
  return (s0 + s1) + (s2 + s3);
}

// 1 - cosine, with both squared lengths known; vectors of other lengths or without
// direction are as far apart as unrelated ones.
double cosineDistance(const std::vector<float>& a, double na, const std::vector<float>& b, double nb) {
  if (a.empty() || a.size() != b.size() || na == 0 || nb == 0) return 1;
  return 1 - dot(a.data(), b.data(), a.size()) / std::sqrt(na * nb);
}

// The mean of each source, in source order; empty for a source without one. The chunk
// vectors are read in one pass; should that pass fail, each source is asked on its own,
// so one unreadable file only leaves out that file.
std::vector<std::optional<std::vector<float>>> sourceMeans(vectors::Store& st,
                                                           const std::vector<vectors::Source>& sources) {
  std::vector<std::optional<std::vector<float>>> out(sources.size());
  if (Result<std::vector<vectors::FileVec>> all = st.AllFileMeansProgress()) {
    std::unordered_map<std::string, std::vector<float>> byPath;
    byPath.reserve(all->size());
    for (vectors::FileVec& f : *all) byPath.emplace(std::move(f.Path), std::move(f.Vec));
    for (size_t i = 0; i < sources.size(); ++i) {
      if (auto it = byPath.find(sources[i].Path); it != byPath.end()) out[i] = it->second;
    }
    return out;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (Result<std::vector<float>> m = st.FileMean(sources[i].Path)) out[i] = std::move(*m);
  }
  return out;
}

// The cluster count for m files when none is asked: about the square root of m / 2,
// held to 2..12.
int autoClusters(size_t m) {
  const int k = static_cast<int>(std::sqrt(0.5 * static_cast<double>(m)));
  return std::clamp(k, 2, 12);
}

}  // namespace

std::vector<int> kmeansAssign(const std::vector<vectors::FileVec>& rows, int n) {
  const size_t m = rows.size();
  if (m == 0) return {};
  n = std::clamp(n, 1, static_cast<int>(std::min<size_t>(m, std::numeric_limits<int>::max())));
  // Fresh at every call: the same rows in the same order give the same clusters.
  std::mt19937_64 rng(1);
  std::vector<size_t> perm(m);
  for (size_t i = 0; i < m; ++i) {
    const size_t j = std::uniform_int_distribution<size_t>(0, i)(rng);
    perm[i] = perm[j];
    perm[j] = i;
  }
  std::vector<std::vector<float>> centroids(n);
  for (int c = 0; c < n; ++c) centroids[c] = rows[perm[c]].Vec;
  std::vector<double> rowNorms(m);
  for (size_t i = 0; i < m; ++i) rowNorms[i] = squaredNorm(rows[i].Vec);
  const size_t dim = rows[0].Vec.size();

  std::vector<int> assign(m, 0);
  std::vector<double> centNorms(n);
  for (int pass = 0; pass < kMeansPasses; ++pass) {
    for (int c = 0; c < n; ++c) centNorms[c] = squaredNorm(centroids[c]);
    bool changed = false;
    for (size_t i = 0; i < m; ++i) {
      double best = std::numeric_limits<double>::max();
      int chosen = 0;
      for (int c = 0; c < n; ++c) {
        const double d = cosineDistance(rows[i].Vec, rowNorms[i], centroids[c], centNorms[c]);
        if (d < best) {
          best = d;
          chosen = c;
        }
      }
      if (chosen != assign[i]) {
        assign[i] = chosen;
        changed = true;
      }
    }
    if (!changed && pass > 0) break;
    // The sum's direction is the mean's: it is normalised, never divided by the count.
    std::vector<std::vector<float>> sums(n, std::vector<float>(dim, 0.0f));
    std::vector<int> counts(n, 0);
    for (size_t i = 0; i < m; ++i) {
      if (rows[i].Vec.size() != dim) continue;
      std::vector<float>& s = sums[assign[i]];
      for (size_t k = 0; k < dim; ++k) s[k] += rows[i].Vec[k];
      ++counts[assign[i]];
    }
    for (int c = 0; c < n; ++c) {
      if (counts[c] == 0) {
        centroids[c] = rows[std::uniform_int_distribution<size_t>(0, m - 1)(rng)].Vec;
        continue;
      }
      vectors::Normalize(sums[c]);
      centroids[c] = std::move(sums[c]);
    }
  }
  return assign;
}

Result<std::vector<VectorCluster>> ProjectVectors::ClusterVectors(const base::Context& /*ctx*/, std::string_view id,
                                                                  int k) {
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::OpenForUpdate(core_.Root, id));
  const std::vector<vectors::Source> sources = ZAR_TRY(st->AllSources());
  std::vector<std::optional<std::vector<float>>> means = sourceMeans(*st, sources);
  (void)st->Close();
  std::vector<vectors::FileVec> rows;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (means[i]) rows.push_back(vectors::FileVec{sources[i].Path, std::move(*means[i])});
  }
  if (rows.empty()) return std::vector<VectorCluster>{};
  if (k <= 0) k = autoClusters(rows.size());
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(k), rows.size()));
  const std::vector<int> assign = kmeansAssign(rows, n);
  std::vector<VectorCluster> clusters(n);
  for (int c = 0; c < n; ++c) clusters[c].ID = c;
  for (size_t i = 0; i < rows.size(); ++i) {
    VectorCluster& c = clusters[assign[i]];
    c.Paths.push_back(std::move(rows[i].Path));
    ++c.Size;
  }
  // Not renumbered: a cluster that ended empty leaves its number out.
  std::erase_if(clusters, [](const VectorCluster& c) { return c.Size == 0; });
  return clusters;
}

Result<std::vector<ClassSuggestion>> ProjectVectors::ClassifyVectors(const base::Context& ctx, std::string_view id) {
  std::shared_ptr<vectors::Store> st = ZAR_TRY(vectors::Store::OpenForUpdate(core_.Root, id));
  const std::vector<vectors::Source> sources = ZAR_TRY(st->AllSources());
  ZAR_CHECK(index_.loadOrScan(ctx));
  std::vector<tags::Tag> all;
  std::vector<std::vector<std::string>> members;
  {
    // The tag store is kept under the main lock, as every other reader of it does.
    auto lk = core_.lock();
    std::shared_ptr<tags::Store> ts = ZAR_TRY(tags_.rows().ensureStoreLocked());
    all = ZAR_TRY(ts->All());
    members.reserve(all.size());
    for (const tags::Tag& t : all) members.push_back(ZAR_TRY(ts->Memberships(t.ID)));
  }
  // Each file's mean once for the whole call, however many tags and members meet it.
  const std::vector<std::optional<std::vector<float>>> means = sourceMeans(*st, sources);
  (void)st->Close();
  std::vector<std::string> rels;
  rels.reserve(sources.size());
  // Each source's volume-relative part once, as the folder rule reads it.
  for (const vectors::Source& s : sources) {
    std::string p = files::MustSlash(s.Path);
    if (!p.empty() && p[0] == '@') {
      if (Result<files::ZarPath> z = files::ParseZarPath(p)) p = std::move(z->Rel);
    }
    rels.push_back(std::move(p));
  }

  struct centroid {
    const tags::Tag* tag;
    std::vector<float> vec;
    double norm;
    int examples;
  };
  std::vector<centroid> centroids;
  // carried[i]: the tags (by centroid order) file i already carries.
  std::vector<std::set<size_t>> carried(sources.size());
  for (size_t t = 0; t < all.size(); ++t) {
    std::vector<std::vector<float>> examples;
    std::vector<size_t> marked;
    for (const std::string& raw : members[t]) {
      // A member is a file, or a folder whose files in every volume are examples.
      const std::string m = files::MustSlash(raw);
      for (size_t i = 0; i < sources.size(); ++i) {
        if (!atOrBelow(m, rels[i]) && sources[i].Path != m) continue;
        if (!means[i]) continue;
        examples.push_back(*means[i]);
        marked.push_back(i);
      }
    }
    if (examples.empty()) continue;
    std::vector<float> vec = embed::Mean(examples).value_or(std::vector<float>{});
    vectors::Normalize(vec);
    for (size_t i : marked) carried[i].insert(centroids.size());
    const double norm = squaredNorm(vec);
    centroids.push_back(centroid{&all[t], std::move(vec), norm, static_cast<int>(examples.size())});
  }
  std::vector<ClassSuggestion> out;
  if (centroids.empty()) return out;

  for (size_t i = 0; i < sources.size(); ++i) {
    if (!means[i]) continue;
    const double norm = squaredNorm(*means[i]);
    const centroid* best = nullptr;
    double bestDistance = 0;
    for (size_t c = 0; c < centroids.size(); ++c) {
      if (carried[i].contains(c)) continue;
      const double d = cosineDistance(*means[i], norm, centroids[c].vec, centroids[c].norm);
      // Equal distances keep the tag met first, the one earlier by name.
      if (!best || d < bestDistance) {
        best = &centroids[c];
        bestDistance = d;
      }
    }
    if (!best || bestDistance > kSuggestDistance) continue;
    out.push_back(ClassSuggestion{sources[i].Path, *best->tag, bestDistance, best->examples});
  }
  return out;
}

Status ProjectVectors::ApplyClassSuggestions(const base::Context& ctx, const std::vector<ClassSuggestion>& suggestions) {
  for (const ClassSuggestion& s : suggestions) ZAR_CHECK(tags_.TagPath(ctx, s.Path, s.Tag.ID));
  return {};
}

}  // namespace zar::app
