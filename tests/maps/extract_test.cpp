#include "maps/extract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "maps/archive.h"

namespace zar::maps {
namespace {

TEST(MapExtract, ParseBBox) {
  auto b = parseBBox("  -25, 34.5 ,45,72 ").value();
  EXPECT_TRUE(b.Present);
  EXPECT_EQ(b.West, -25);
  EXPECT_EQ(b.South, 34.5);
  EXPECT_EQ(b.East, 45);
  EXPECT_EQ(b.North, 72);
  for (const char* blank : {"", "  \t"}) EXPECT_FALSE(parseBBox(blank).value().Present) << blank;
  // Range is not checked, order is.
  EXPECT_EQ(parseBBox("-200,-100,200,100").value().East, 200);

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1,2,3", "maps: bbox must be west,south,east,north"},
      {"1,2,3,4,5", "maps: bbox must be west,south,east,north"},
      {"x,1,2,3", "maps: bbox: parsing \"x\": invalid syntax"},
      {"1,,2,3", "maps: bbox: parsing \"\": invalid syntax"},
      {"1,2,3,4e999", "maps: bbox: parsing \"4e999\": value out of range"},
      {"170,-25,-170,-10",
       "maps: bbox \"170,-25,-170,-10\" needs west below east and south below north; a box across the 180th "
       "meridian needs two packs, one on each side"},
      {"10,60,20,50",
       "maps: bbox \"10,60,20,50\" needs west below east and south below north; a box across the 180th "
       "meridian needs two packs, one on each side"},
      {"5,1,5,2",
       "maps: bbox \"5,1,5,2\" needs west below east and south below north; a box across the 180th "
       "meridian needs two packs, one on each side"},
  };
  for (const auto& c : cases) {
    auto r = parseBBox(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(MapExtract, TileInBBox) {
  struct Case {
    const char* box;
    uint8_t z;
    uint32_t x, y;
    bool in;
  } cases[] = {
      {"-25,34.5,45,72", 0, 0, 0, true},
      {"-25,34.5,45,72", 1, 0, 0, true},   // north-west quarter
      {"-25,34.5,45,72", 1, 1, 0, true},   // north-east
      {"-25,34.5,45,72", 1, 0, 1, false},  // southern quarters
      {"-25,34.5,45,72", 1, 1, 1, false},
      // Touching an edge or a corner is no overlap.
      {"0,0,10,10", 1, 1, 0, true},
      {"0,0,10,10", 1, 0, 0, false},
      {"0,0,10,10", 1, 1, 1, false},
      {"0,0,10,10", 1, 0, 1, false},
      // A box inside one tile, and one crossing the antimeridian the plain way.
      {"1,1,2,2", 3, 4, 3, true},
      {"170,-10,-170,10", 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    bbox b;
    std::sscanf(c.box, "%lf,%lf,%lf,%lf", &b.West, &b.South, &b.East, &b.North);
    EXPECT_EQ(tileInBBox(zxyToID(c.z, c.x, c.y), b.West, b.South, b.East, b.North), c.in)
        << c.box << " " << int(c.z) << "/" << c.x << "/" << c.y;
  }
}

}  // namespace
}  // namespace zar::maps
