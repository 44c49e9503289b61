#include "maps/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::maps {
namespace {

std::string bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(char(b));
  return s;
}

std::string message(const Error& e) { return e.Message(); }

TEST(MapArchive, TileIDs) {
  struct Case {
    uint8_t z;
    uint32_t x, y;
    uint64_t id;
  } cases[] = {
      {0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4},
      {2, 0, 0, 5}, {7, 0, 0, 5461}, {9, 0, 0, 87381}, {12, 3423, 1763, 19078479},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zxyToID(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
    EXPECT_EQ(idToZxy(c.id), std::make_tuple(c.z, c.x, c.y)) << c.id;
  }
  // Every tile of zooms 0 to 12 round-trips, and ids are dense and in zoom order.
  uint64_t next = 0;
  for (uint8_t z = 0; z <= 12; ++z) {
    std::vector<bool> seen(size_t{1} << (2 * z));
    for (uint32_t x = 0; x < (1u << z); ++x)
      for (uint32_t y = 0; y < (1u << z); ++y) {
        uint64_t id = zxyToID(z, x, y);
        ASSERT_GE(id, next);
        ASSERT_LT(id - next, seen.size());
        seen[id - next] = true;
        ASSERT_EQ(idToZxy(id), std::make_tuple(z, x, y));
      }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), long(seen.size())) << int(z);
    next += seen.size();
  }
}

TEST(MapArchive, TileBounds) {
  auto b = tileBounds(0, 0, 0);
  EXPECT_DOUBLE_EQ(b.West, -180);
  EXPECT_DOUBLE_EQ(b.East, 180);
  EXPECT_NEAR(b.South, -85.0511287798066, 1e-12);
  EXPECT_NEAR(b.North, 85.0511287798066, 1e-12);
  // Rows count from the north: the south-east quarter of zoom 1.
  b = tileBounds(1, 1, 1);
  EXPECT_DOUBLE_EQ(b.West, 0);
  EXPECT_DOUBLE_EQ(b.East, 180);
  EXPECT_NEAR(b.North, 0, 1e-12);
  EXPECT_NEAR(b.South, -85.0511287798066, 1e-12);
}

TEST(MapArchive, Header) {
  header h{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x0102030405060708, 1, 2, 3, 4, 5, 14,
           -250000000, 345000000, 450000000, 720000000, 6, 100000000, -532500000};
  std::string b = serializeHeader(h);
  ASSERT_EQ(b.size(), 127u);
  EXPECT_EQ(b.substr(0, 8), std::string("PMTiles\x03", 8));
  EXPECT_EQ(parseHeader(b).value(), h);
  // Field positions: tile contents count little-endian at 88, centre latitude at 123.
  EXPECT_EQ(b.substr(88, 8), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(uint8_t(b[101]), 14);

  // Only the length is checked: no magic still decodes, 126 bytes do not.
  std::string other = b;
  other.replace(0, 8, "XXXXXXX\x02");
  EXPECT_EQ(parseHeader(other).value(), h);
  auto shortRead = parseHeader(std::string_view(b).substr(0, 126));
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(message(shortRead.error()), "not a PMTiles archive");
}

TEST(MapArchive, DirectoryEncoding) {
  std::vector<dirEntry> one{{7, 0, 10, 1}};
  EXPECT_EQ(encodeDir(one, kCompressNone).value(), bytes({1, 7, 1, 10, 1}));

  // Adjacent contents store offset 0 for the follower; a repeat of an earlier offset does not.
  std::vector<dirEntry> es{{3, 1000, 20, 2}, {5, 1020, 30, 1}, {9, 1000, 20, 1}, {300, 0, 5, 0}};
  auto raw = encodeDir(es, kCompressNone).value();
  EXPECT_EQ(raw, bytes({4, 3, 2, 4, 0xa3, 2, 2, 1, 1, 0, 20, 30, 20, 5, 0xe9, 7, 0, 0xe9, 7, 1}));
  for (uint8_t c : {kCompressNone, kCompressGzip}) {
    auto enc = encodeDir(es, c).value();
    EXPECT_EQ(decodeDir(enc, c).value(), es) << int(c);
  }
  EXPECT_TRUE(decodeDir(bytes({0}), kCompressNone).value().empty());
}

TEST(MapArchive, DirectoryErrors) {
  std::string tenth(9, char(0x80));
  tenth.push_back(char(0x81));
  struct Case {
    const char* name;
    std::string in;
    uint8_t compression;
    std::string want;
  } cases[] = {
      {"empty", "", kCompressNone, "EOF"},
      {"cut short", bytes({2, 1, 1, 1, 1, 5, 5, 0x81, 0x81}), kCompressNone, "EOF"},
      {"varint overflow", tenth, kCompressNone, "maps: varint overflow"},
      {"count beyond data", bytes({0xe8, 7, 1, 1, 1, 1}), kCompressNone, "maps: directory entry count exceeds data"},
      {"brotli", bytes({1, 7, 1, 10, 1}), 3, "maps: unsupported directory compression 3"},
      {"unknown", bytes({1, 7, 1, 10, 1}), 0, "maps: unsupported directory compression 0"},
  };
  for (const auto& c : cases) {
    auto r = decodeDir(c.in, c.compression);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message(r.error()), c.want) << c.name;
  }
  // Ten bytes whose last one ends the varint are still fine; the bits past 64 drop.
  std::string ten(9, char(0xff));
  ten.push_back(char(0x01));
  size_t pos = 0;
  EXPECT_EQ(readVarint(ten, pos).value(), ~uint64_t{0});
  EXPECT_EQ(pos, 10u);

  std::vector<dirEntry> one{{7, 0, 10, 1}};
  EXPECT_EQ(message(encodeDir(one, 3).error()), "maps: unsupported directory compression 3");
  EXPECT_EQ(message(deflate("x", 4).error()), "maps: unsupported directory compression 4");

  // Damaged gzip fails with the gzip reader's text; a bomb stops at the cap.
  auto gz = deflate(std::string(1000, 'a'), kCompressGzip).value();
  EXPECT_FALSE(inflate(gz.substr(0, gz.size() / 2), kCompressGzip));
  gz[gz.size() - 6] ^= 0x55;  // the CRC
  EXPECT_FALSE(inflate(gz, kCompressGzip));
  auto bomb = deflate(std::string(kMaxDirBytes + 1, '\0'), kCompressGzip).value();
  auto r = decodeDir(bomb, kCompressGzip);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "maps: directory too large");
}

