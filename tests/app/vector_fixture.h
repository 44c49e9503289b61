// A project whose vector indexes a test writes directly, with small vectors whose
// distances it chooses, so the engine's vector features can be checked without models.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "project_fixture.h"
#include "vectors/store.h"

namespace zar::app::testing {

// A unit vector in the first plane of four dimensions, at angle a from the first axis.
inline std::vector<float> At(double a) {
  return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0, 0};
}

class VectorIndexTest : public ProjectTest {
 protected:
  std::shared_ptr<vectors::Store> MakeIndex(const std::string& id, const std::string& folder, int64_t dim = 4) {
    vectors::Meta m;
    m.ID = id;
    m.Name = id;
    m.RootRel = folder;
    m.Model = "potion-base-8M";
    m.Dim = dim;
    auto st = vectors::Store::Create(root_, m);
    EXPECT_TRUE(st) << st.error().Message();
    return st.value_or(nullptr);
  }
  // A source with one chunk per vector, chunk i's text texts[i], else "<path>#i".
  static void Put(vectors::Store& st, const std::string& path, const std::vector<std::vector<float>>& vecs,
                  const std::vector<std::string>& texts = {}) {
    std::vector<vectors::Chunk> chunks;
    for (size_t i = 0; i < vecs.size(); ++i) {
      chunks.push_back({static_cast<int64_t>(i), i < texts.size() ? texts[i] : path + "#" + std::to_string(i)});
    }
    auto done = st.ReplaceSourceWithHash(path, 1, base::Time::FromUnix(1), "h", chunks, vecs);
    ASSERT_TRUE(done) << done.error().Message();
  }
};

}  // namespace zar::app::testing
