// The records of clusters and tag suggestions, and the spherical k-means step the
// clusters and the vector graph share.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "tags/store.h"
#include "vectors/store.h"

namespace zar::app {

// One cluster of files: its number and its members in source order.
struct VectorCluster {
  int ID = 0;
  int Size = 0;
  std::vector<std::string> Paths;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &VectorCluster::ID), Field("size", &VectorCluster::Size),
                        Field("paths", &VectorCluster::Paths));
  }
};

// The one tag proposed for a file: the nearest tag it does not carry yet, with the
// distance (1 - cosine) from the file's mean to the tag's centroid and the number of
// file vectors that centroid was made of.
struct ClassSuggestion {
  std::string Path;
  tags::Tag Tag;
  double Distance = 0;
  int Examples = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &ClassSuggestion::Path), Field("tag", &ClassSuggestion::Tag),
                        Field("distance", &ClassSuggestion::Distance),
                        Field("examples", &ClassSuggestion::Examples, json::OmitEmpty));
  }
};

// The cluster number, 0 to n-1, of each row in row order: spherical k-means (cosine
// distance) of at most 20 passes, seeded from a permutation drawn by a generator seeded
// with 1 at every call, so the same rows in the same order always give the same
// answer. Ties go to the lower number. n is held to 1..rows; no rows give none.
std::vector<int> kmeansAssign(const std::vector<vectors::FileVec>& rows, int n);

}  // namespace zar::app
