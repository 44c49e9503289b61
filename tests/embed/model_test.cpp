#include "embed/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "embed/encoder.h"

namespace zar::embed {
namespace {

std::string header(uint32_t dim, uint32_t vocab, float scale = 1.0f) {
  std::string h = "ZYRVEC01";
  auto put = [&h](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  uint32_t sb;
  std::memcpy(&sb, &scale, 4);
  put(dim);
  put(vocab);
  put(sb);
  put(0);
  return h;
}

Result<std::string> image(const std::vector<std::string>& tokens, const std::vector<float>& m, int dim) {
  std::string out;
  auto r = WriteZyrvec([&out](std::string_view b) -> Result<void> { out.append(b); return {}; },
                       tokens, m, dim);
  if (!r) return Fail(r.error());
  return out;
}

TEST(EmbedLoadTest, RefusesBadImages) {
  // dim 2, one token "a", weights 1 and 2: a complete image to cut and bend.
  std::string good = header(2, 1) + std::string("\x01\x00" "a", 3) + "\x01\x02";
  struct Case { std::string bytes; std::string err; };
  std::vector<Case> cases = {
      {header(2, 1), "embed: truncated vocab"},
      {header(2, 1).substr(0, 23), "embed: short model"},
      {"ZYRVEC02" + header(2, 1).substr(8), "embed: unknown model format"},
      {header(4097, 1), "embed: invalid header dim=4097 vocab=1"},
      {header(256, 0), "embed: invalid header dim=256 vocab=0"},
      {header(2, 1000001), "embed: invalid header dim=2 vocab=1000001"},
      {header(2, 1, 0.0f), "embed: invalid header dim=2 vocab=1"},
      {header(2, 1, -1.0f), "embed: invalid header dim=2 vocab=1"},
      {header(2, 1) + std::string("\x05\x00" "ab", 4), "embed: truncated token"},
      {good.substr(0, good.size() - 1), "embed: truncated weights"},
  };
  for (const auto& c : cases) {
    auto m = Load(c.bytes, "x");
    ASSERT_FALSE(m) << c.err;
    EXPECT_EQ(m.error().Message(), c.err);
  }
  auto m = Load(good + "trailing bytes", "x");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->quant, std::string("\x01\x02"));
  EXPECT_EQ((*m)->unk, -1);
}

TEST(EmbedWriteTest, QuantisesAndRoundTrips) {
  auto zero = image({"a", "b"}, {0, 0, 0, 0}, 2);
  ASSERT_TRUE(zero);
  auto zm = Load(*zero, "z");
  ASSERT_TRUE(zm);
  EXPECT_EQ((*zm)->Scale, 1.0f);
  EXPECT_EQ((*zm)->quant, std::string(4, '\0'));

  // m = 254, s = 2: 1 and -1 are halves and round away from zero.
  std::vector<float> mat = {254.0f, -254.0f, 1.0f, -1.0f, 100.0f, 0.0f};
  auto img = image({"[PAD]", "[UNK]", "b"}, mat, 2);
  ASSERT_TRUE(img);
  auto m = Load(*img, "w");
  ASSERT_TRUE(m) << m.error().Message();
  const auto* q = reinterpret_cast<const int8_t*>((*m)->quant.data());
  EXPECT_EQ(q[0], 127);
  EXPECT_EQ(q[1], -127);
  EXPECT_EQ(q[2], 1);
  EXPECT_EQ(q[3], -1);
  EXPECT_EQ(q[4], 50);
  EXPECT_EQ((*m)->Tokens, (std::vector<std::string_view>{"[PAD]", "[UNK]", "b"}));
  EXPECT_EQ((*m)->Dim, 2);
  EXPECT_EQ((*m)->unk, 1);
  EXPECT_EQ((*m)->Scale, 2.0f);
  EXPECT_EQ((*m)->Name, "w");

  auto odd = image({"a"}, {2.54f, -0.3f}, 2);
  ASSERT_TRUE(odd);
  auto om = Load(*odd, "o");
  ASSERT_TRUE(om);
  EXPECT_EQ((*om)->Scale, static_cast<float>(static_cast<double>(2.54f) / 127.0));
}

TEST(EmbedWriteTest, RefusesBadInput) {
  struct Case { std::vector<std::string> tokens; std::vector<float> m; int dim; const char* err; };
  std::vector<Case> cases = {
      {{"a"}, {}, 0, "embed: bad matrix"},
      {{}, {}, 2, "embed: bad matrix"},
      {{"a"}, {1, 2, 3}, 2, "embed: bad matrix"},
      {{std::string(65536, 'x')}, {1}, 1, "embed: token too long"},
  };
  for (const auto& c : cases) {
    auto r = image(c.tokens, c.m, c.dim);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // A token of exactly 65,535 bytes still fits its length field.
  EXPECT_TRUE(image({std::string(65535, 'x')}, {1}, 1));
  // A write failure comes back as it came.
  auto r = WriteZyrvec([](std::string_view) -> Result<void> { return Fail("disk full"); }, {"a"}, {1}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

std::string safetensors(const std::string& header_json, const std::string& data = "") {
  std::string out;
  uint64_t n = header_json.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + header_json + data;
}

std::string floats(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

TEST(EmbedPackTest, Refusals) {
  std::string huge(8, '\xff');
  std::string big = huge + "{}";
  std::string long_header(8, '\0');
  long_header[0] = 100;
  long_header += "{}";
  struct Case { std::string st; std::string vocab; std::string err; };
  std::vector<Case> cases = {
      {"1234567", "", "embed: short safetensors"},
      {big, "", "embed: truncated safetensors header"},
      {long_header, "", "embed: truncated safetensors header"},
      {safetensors("{\"__metadata__\":{\"a\":\"b\"}}"), "", "embed: no F32 embedding matrix"},
      {safetensors(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", floats({1, 2, 3, 4})),
       "a\nb\nc\nd\n", "embed: no F32 embedding matrix"},
      {safetensors(R"({"w":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "a\nb\n", "embed: no F32 embedding matrix"},
      {safetensors(R"({"w":{"dtype":"F32","shape":[4,1],"data_offsets":[0,16]}})", floats({1, 2, 3, 4})),
       "a\nb\nc\n", "embed: vocab has 3 tokens, tensor has 4 rows"},
      {safetensors(R"({"w":{"dtype":"F32","shape":[4,1],"data_offsets":[0,16]}})", floats({1, 2, 3})),
       "a\nb\nc\nd\n", "embed: truncated tensor"},
      {safetensors("[1]"), "", "embed: safetensors header: "},
  };
  for (const auto& c : cases) {
    auto r = PackSafetensors(c.st, c.vocab);
    ASSERT_FALSE(r) << c.err;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
  }
  // Shapes that cannot name a real byte count are refused before any read.
  for (const char* shape : {"[-1,4]", "[4,-1]", "[4611686018427387904,8]"}) {
    auto r = PackSafetensors(
        safetensors(std::string(R"({"w":{"dtype":"F32","shape":)") + shape + R"(,"data_offsets":[0,16]}})",
                    floats({1, 2, 3, 4})),
        "a\nb\nc\nd\n");
    ASSERT_FALSE(r) << shape;
    EXPECT_TRUE(r.error().Message().starts_with("embed: ")) << r.error().Message();
  }
}

TEST(EmbedPackTest, PacksLowerCaseDtypeAndCrlfVocab) {
  auto st = safetensors(R"({"__metadata__":{"format":"pt"},"w":{"dtype":"f32","shape":[3,2],"data_offsets":[0,24]}})",
                        floats({1, 0, 0, 1, -1, 0.5f}));
  auto lf = PackSafetensors(st, "[UNK]\n\nb\n");
  auto crlf = PackSafetensors(st, "[UNK]\r\n\r\nb\r\n");
  ASSERT_TRUE(lf) << lf.error().Message();
  ASSERT_TRUE(crlf) << crlf.error().Message();
  EXPECT_EQ(*lf, *crlf);
  auto m = Load(*lf, "p");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Tokens, (std::vector<std::string_view>{"[UNK]", "", "b"}));
  EXPECT_EQ((*m)->Dim, 2);
  EXPECT_EQ((*m)->unk, 0);
}

TEST(EmbedVocabTest, SplitsLines) {
  struct Case { const char* text; std::vector<std::string> want; };
  std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n", {""}},
      {"a\n\r", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitVocab(c.text), c.want) << c.text;
}

TEST(EmbedStaticTest, WithoutModel) {
  Static s;
  EXPECT_EQ(s.Name(), "");
  EXPECT_EQ(s.Dim(), 0);
  auto r = s.EncodeText("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "embed: nil model");
}

}  // namespace
}  // namespace zar::embed
