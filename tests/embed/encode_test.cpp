#include "embed/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "embed/model.h"

namespace zar::embed {
namespace {

// A small model: each token's row is a distinct pattern so means can be compared.
ModelPtr makeModel(std::vector<std::string> tokens, int dim = 4) {
  std::vector<float> m(tokens.size() * dim);
  for (size_t t = 0; t < tokens.size(); ++t) {
    for (int k = 0; k < dim; ++k) m[t * dim + k] = static_cast<float>(((t * 7 + k * 3) % 11)) - 5.0f;
  }
  std::string img;
  auto r = WriteZyrvec([&img](std::string_view b) -> Result<void> { img.append(b); return {}; }, tokens, m, dim);
  EXPECT_TRUE(r);
  auto model = Load(img, "test");
  EXPECT_TRUE(model);
  return *model;
}

const std::vector<std::string> kVocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "cafe", "noir", ",", "!", "un", "##able",
    "unable", "##a", "ab", "中", "文", "字", "x", "y", "xy", "a", "b"};

std::vector<int> ids(const Model& m, std::vector<std::string> toks) {
  std::vector<int> out;
  for (const auto& t : toks) out.push_back(m.Find(t));
  return out;
}

TEST(EmbedTokenizeTest, NormalisesAndSplits) {
  auto m = makeModel(kVocab);
  struct Case { std::string text; std::vector<std::string> want; };
  std::vector<Case> cases = {
      {"Café, NOIR!", {"cafe", ",", "noir", "!"}},
      {"中文字", {"中", "文", "字"}},
      {"x\ty    y", {"x", "y", "y"}},
      {"x\fy", {"xy"}},
      {"x\u0085y", {"xy"}},
      {"  x\u3000y\n", {"x", "y"}},
      // A whole-word token wins over the pieces "un" + "##able".
      {"unable", {"unable"}},
      // Pieces: "ab" then "##a".
      {"aba", {"ab", "##a"}},
      // "x" matches at the start, nothing at the second position: the whole word is one [UNK].
      {"xq", {"[UNK]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(m.get(), c.text), ids(*m, c.want)) << c.text;
}

TEST(EmbedTokenizeTest, FindsTokensInTheImage) {
  // A text that occurs twice answers its last id; the empty token is a token too.
  auto m = makeModel({"a", "", "b", "a", "##b"});
  struct Case { std::string_view token; int want; };
  for (const Case& c : std::vector<Case>{{"a", 3}, {"", 1}, {"b", 2}, {"##b", 4}, {"c", -1}, {"ab", -1}}) {
    EXPECT_EQ(m->Find(c.token), c.want) << c.token;
  }
  // Enough tokens to fill many slots of the table, each found at its own id.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("t" + std::to_string(i));
  auto big = makeModel(many, 1);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(big->Find(many[static_cast<size_t>(i)]), i);
  EXPECT_EQ(big->Find("t3000"), -1);
}

TEST(EmbedTokenizeTest, IndexMadeBeforehandFindsAsItsOwn) {
  // A model loaded with the index another load of its image made finds every token as
  // that one does; an index that cannot be the image's is refused.
  std::vector<std::string> tokens = {"[UNK]", "a", "", "b", "a", "##b"};
  for (int i = 0; i < 500; ++i) tokens.push_back("t" + std::to_string(i));
  std::string img;
  ASSERT_TRUE(WriteZyrvec([&img](std::string_view b) -> Result<void> { img.append(b); return {}; }, tokens,
                          std::vector<float>(tokens.size() * 2, 1.0f), 2));
  auto own = Load(img, "own");
  ASSERT_TRUE(own) << own.error().Message();
  const std::vector<int32_t> index((*own)->Index().begin(), (*own)->Index().end());
  auto kept = LoadStatic(img, "kept", index);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ((*kept)->unk, 0);
  tokens.insert(tokens.end(), {"t500", "ab", "##a"});
  for (const std::string& t : tokens) EXPECT_EQ((*kept)->Find(t), (*own)->Find(t)) << t;
  for (size_t size : {index.size() / 2, index.size() - 1, size_t{0}}) {
    auto bad = LoadStatic(img, "bad", std::span<const int32_t>(index.data(), size));
    ASSERT_FALSE(bad) << size;
    EXPECT_EQ(bad.error().Message(), "embed: token index does not fit the model");
  }
}

TEST(EmbedTokenizeTest, UnknownWithoutUnkTokenGivesNothing) {
  auto m = makeModel({"x", "y"});
  EXPECT_EQ(m->unk, -1);
  EXPECT_EQ(Tokenize(m.get(), "x xq y"), (std::vector<int>{0, 1}));
  EXPECT_TRUE(Tokenize(nullptr, "x").empty());
}

TEST(EmbedEncodeTest, CapsAt512Ids) {
  auto m = makeModel(kVocab);
  std::string text, first;
  const char* words[] = {"cafe", "noir", "x", "y", "a", "b"};
  for (int i = 0; i < 600; ++i) {
    text += std::string(words[i % 6]) + " ";
    if (i < 512) first += std::string(words[i % 6]) + " ";
  }
  EXPECT_EQ(Tokenize(m.get(), text).size(), 512u);
  EXPECT_EQ(Encode(m.get(), text), Encode(m.get(), first));
}

TEST(EmbedEncodeTest, MeanOfRowsIsNormalised) {
  auto m = makeModel(kVocab);
  auto v = Encode(m.get(), "cafe noir");
  ASSERT_EQ(v.size(), 4u);
  double n = 0;
  for (float x : v) n += double(x) * x;
  EXPECT_NEAR(n, 1.0, 1e-6);
  // An unknown word adds nothing to the mean.
  EXPECT_EQ(Encode(m.get(), "cafe zzz noir"), v);
  // Order does not matter to a mean.
  EXPECT_EQ(Encode(m.get(), "noir cafe"), v);
}

// The plain mean: each token's row added element by element, then scaled to unit length.
std::vector<float> plainEncode(const Model& m, std::string_view text) {
  std::vector<float> v(static_cast<size_t>(m.Dim), 0.0f);
  int count = 0;
  for (int id : Tokenize(&m, text)) {
    if (id == m.unk || id < 0 || static_cast<size_t>(id) >= m.Tokens.size()) continue;
    const auto* row = reinterpret_cast<const int8_t*>(m.quant.data()) + static_cast<size_t>(id) * m.Dim;
    for (int k = 0; k < m.Dim; ++k) v[k] += static_cast<float>(row[k]) * m.Scale;
    ++count;
  }
  if (count == 0) return v;
  for (auto& x : v) x *= 1.0f / static_cast<float>(count);
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  for (auto& x : v) x = static_cast<float>(x * (1.0 / std::sqrt(s)));
  return v;
}

TEST(EmbedEncodeTest, AgreesBitForBitWithThePlainMean) {
  // Widths of whole blocks of eight and with a tail.
  for (int dim : {4, 12, 16, 19}) {
    auto m = makeModel(kVocab, dim);
    for (const char* text : {"cafe noir", "unable ab 中文字 x y xy a b, cafe!", "zzz"}) {
      std::vector<float> got = Encode(m.get(), text), want = plainEncode(*m, text);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << dim << " " << text;
    }
  }
}

TEST(EmbedEncodeTest, EveryRegisterWidthSumsAsThePlainLoop) {
  // Widths with and without whole blocks of each register size; rows of every value.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(-127, 127);
  for (size_t dim : {1u, 7u, 8u, 16u, 31u, 32u, 64u, 70u, 256u, 300u}) {
    std::vector<std::vector<int8_t>> data(37, std::vector<int8_t>(dim));
    for (auto& row : data) for (auto& x : row) x = static_cast<int8_t>(value(rng));
    std::vector<const int8_t*> rows;
    for (const auto& row : data) rows.push_back(row.data());
    const float scale = 0.0123457f;
    std::vector<float> want(dim, 0.25f);
    for (const int8_t* row : rows) {
      for (size_t k = 0; k < dim; ++k) want[k] += static_cast<float>(row[k]) * scale;
    }
    for (int width : {0, 256, 512}) {
      if (width > SumWidth()) continue;
      std::vector<float> got(dim, 0.25f);
      sumRows(rows, dim, scale, got.data(), width);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), dim * sizeof(float))) << dim << " at " << width;
    }
  }
}

TEST(EmbedEncodeTest, NothingKnownGivesZeros) {
  auto m = makeModel(kVocab);
  for (std::string text : {std::string(""), std::string("   \t\n"), std::string("\x01\x02\x7f"), std::string("zzz qqq")}) {
    EXPECT_EQ(Encode(m.get(), text), std::vector<float>(4, 0.0f)) << text;
  }
}

TEST(EmbedVectorTest, CosineAndMean) {
  std::vector<float> a = {1, 2, 3}, z = {0, 0, 0};
  EXPECT_NEAR(Cosine(a, a), 1.0, 1e-12);
  EXPECT_EQ(Cosine(a, z), 0.0);
  EXPECT_EQ(Cosine(a, {1, 2}), 0.0);
  EXPECT_EQ(Cosine({}, {}), 0.0);

  EXPECT_EQ(Mean({{1, 2}, {9, 9, 9}, {3, 4}}), (std::vector<float>{2, 3}));
  EXPECT_EQ(Mean({a}), a);
  EXPECT_FALSE(Mean({}));
  EXPECT_FALSE(Mean({{}, {1}}));
}

TEST(EmbedVectorTest, ParseAndPrint) {
  auto j = ParseVector("[0.5,1]");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (std::vector<float>{0.5f, 1.0f}));

