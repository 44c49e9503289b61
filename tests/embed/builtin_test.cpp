#include "embed/builtin.h"

#include "embed/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zar::embed {
namespace {

TEST(EmbedBuiltInTest, ConcurrentCallersShareOneOutcome) {
  std::vector<Result<ModelPtr>> got(16, Fail("unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&got, i] { got[i] = BuiltIn(); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_EQ(r.has_value(), got[0].has_value());
    if (r) {
      EXPECT_EQ(r->get(), got[0]->get());  // the same model, parsed once
    } else {
      // A kept failure: the very same error, not a second attempt's.
      EXPECT_TRUE(r.error().Is(got[0].error()));
      EXPECT_TRUE(r.error().Message().starts_with("embed: built-in model: ")) << r.error().Message();
    }
  }
}

TEST(EmbedBuiltInTest, Shape) {
  auto m = BuiltIn();
  ASSERT_TRUE(m) << m.error().Message();
  const Model& model = **m;
  EXPECT_EQ(model.Name, "potion-base-8M");
  EXPECT_EQ(model.Dim, 256);
  ASSERT_GE(model.Tokens.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(model.Tokens.begin(), model.Tokens.begin() + 5),
            (std::vector<std::string>{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}));
  EXPECT_EQ(model.unk, 1);
  size_t pieces = 0;
  for (const auto& t : model.Tokens) pieces += t.starts_with("##");
  EXPECT_GE(pieces, 3000u);
  // Every ASCII word splits into pieces; none becomes [UNK].
  for (int id : Tokenize(&model, "qzxwvjk 12345 zyzzogeton")) EXPECT_NE(id, model.unk);
}

TEST(EmbedBuiltInTest, CarriedIndexIsTheImagesOwn) {
  // The index the build made beside the image is the one indexing its tokens makes now.
  auto m = BuiltIn();
  ASSERT_TRUE(m) << m.error().Message();
  Model again;
  again.Tokens = (*m)->Tokens;
  again.IndexTokens();
  const std::span<const int32_t> carried = (*m)->Index(), made = again.Index();
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), made.begin(), made.end()));
}

TEST(EmbedBuiltInTest, RelatedWordsAreNearer) {
  auto m = BuiltIn();
  ASSERT_TRUE(m) << m.error().Message();
  const Model* model = m->get();
  struct Triple { const char* a; const char* near; const char* far; };
  const Triple cases[] = {
      {"car", "automobile", "banana"}, {"doctor", "physician", "guitar"}, {"ocean", "sea", "pencil"},
      {"happy", "glad", "volcano"}, {"big", "large", "violin"}, {"house", "home", "carrot"},
      {"fast", "quick", "library"}, {"street", "road", "butter"}, {"money", "cash", "tulip"},
      {"river", "stream", "keyboard"}, {"angry", "furious", "spoon"}, {"child", "kid", "granite"},
      {"begin", "start", "lobster"}, {"king", "monarch", "yogurt"}, {"buy", "purchase", "glacier"},
      {"small", "tiny", "senate"},
  };
  for (const auto& c : cases) {
    auto a = Encode(model, c.a);
    EXPECT_GT(Cosine(a, Encode(model, c.near)), Cosine(a, Encode(model, c.far))) << c.a << " " << c.near;
  }
  auto q = Encode(model, "repairing an automobile engine");
  EXPECT_GT(Cosine(q, Encode(model, "fixing a car motor")), Cosine(q, Encode(model, "baking bread at home")));
}

}  // namespace
}  // namespace zar::embed