// n entries of one-byte columns, the first id chosen so the uncompressed root is `size` bytes.
std::vector<dirEntry> entriesOfSize(size_t size) {
  size_t n = 4063;  // 2 bytes of count + 4 per entry = 16254
  size_t extra = size - (2 + 4 * n);
  std::vector<dirEntry> es;
  uint64_t id = uint64_t{1} << (7 * extra);
  for (size_t i = 0; i < n; ++i) es.push_back({id + i, i, 1, 1});
  return es;
}

TEST(MapArchive, EncodeDirectoriesAtTheEdge) {
  auto fits = entriesOfSize(16257);
  auto d = encodeDirectories(fits, kCompressNone).value();
  EXPECT_EQ(d.Root.size(), 16257u);
  EXPECT_TRUE(d.Leaves.empty());
  EXPECT_EQ(decodeDir(d.Root, kCompressNone).value(), fits);

  {
    const uint8_t c = kCompressNone;
    auto over = entriesOfSize(16258);
    ASSERT_EQ(encodeDir(over, kCompressNone).value().size(), 16258u);
    auto split = encodeDirectories(over, c).value();
    auto root = decodeDir(split.Root, c).value();
    ASSERT_EQ(root.size(), 11u);  // 4063 entries in leaves of 400
    std::vector<dirEntry> back;
    uint64_t at = 0;
    for (const auto& r : root) {
      EXPECT_EQ(r.RunLen, 0u);
      EXPECT_EQ(r.Offset, at);
      auto leaf = decodeDir(std::string_view(split.Leaves).substr(r.Offset, r.Length), c).value();
      EXPECT_EQ(leaf.size(), &r == &root.back() ? 63u : 400u);
      EXPECT_EQ(r.TileID, leaf.front().TileID);
      back.insert(back.end(), leaf.begin(), leaf.end());
      at += r.Length;
    }
    EXPECT_EQ(at, split.Leaves.size());
    EXPECT_EQ(back, over);
  }

  // Ids far apart make every root entry long enough that even the leaves' root overflows.
  std::vector<dirEntry> huge;
  for (uint64_t i = 0; i < 700000; ++i) huge.push_back({i << 28, i, 1, 1});
  auto r = encodeDirectories(huge, kCompressNone);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "maps: extract root directory too large");
}

}  // namespace
}  // namespace zar::maps
