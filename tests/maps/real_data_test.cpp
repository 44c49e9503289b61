// Extraction from archives of real map data (Natural Earth countries and cities, zooms
// 0 to 7, built by make_archive.py): beside the plain Python reader, through the Python
// range server and from nginx over one kept-alive connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "maps/archive.h"
#include "maps/extract.h"
#include "peers.h"

namespace zar::maps {
namespace {

namespace t = zar::maps::testing;

class RealData : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = t::Fixture("world7");
    ASSERT_FALSE(world_.empty()) << "make_archive.py failed (scripts/deps.sh unpacks the Natural Earth data)";
  }
  // The Python reader's lines for the archive bytes.
  std::string dump(const std::string& bytes) {
    temp_.Write("out.pmtiles", bytes);
    return t::Reader("dump '" + temp_ / "out.pmtiles" + "'");
  }
  std::string world_;
  zar::testing::TempDir temp_{"zar-maps-real-"};
};

TEST_F(RealData, ExtractionMatchesThePythonReader) {
  auto src = t::Slurp(world_);
  auto h = parseHeader(src).value();
  ASSERT_GT(h.LeafDirectoryLength, 0u);  // the fixture has leaves, runs and shared contents
  ASSERT_LT(h.TileContentsCount, h.AddressedTilesCount);
  ASSERT_LT(h.TileEntriesCount, h.AddressedTilesCount);

  temp_.Write("src.pmtiles", src);
  t::RangeServer server(temp_ / "src.pmtiles", temp_ / "log");
  struct Case {
    int zoom;
    std::string box;
  } cases[] = {{6, ""}, {7, "-25,34.5,45,72"}, {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zoom) + " " + c.box);
    const size_t before = server.Log().size();
    auto out = extractFrom(server.URL(), c.zoom, c.box, "", nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    std::string want = t::Reader("select '" + world_ + "' " + std::to_string(c.zoom) + " '" + c.box + "'");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(dump(*out), want);

    // One request per distinct content after the first read, the leaves and the metadata.
    auto oh = parseHeader(*out).value();
    auto all = server.Log();
    std::vector<std::string> log(all.begin() + long(before), all.end());
    size_t leaves = 0;
    for (const auto& l : log) {
      EXPECT_NE(l.find("\tzar"), std::string::npos) << l;
      auto dash = l.find('-'), eq = l.find('=');
      uint64_t first = std::stoull(l.substr(eq + 1, dash - eq - 1));
      if (first >= h.LeafDirectoryOffset && first < h.TileDataOffset) ++leaves;
    }
    EXPECT_GT(leaves, 0u);
    EXPECT_EQ(log.size(), 1 + leaves + 1 + oh.TileContentsCount);
    EXPECT_LE(oh.RootOffset + oh.RootLength, kFirstRead);
  }
}

TEST_F(RealData, FaultyArchivesAreRefused) {
  struct Case {
    std::string name, switches, want;
  } cases[] = {
      {"unclustered", "--max-zoom 3 --unclustered", "maps: source archive is not clustered"},
      {"version2", "--max-zoom 3 --version 2", "not a PMTiles archive"},
      {"nometa", "--max-zoom 3 --empty-metadata", "maps: empty range"},
      {"selfleaf", "--max-zoom 3 --self-leaf", "maps: leaf directories nested too deep"},
      {"overcount", "--max-zoom 3 --overcount", "maps: directory entry count exceeds data"},
      {"plain", "--max-zoom 3 --compression none --leaf-size 50", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t::Fixture(c.name, c.switches);
    ASSERT_FALSE(path.empty());
    temp_.Write(c.name + ".pmtiles", t::Slurp(path));
    t::RangeServer server(temp_ / (c.name + ".pmtiles"), temp_ / (c.name + ".log"));
    auto out = extractFrom(server.URL(), -1, "", "", nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(dump(*out), t::Reader("dump '" + path + "'"));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
    if (c.name == "unclustered") {
      EXPECT_EQ(server.Log().size(), 1u);
    }
  }
}

TEST_F(RealData, NginxServesTheWholeExtractionOverOneConnection) {
  ::chmod(temp_.Path().c_str(), 0755);
  temp_.Write("www/world.pmtiles", t::Slurp(world_));
  ::chmod((temp_ / "www").c_str(), 0755);
  t::Nginx nginx(temp_ / "www", temp_ / "nginx");
  if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start: " << nginx.Errors();
  auto out = extractFrom(nginx.URL("/world.pmtiles"), 7, "-25,34.5,45,72", "", nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(dump(*out), t::Reader("select '" + world_ + "' 7 '-25,34.5,45,72'"));
  // nginx writes each line just after its answer: wait for the last one.
  const size_t want = 3 + parseHeader(*out).value().TileContentsCount;
  auto log = nginx.Log();
  for (int i = 0; i < 600 && log.size() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = nginx.Log();
  }
  EXPECT_GE(log.size(), want);
  for (const auto& l : log) EXPECT_NE(l.find("\t206"), std::string::npos) << l;
  EXPECT_EQ(nginx.Connections(), 1u);
}

}  // namespace
}  // namespace zar::maps
