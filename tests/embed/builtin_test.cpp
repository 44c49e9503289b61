#include "embed/builtin.h"

#include "embed/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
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

// The tokenizer as first written: the whole text normalised, split into word strings,
// and each word matched piece by piece through texts made for each candidate.
std::vector<int> firstWordpiece(const Model& m, const std::string& word) {
  if (int id = m.Find(word); id >= 0) return {id};
  std::vector<int> out;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    int found = -1;
    while (end > start) {
      std::string cand = (start > 0 ? "##" : "") + word.substr(start, end - start);
      if (int id = m.Find(cand); id >= 0) {
        found = id;
        break;
      }
      do { --end; } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
    }
    if (found < 0) return m.unk >= 0 ? std::vector<int>{m.unk} : std::vector<int>{};
    out.push_back(found);
    start = end;
  }
  return out;
}

std::vector<int> firstTokenize(const Model& m, std::string_view text) {
  std::vector<int> ids;
  for (const auto& w : pretokenize(normalize(text))) {
    auto p = firstWordpiece(m, w);
    ids.insert(ids.end(), p.begin(), p.end());
    if (ids.size() >= kMaxTokens) {
      ids.resize(kMaxTokens);
      break;
    }
  }
  return ids;
}

std::vector<float> firstEncode(const Model& m, std::string_view text) {
  std::vector<float> v(static_cast<size_t>(m.Dim), 0.0f);
  int count = 0;
  for (int id : firstTokenize(m, text)) {
    if (id == m.unk) continue;
    const auto* row = reinterpret_cast<const int8_t*>(m.quant.data()) + static_cast<size_t>(id) * m.Dim;
    for (int k = 0; k < m.Dim; ++k) v[k] += static_cast<float>(row[k]) * m.Scale;
    ++count;
  }
  if (count == 0) return v;
  for (auto& x : v) x *= 1.0f / static_cast<float>(count);
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  // Some tokens' rows are all zeros ("'" is one), and stay so.
  if (s != 0) {
    for (auto& x : v) x = static_cast<float>(x * (1.0 / std::sqrt(s)));
  }
  return v;
}

TEST(EmbedBuiltInTest, TokensAndVectorsAreThoseOfThePlainTokenizer) {
  auto m = BuiltIn();
  ASSERT_TRUE(m) << m.error().Message();
  const Model& model = **m;
  std::vector<std::string> texts = {
      "The quick brown fox jumps over the lazy dog.",
      "int main(int argc, char** argv) { return EXIT_SUCCESS; }",
      "Café crème, NAÏVE façade — Ångström Straße İstanbul ΣΟΦΊΑ σοφία",
      "e\u0301cole a\u0308\u0323b co\u0327a",
      "中文字符 日本語のテキスト 한국어 text",
      "x\u00a0y\u3000z\u2009w\u0085v x\fy x\vy x\x01y \x7f",
      "antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
      std::string(300, 'a') + " " + std::string(70, 'z') + "q " + "0123456789abcdef0123456789abcdef",
      "qzxwvjk zyzzogeton xyzzyplugh supercalifragilisticexpialidocious",
      "\xff\xfe broken \xc3 utf-8 \xe2\x82 here \xf0\x9f\x98\x80 emoji \xc3\xa9t\xc3\xa9",
      "  leading and trailing  \t\r\n ",
      "",
      "..., !!! ??? ((( ))) #include <stdio.h> a##b ##able",
      "\U0001F600\U0001F601 \u2603\u2764\ufe0f \u0301alone",
  };
  // Random texts from a mix of such pieces, each joined in many ways.
  const std::vector<std::string> parts = {
      "the", "Files", "scan", "NIX", "unable", "x", "##", "-", "_", "'", "\"", ".", "\t", "\n", " ", "  ",
      "\u00a0", "é", "E\u0301", "ß", "İ", "Σ", "ς", "中", "文", "\x01", "\x7f", "\xff", "\xc3", "42", "3.14",
      "qqqq", "zzzxy", "naïve", "\u3000", "\u200b", "ǅ", "ﬁ", "Ⅻ", "①", "\u0345", "ᾳ"};
  std::mt19937 rng(199);
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(1, 24)(rng);
    for (int k = 0; k < n; ++k) t += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(rng)];
    texts.push_back(std::move(t));
  }
  // Past the cap of ids, in the ASCII pass and in the other.
  std::string many, manyWide;
  for (int i = 0; i < 400; ++i) {
    many += "word" + std::to_string(i) + " ";
    manyWide += "wörd" + std::to_string(i) + " ";
  }
  texts.push_back(many);
  texts.push_back(manyWide);
  for (const std::string& t : texts) {
    ASSERT_EQ(Tokenize(&model, t), firstTokenize(model, t)) << t;
    const std::vector<float> got = Encode(&model, t), want = firstEncode(model, t);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << t;
  }
}

}  // namespace
}  // namespace zar::embed