  float one = 1.0f;
  std::string blob(4, '\0');
  std::memcpy(blob.data(), &one, 4);
  auto b = ParseVector(blob);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<float>{1.0f}));
  // A blob that merely begins with "[" still reads as floats.
  auto br = ParseVector("[abc");
  ASSERT_TRUE(br);
  EXPECT_EQ(br->size(), 1u);

  auto bad = ParseVector("\x01\x02\x03\x04\x05");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "embed: truncated vector");
  auto empty = ParseVector("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "embed: empty vector");

  std::vector<float> v = {1.0f, 0.1f, 0.00001f};
  EXPECT_EQ(VectorJSON(v), "[1,0.1,1e-05]");
  auto back = ParseVector(VectorJSON(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(VectorJSON({}), "[]");
  EXPECT_EQ(VectorJSON({1234.5f, -0.03125f, 123456789.0f}), "[1234.5,-0.03125,1.2345679e+08]");
}

TEST(EmbedVectorTest, PrintsWhatTheCLibraryPrints) {
  // Each component is the first of %.1g to %.8g that strtof reads back as the same
  // single (else %.8g): over edge values and a spread of random ones.
  auto libc = [](float x) {
    char buf[32];
    for (int p = 1; p <= 8; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(x));
      if (std::strtof(buf, nullptr) == x) break;
    }
    return std::string(buf);
  };
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 100.0f, 1e-4f, 9.9999e-5f, 1e8f, 99999999.0f, 16777217.0f,
                          0.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(), 1e-40f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                          std::nextafter(1.0f, 2.0f), std::nextafter(0.1f, 0.0f)};
  std::mt19937 rng(9);
  std::uniform_int_distribution<uint32_t> bits;
  std::normal_distribution<float> near(0, 0.1f);
  for (int i = 0; i < 5000; ++i) {
    uint32_t b = bits(rng);
    float x;
    std::memcpy(&x, &b, sizeof x);
    v.push_back(x);
    v.push_back(near(rng));
  }
  std::string want = "[";
  for (size_t i = 0; i < v.size(); ++i) want += (i ? "," : "") + libc(v[i]);
  EXPECT_EQ(VectorJSON(v), want + "]");
}

}  // namespace
}  // namespace zar::embed
