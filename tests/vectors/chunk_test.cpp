#include "vectors/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::vectors {
namespace {

// A text of n characters without spaces or line feeds whose every position is known.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

std::vector<std::string> texts(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.Text);
  return out;
}

std::vector<int64_t> ordinals(const std::vector<Chunk>& chunks) {
  std::vector<int64_t> out;
  for (const auto& c : chunks) out.push_back(c.Ordinal);
  return out;
}

TEST(VectorChunkText, BlankTextGivesNothingForAnyPath) {
  for (const char* path : {"a.txt", "a.json", "a.jsonl", "noext"}) {
    for (const char* text : {"", "  \n\t \u3000"}) {
      EXPECT_TRUE(ChunkText(path, text).empty()) << path;
    }
  }
}

TEST(VectorChunkText, ExtensionOfTheLastSegmentPicksTheCutter) {
  const std::string obj = R"({"name": "Ann"})";
  struct Case {
    const char* path;
    bool json;
  } cases[] = {
      {"notes/a.JSON", true},       {"data.ndjson", true},       {"x.jsonl", true},
      {"archive.json.txt", false},  {"dir.json/readme", false},  {"README", false},
  };
  for (const auto& c : cases) {
    auto chunks = ChunkText(c.path, obj);
    ASSERT_EQ(chunks.size(), 1u) << c.path;
    if (c.json) {
      EXPECT_NE(chunks[0].Text.find("name: Ann"), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(chunks[0].Text, obj) << c.path;
    }
  }
}

TEST(VectorChunkText, WindowsOverlapByTwoHundredCharacters) {
  auto one = ChunkText("a.txt", letters(1200));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Ordinal, 0);

  auto s = letters(1201);
  auto two = ChunkText("a.txt", s);
  EXPECT_EQ(texts(two), (std::vector<std::string>{s.substr(0, 1200), s.substr(1000, 201)}));

  auto l = letters(3000);
  auto three = ChunkText("a.txt", l);
  EXPECT_EQ(texts(three), (std::vector<std::string>{l.substr(0, 1200), l.substr(1000, 1200), l.substr(2000)}));
  EXPECT_EQ(ordinals(three), (std::vector<int64_t>{0, 1, 2}));
}

TEST(VectorChunkText, WindowPrefersALineFeedOverSpaces) {
  auto s = letters(2000);
  s[900] = '\n';
  for (size_t i = 901; i < 1200; i += 7) s[i] = ' ';  // spaces after the line feed do not win
  auto chunks = ChunkText("a.txt", s);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, s.substr(0, 900));
  EXPECT_EQ(chunks[1].Text.substr(0, 20), s.substr(700, 20));
}

TEST(VectorChunkText, WindowsCountCharactersNotBytes) {
  std::string s;
  for (int i = 0; i < 1201; ++i) s += "é";
  auto chunks = ChunkText("a.txt", s);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text.size(), 1200u * 2);
  EXPECT_EQ(chunks[1].Text.size(), 201u * 2);
}

TEST(VectorChunkText, JsonArraysGiveOneChunkPerElement) {
  EXPECT_TRUE(ChunkText("a.json", "[]").empty());
  auto chunks = ChunkText("a.json", R"([{"a":1},{"b":{"c":true}},{"d":[null, "x"]}])");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(ordinals(chunks), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(chunks[0].Text, "[0].a: 1");
  EXPECT_EQ(chunks[1].Text, "[1].b.c: true");
  EXPECT_EQ(chunks[2].Text, "[2].d[0]:\n[2].d[1]: x");
}

TEST(VectorChunkText, JsonRecordsFlattenToKeyLines) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"name":" Ann ","tags":["a","b"]})", {"name: Ann\ntags[0]: a\ntags[1]: b"}},
      {R"({"k":null,"e":{},"l":[]})", {"e:\nk:\nl:"}},
      {R"({"n":[123456, 1234567, 0.00001, 2.5, 0.0001, -1e21]})",
       {"n[0]: 123456\nn[1]: 1.234567e+06\nn[2]: 1e-05\nn[3]: 2.5\nn[4]: 0.0001\nn[5]: -1e+21"}},
      {R"("bare")", {"bare"}},
      {"42", {"42"}},
      {"null", {}},
      {R"({"a":1,"a":2})", {"a: 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(ChunkText("x.json", c.json)), c.want) << c.json;
  }
}

TEST(VectorChunkText, InvalidJsonIsCutInWindows) {
  auto chunks = ChunkText("x.json", "{not json");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Text, "{not json");
}

TEST(VectorChunkText, JsonLinesKeepLineNumbersAndRawLines) {
  auto chunks = ChunkText("log.jsonl", "{\"a\": \"x\"}\n\n not json \n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(ordinals(chunks), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(chunks[0].Text, "line 1.a: x");
  EXPECT_EQ(chunks[1].Text, "not json");
}

TEST(VectorChunkText, InvalidUtf8BecomesReplacementCharacters) {
  auto chunks = ChunkText("a.txt", "ab\xff\xfe" "cd");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Text, "ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd");
}

TEST(VectorChunkWindow, OutOfRangeSizeAndOverlapFallBack) {
  auto s = letters(1500);
  // Size 0 means 1200 and an overlap not below the size means 1200/6 = 200.
  EXPECT_EQ(chunkWindow(s, 0, 5000), (std::vector<std::string>{s.substr(0, 1200), s.substr(1000)}));
}

}  // namespace
}  // namespace zar::vectors
