#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "maps/archive.h"
#include "maps/extract.h"
#include "peers.h"

namespace zar::maps {
namespace {

using testing::RangeServer;

struct Source {
  std::string bytes;
  header h;
};

// Zooms 0 to 5 with a sea content shared by two runs, a run of 100 tiles that crosses
// the end of zoom 2, and the tile entries either in the root or behind one leaf.
struct Shape {
  bool leaf = false;
  uint8_t clustered = 1;
  bool selfLoop = false;
  size_t gap = 0;  // bytes between header and root, to put the root beyond the first read
  uint8_t version = 3;
  bool emptyMeta = false;
};

Source makeSource(const Shape& o) {
  const bool leaf = o.leaf, selfLoop = o.selfLoop;
  const std::string tiles = "AAAAASSSBBBBCCCCCC";
  std::vector<dirEntry> es{{0, 0, 5, 1}, {1, 5, 3, 4}, {5, 8, 4, 100}, {200, 5, 3, 1}, {341, 12, 6, 1}};
  std::string root, leaves;
  if (leaf) {
    auto l = encodeDir(es, kCompressGzip).value();
    if (selfLoop) {  // a leaf pointing at itself: its own length must be inside it
      for (uint32_t n = 1; n < 200; ++n) {
        l = encodeDir(std::vector<dirEntry>{{0, 0, n, 0}}, kCompressGzip).value();
        if (l.size() == n) break;
      }
    }
    leaves = l;
    root = encodeDir(std::vector<dirEntry>{{0, 0, uint32_t(l.size()), 0}}, kCompressGzip).value();
  } else {
    root = encodeDir(es, kCompressGzip).value();
  }
  std::string meta = o.emptyMeta ? "" : deflate(R"({"name":"fixture"})", kCompressGzip).value();
  header h{};
  h.RootOffset = kHeaderLen + o.gap;
  h.RootLength = root.size();
  h.MetadataOffset = h.RootOffset + root.size();
  h.MetadataLength = meta.size();
  h.LeafDirectoryOffset = h.MetadataOffset + meta.size();
  h.LeafDirectoryLength = leaves.size();
  h.TileDataOffset = h.LeafDirectoryOffset + leaves.size();
  h.TileDataLength = tiles.size();
  h.Clustered = o.clustered;
  h.InternalCompression = kCompressGzip;
  h.TileCompression = 2;
  h.TileType = 1;
  h.MaxZoom = 5;
  h.CenterZoom = 4;
  std::string head = serializeHeader(h);
  head[7] = char(o.version);
  return {head + std::string(o.gap, '\0') + root + meta + leaves + tiles, h};
}

// Every tile of an archive as (id, content), read back with the codec.
std::vector<std::pair<uint64_t, std::string>> readAll(const std::string& a) {
  auto h = parseHeader(a).value();
  std::vector<std::pair<uint64_t, std::string>> out;
  std::function<void(const std::vector<dirEntry>&)> walk = [&](const std::vector<dirEntry>& dir) {
    for (const auto& e : dir) {
      if (e.RunLen == 0) {
        walk(decodeDir(a.substr(h.LeafDirectoryOffset + e.Offset, e.Length), h.InternalCompression).value());
        continue;
      }
      for (uint32_t i = 0; i < e.RunLen; ++i)
        out.emplace_back(e.TileID + i, a.substr(h.TileDataOffset + e.Offset, e.Length));
    }
  };
  walk(decodeDir(a.substr(h.RootOffset, h.RootLength), h.InternalCompression).value());
  return out;
}

class ExtractServer : public ::testing::Test {
 protected:
  void Serve(const Source& s) {
    temp_.Write("src.pmtiles", s.bytes);
    server_ = std::make_unique<RangeServer>(temp_ / "src.pmtiles", temp_ / "log");
  }
  zar::testing::TempDir temp_{"zar-maps-"};
  std::unique_ptr<RangeServer> server_;
};

TEST_F(ExtractServer, ZoomLimitRequestsAndOutput) {
  for (bool leaf : {false, true}) {
    SCOPED_TRACE(leaf ? "leaf" : "root only");
    Source src = makeSource({.leaf = leaf});
    Serve(src);
    // Running sums, as a download reports: the bytes read so far never go back, and the
    // last report reaches the total once the tiles are known.
    std::vector<std::pair<int64_t, int64_t>> reports;
    auto out = extractFrom(server_->URL(), 2, "", "", [&](int64_t n, int64_t m) { reports.emplace_back(n, m); });
    ASSERT_TRUE(out) << out.error().Message();
    auto tiles = readAll(*out);
    ASSERT_EQ(tiles.size(), 21u);  // every id below 21, the first of zoom 3
    for (size_t i = 0; i < tiles.size(); ++i) {
      EXPECT_EQ(tiles[i].first, i);
      EXPECT_EQ(tiles[i].second, i == 0 ? "AAAAA" : i < 5 ? "SSS" : "BBBB") << i;
    }
    auto h = parseHeader(*out).value();
    EXPECT_EQ(h.TileContentsCount, 3u);  // the crossing run is fetched once
    EXPECT_EQ(h.AddressedTilesCount, 21u);
    EXPECT_EQ(h.MaxZoom, 2);
    EXPECT_EQ(h.CenterZoom, 2);
    EXPECT_EQ(h.Clustered, 1);
    EXPECT_LE(h.RootOffset + h.RootLength, kFirstRead);

    const std::string md = std::to_string(src.h.MetadataOffset);
    const std::string td = std::to_string(src.h.TileDataOffset);
    std::vector<std::string> want{"/src.pmtiles\tbytes=0-16383\tzar"};
    if (leaf)
      want.push_back("/src.pmtiles\tbytes=" + std::to_string(src.h.LeafDirectoryOffset) + "-" +
                     std::to_string(src.h.LeafDirectoryOffset + src.h.LeafDirectoryLength - 1) + "\tzar");
    want.push_back("/src.pmtiles\tbytes=" + md + "-" + std::to_string(src.h.MetadataOffset + src.h.MetadataLength - 1) + "\tzar");
    for (auto [off, len] : {std::pair{0, 5}, {5, 3}, {8, 4}})
      want.push_back("/src.pmtiles\tbytes=" + std::to_string(src.h.TileDataOffset + off) + "-" +
                     std::to_string(src.h.TileDataOffset + off + len - 1) + "\tzar");
    EXPECT_EQ(server_->Log(), want);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
    const int64_t read = int64_t(src.bytes.size() < kFirstRead ? src.bytes.size() : kFirstRead) +
                         (leaf ? int64_t(src.h.LeafDirectoryLength) : 0) + int64_t(src.h.MetadataLength) + 5 + 3 + 4;
    EXPECT_EQ(reports.back(), std::make_pair(read, read));
    std::remove((temp_ / "log").c_str());

    // -1 and a zoom above the source's take everything; two runs share the sea content.
    for (int z : {-1, 9}) {
      auto all = extractFrom(server_->URL(), z, "", "", nullptr);
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_EQ(readAll(*all).size(), 107u);
      EXPECT_EQ(parseHeader(*all).value().TileContentsCount, 4u);
      EXPECT_EQ(parseHeader(*all).value().MaxZoom, 5);
    }
    server_.reset();
  }
}

TEST_F(ExtractServer, BoxInHeader) {
  Serve(makeSource({}));
  auto out = extractFrom(server_->URL(), 5, "-25,34.5,45,72", "", nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  auto h = parseHeader(*out).value();
  EXPECT_EQ(h.MinLonE7, -250000000);
  EXPECT_EQ(h.MinLatE7, 345000000);
  EXPECT_EQ(h.MaxLonE7, 450000000);
  EXPECT_EQ(h.MaxLatE7, 720000000);
  EXPECT_EQ(h.CenterLonE7, 100000000);
  EXPECT_EQ(h.CenterLatE7, 532500000);
  for (const auto& [id, content] : readAll(*out)) {
    auto [z, x, y] = idToZxy(id);
    EXPECT_TRUE(tileInBBox(id, -25, 34.5, 45, 72)) << int(z) << "/" << x << "/" << y;
  }
  EXPECT_EQ(readAll(*out).front().first, 0u);
}

TEST_F(ExtractServer, Refusals) {
  Serve(makeSource({.leaf = true, .clustered = 0}));
  auto r = extractFrom(server_->URL(), 5, "", "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "maps: source archive is not clustered");
  EXPECT_EQ(server_->Log().size(), 1u);
  server_.reset();

  Source src = makeSource({});
  Serve(src);
  struct Case {
    std::string url;
    int zoom;
    std::string box, sha, want;
  } cases[] = {
      {server_->URL("/404/src.pmtiles"), 5, "", "", "maps: GET " + server_->URL("/404/src.pmtiles") + ": 404 Not Found"},
      {server_->URL("/416/src.pmtiles"), 5, "", "",
       "maps: GET " + server_->URL("/416/src.pmtiles") + ": 416 Requested Range Not Satisfiable"},
      {server_->URL("/full/src.pmtiles"), 5, "", "",
       "maps: GET " + server_->URL("/full/src.pmtiles") + ": range answer has " + std::to_string(src.bytes.size()) +
           " bytes, want " + std::to_string(src.h.MetadataLength)},
      {server_->URL("/short/src.pmtiles"), 5, "", "",
       "maps: GET " + server_->URL("/short/src.pmtiles") + ": range answer has " +
           std::to_string(src.h.MetadataLength - 1) + " bytes, want " + std::to_string(src.h.MetadataLength)},
      {server_->URL(), 5, "1,2,3", "", "maps: bbox must be west,south,east,north"},
      {server_->URL(), 5, "0,86,1,87", "", "maps: extract selected no tiles"},
      {server_->URL(), 5, "", std::string(64, '0'), "map checksum mismatch: " + server_->URL()},
  };
  for (const auto& c : cases) {
    auto e = extractFrom(c.url, c.zoom, c.box, c.sha, nullptr);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().Message(), c.want);
  }
  // Boxes out of order are refused before the first request.
  const size_t asked = server_->Log().size();
  for (const char* box : {"170,-25,-170,-10", "10,60,20,50"}) {
    auto e = extractFrom(server_->URL(), 6, box, "", nullptr);
    ASSERT_FALSE(e) << box;
    EXPECT_NE(e.error().Message().find("a box across the 180th meridian needs two packs"), std::string::npos);
  }
  EXPECT_EQ(server_->Log().size(), asked);
  server_.reset();

  struct Bad {
    Shape shape;
    std::string want;
  } bad[] = {
      {{.leaf = true, .selfLoop = true}, "maps: leaf directories nested too deep"},
      {{.version = 2}, "not a PMTiles archive"},
      {{.emptyMeta = true}, "maps: empty range"},
  };
  for (const auto& b : bad) {
    Serve(makeSource(b.shape));
    r = extractFrom(server_->URL(), 5, "", "", nullptr);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(r.error().Message(), b.want);
    server_.reset();
  }

  // The output cap holds before any tile is asked for.
  Serve(src);
  const size_t before = server_->Log().size();
  std::vector<dirEntry> huge{{0, 0, uint32_t{1} << 31, 1}, {1, uint64_t{1} << 31, 1, 1}};
  r = buildArchive(huge, "", server_->URL(), src.h.TileDataOffset, src.h, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "maps: extract exceeds 2 GiB");
  EXPECT_EQ(server_->Log().size(), before);
}

TEST_F(ExtractServer, RedirectAndUndeclaredLength) {
  Serve(makeSource({}));
  auto plain = extractFrom(server_->URL("/nolength/src.pmtiles"), 2, "", "", nullptr);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(readAll(*plain).size(), 21u);
  const size_t before = server_->Log().size();

  auto out = extractFrom(server_->URL("/redirect/src.pmtiles"), 2, "", "", nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, *plain);
  auto all = server_->Log();
  std::vector<std::string> log(all.begin() + long(before), all.end());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "/redirect/src.pmtiles\tbytes=0-16383\tzar");
  EXPECT_EQ(log[1], "/src.pmtiles\tbytes=0-16383\tzar");
}

TEST_F(ExtractServer, RootBeyondFirstRead) {
  Source src = makeSource({.gap = 20000});
  Serve(src);
  auto out = extractFrom(server_->URL(), 0, "", "", nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(readAll(*out).size(), 1u);
  auto log = server_->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "/src.pmtiles\tbytes=20127-" + std::to_string(20127 + src.h.RootLength - 1) + "\tzar");
}

}  // namespace
}  // namespace zar::maps
