// The maps command in process: the word checks before any project lookup, the place
// and move flag parsers, and packs listed, installed from ZAR_MAP_FILE and removed, and
// locations placed and moved in a real project.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../maps/peers.h"
#include "base/pathutil.h"
#include "cli/commands/maps.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

const char* const kPlaceUsage = "zar: usage: zar maps place --lon LON --lat LAT [--hint TEXT] [--dir DIR]\n";
const char* const kMoveUsage = "zar: usage: zar maps move PATH --lon LON --lat LAT [--hint TEXT]\n";

TEST(MapsWordsTest, FrameChecksNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  for (auto words : {std::vector<std::string>{"maps"}, std::vector<std::string>{"maps", "--json"}}) {
    Ran bare = Exec(words);
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, "zar: usage: zar maps list|add|rm|place|move\n");
  }
  Ran unknown = Exec({"maps", "frob"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "zar: unknown maps command \"frob\"\n");
  // The argument counts are checked with the project open.
  Ran add = Exec({"maps", "add"});
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "zar: no project found (run zar init)\n");
}

TEST(MapsWordsTest, PlaceAndMoveFlags) {
  using Words = std::vector<std::string>;
  auto place = parsePlaceFlags(Words{"--lat=55.7", "--lon", "12.5", "--hint", "-harbour", "--dir=Trips", "--lon=1"});
  ASSERT_TRUE(place) << place.error().Message();
  EXPECT_EQ(place->Lon, 1);
  EXPECT_EQ(place->Lat, 55.7);
  EXPECT_EQ(place->Hint, "-harbour");
  EXPECT_EQ(place->Dir, "Trips");
  for (const Words& w : {Words{"a.location", "--lon", "1", "--lat", "2"}, Words{"--lon", "1", "a.location", "--lat=2"},
                         Words{"--lon", "1", "--lat", "2", "a.location"}}) {
    auto move = parseMoveFlags(w);
    ASSERT_TRUE(move) << ::testing::PrintToString(w);
    EXPECT_EQ(move->Path, "a.location");
    EXPECT_EQ(move->Lon, 1);
    EXPECT_EQ(move->Lat, 2);
  }
  struct Case {
    bool place;
    Words words;
    std::string err;
  };
  const std::string pu = std::string(kPlaceUsage).substr(5, std::string(kPlaceUsage).size() - 6);
  const std::string mu = std::string(kMoveUsage).substr(5, std::string(kMoveUsage).size() - 6);
  const Case cases[] = {
      {true, {"--lon", "12.5"}, pu},
      {true, {"--lon", "east", "--lat", "1"}, "maps: bad --lon"},
      {true, {"--lon", "1", "--lat= 2"}, "maps: bad --lat"},
      {true, {"--lon", "1", "--lat"}, pu},
      {true, {"--lon", "1", "--lat", "2", "extra"}, pu},
      {true, {"--lon", "1", "--lat", "2", "--json=1"}, pu},
      {false, {"a", "b", "--lon", "1", "--lat", "2"}, mu},
      {false, {"a", "--dir", "x", "--lon", "1", "--lat", "2"}, mu},
      {false, {"--lon", "1", "--lat", "2"}, mu},
      {false, {"a", "--lon", "1", "--lat", "2", "--json=1"}, mu},
  };
  for (const Case& c : cases) {
    auto message = [](const auto& r) { return r ? std::string("no error") : r.error().Message(); };
    EXPECT_EQ(c.place ? message(parsePlaceFlags(c.words)) : message(parseMoveFlags(c.words)), c.err)
        << ::testing::PrintToString(c.words);
  }
}

class MapsCommandTest : public ContentProjectTest {
 protected:
  void TearDown() override { ::unsetenv("ZAR_MAP_FILE"); }
};

