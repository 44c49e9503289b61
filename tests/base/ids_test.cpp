#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zar::base {
namespace {

TEST(Ids, RandomBytesAndHex) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  auto a = RandomBytes(4096), b = RandomBytes(4096);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 4096u);
  EXPECT_NE(*a, *b);
  for (size_t digits : {16, 32}) {
    auto h = RandomHex(digits);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), digits);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
  }
  EXPECT_FALSE(RandomHex(15));
}

TEST(Ids, UlidShapeTimeAndOrder) {
  Time before = Time::Now().Truncate(std::chrono::milliseconds(1));
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(*NewUlid());
  Time after = Time::Now();
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(IsUlid(ids[i])) << ids[i];
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << "ULIDs must sort in creation order";
    }
  }
  Time t = *UlidTime(ids.front());
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

TEST(Ids, UlidsFromManyThreadsAreUnique) {
  std::vector<std::vector<std::string>> per(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : per)
      threads.emplace_back([&out] {
        for (int i = 0; i < 500; ++i) out.push_back(*NewUlid());
      });
  }
  std::set<std::string> all;
  for (const auto& v : per) {
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 2000u);
}

TEST(Ids, UlidParsing) {
  EXPECT_EQ(UlidTime("01ARYZ6S410000000000000000")->UnixMilli(), 1469918176385);
  EXPECT_EQ(UlidTime("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->UnixMilli(), (int64_t{1} << 48) - 1);
  EXPECT_EQ(UlidTime("00000000000000000000000000")->UnixMilli(), 0);
  EXPECT_EQ(UlidTime("bad").error().Message(), "ids: \"bad\" is not a ULID");
  struct Case {
    const char* s;
    bool ok;
  };
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},
      {"01arz3ndektsv4rrffq69g5fav", false},  // not canonical
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false},
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", false},  // more than 128 bits
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUlid(c.s), c.ok) << c.s;
}

TEST(Ids, Base64Encodings) {
  struct Case {
    std::string in, std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
    EXPECT_EQ(Base64RawUrlEncode(c.in), c.raw_url);
    EXPECT_EQ(*Base64Decode(c.std), c.in) << c.std;
    EXPECT_EQ(*Base64UrlDecode(c.url), c.in) << c.url;
    EXPECT_EQ(*Base64RawUrlDecode(c.raw_url), c.in) << c.raw_url;
  }
  EXPECT_EQ(Base64RawEncode("\xfb\xff"), "+/8");
  EXPECT_EQ(*Base64RawDecode("+/8"), "\xfb\xff");
  // Line breaks are skipped, and unused low bits are not checked, as Go's decoder does.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=\n="), "f");
  EXPECT_EQ(*Base64Decode("Zh=="), "f");
}

TEST(Ids, Base64DecodeErrorsNameGoOffsets) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    Decoder decode;
    const char* in;
    int offset;
  };
  const Case cases[] = {
      {Base64Decode, "Zm9v!", 4},
      {Base64Decode, "Zg=", 3},       // one '=' short
      {Base64Decode, "Zg", 0},        // padding required
      {Base64Decode, "Z===", 1},
      {Base64Decode, "Zg==Zg==", 4},  // data after the padding
      {Base64Decode, "-_8=", 0},      // URL alphabet in standard text
      {Base64UrlDecode, "+/8=", 0},
      {Base64RawUrlDecode, "Zg==", 2},
      {Base64RawUrlDecode, "Z", 0},
      {Base64RawUrlDecode, "Zm9vY", 4},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

}  // namespace
}  // namespace zar::base