TEST_F(MapsCommandTest, PacksListedInstalledAndRemoved) {
  std::string fixture = ::zar::maps::testing::Fixture("small", "--max-zoom 3");
  ASSERT_FALSE(fixture.empty());
  ::setenv("ZAR_MAP_FILE", fixture.c_str(), 1);

  Ran add_usage = Exec({"maps", "add"});
  EXPECT_EQ(add_usage.code, 2);
  EXPECT_EQ(add_usage.out, "");
  EXPECT_EQ(add_usage.err, "zar: usage: zar maps add NAME\n");
  Ran rm_usage = Exec({"maps", "rm", "a", "b"});
  EXPECT_EQ(rm_usage.code, 2);
  EXPECT_EQ(rm_usage.err, "zar: usage: zar maps rm NAME\n");

  Ran list = Exec({"maps", "list", "ignored", "words"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "world  downloadable\neurope  downloadable\n");
  Ran add = Exec({"maps", "add", "world"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "world  disk\n");
  EXPECT_EQ(Exec({"maps", "list"}).out, "world  on disk\neurope  downloadable\n");
  Ran json = Exec({"maps", "--json", "list"});
  EXPECT_EQ(json.out.substr(0, 25), "[\n  {\n    \"name\": \"world\"") << json.out;

  Ran nope = Exec({"maps", "add", "nope"});
  EXPECT_EQ(nope.code, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, "zar: unknown map\n");
  Ran rm = Exec({"maps", "rm", "world", "--json"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "");
  EXPECT_FALSE(base::Exists(Path(".zevarizov/maps/world")));
  Ran again = Exec({"maps", "rm", "world"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "zar: unknown map\n");
}

TEST_F(MapsCommandTest, PlaceAndMove) {
  Ran placed = Exec({"maps", "place", "--lat=55.7", "--lon", "12.5"});
  EXPECT_EQ(placed.code, 0) << placed.err;
  EXPECT_EQ(placed.out, "@home/Locations/untitled-1.location  Untitled-1\n");
  Ran json = Exec({"maps", "place", "--json", "--lon", "1", "--lat", "2", "--dir", "Trips", "--hint", "Quay"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"path\": \"@home/Trips/untitled-1.location\",\n  \"title\": \"Untitled-1\"\n}\n");

  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } failures[] = {
      {{"maps", "place", "--lon", "12.5"}, 2, kPlaceUsage},
      {{"maps", "place", "--lon", "east", "--lat", "1"}, 2, "zar: maps: bad --lon\n"},
      {{"maps", "place", "--lon", "200", "--lat", "0"}, 1, "zar: maps: lon/lat out of range\n"},
      {{"maps", "move", "a.location", "b.location", "--lon", "1", "--lat", "2"}, 2, kMoveUsage},
      {{"maps", "move", "a.location", "--dir", "x", "--lon", "1", "--lat", "2"}, 2, kMoveUsage},
      {{"maps", "move", "a.location", "--json=1", "--lon", "1", "--lat", "2"}, 2, kMoveUsage},
      {{"maps", "move", "Trips", "--lon", "1", "--lat", "2"}, 1, "zar: maps: not a location\n"},
  };
  for (const Case& c : failures) {
    Ran r = Exec(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
  }
  EXPECT_FALSE(base::Exists(Path("Locations/untitled-2.location")));

  for (auto words : {std::vector<std::string>{"maps", "move", "Locations/untitled-1.location", "--lon", "3", "--lat",
                                              "4"},
                     std::vector<std::string>{"maps", "move", "--lon", "5", "Locations/untitled-1.location", "--lat",
                                              "6"},
                     std::vector<std::string>{"maps", "move", "--lon", "7", "--lat", "8",
                                              "Locations/untitled-1.location"}}) {
    Ran moved = Exec(words);
    EXPECT_EQ(moved.code, 0) << moved.err;
    EXPECT_EQ(moved.out, "@home/Locations/untitled-1.location  Untitled-1\n");
  }
  std::string doc = testing::ReadFile(Path("Locations/untitled-1.location"));
  EXPECT_NE(doc.find("7"), std::string::npos) << doc;
  EXPECT_NE(doc.find("8"), std::string::npos) << doc;
}

}  // namespace
}  // namespace zar::cli
