#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../maps/peers.h"
#include "app/maps/project_maps.h"
#include "base/context.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::Bg;

// The reverse geocoder stand-in of map_peers.py in one mode, with its request log.
class Geocoder : public maps::testing::ScriptPeer {
 public:
  Geocoder(const std::string& mode, const std::string& log)
      : ScriptPeer(std::string(ZAR_SOURCE_DIR) + "/tests/app/map_peers.py", {"geocoder", mode, log}, log) {}

  std::string URL() const { return "http://127.0.0.1:" + Port() + "/adgangsadresser/reverse"; }
};

class MapPlacesTest : public ProjectTest {
 protected:
  std::string Read(const std::string& rel) { return zar::testing::ReadFile(base::Join(root_, rel)); }
  // The engine reopened over [maps.geocode] with provider and url.
  Engine& Reopen(const std::string& provider, const std::string& url) {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
      engine_.reset();
    }
    WriteFile(base::Join(root_, ".zevarizov", "config.toml"),
              "[maps.geocode]\nprovider = \"" + provider + "\"\nurl = \"" + url + "\"\n");
    return Open();
  }
  PlacedLocation Place(Engine& e, const std::string& hint, double lon = 12.5, double lat = 55.7) {
    auto r = e.Maps().PlaceLocation(Bg(), "", hint, lon, lat);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PlacedLocation{};
  }
};

TEST_F(MapPlacesTest, PlacesUntitledLocationsInTheFolderForPlaces) {
  Engine& e = Open();
  for (auto [lon, lat] : {std::pair{180.0001, 0.0}, std::pair{0.0, -90.5}, std::pair{std::nan(""), 0.0},
                          std::pair{0.0, std::numeric_limits<double>::infinity()}}) {
    auto r = e.Maps().PlaceLocation(Bg(), "", "Harbour", lon, lat);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "maps: lon/lat out of range");
    auto m = e.Maps().MoveLocation(Bg(), "Locations/untitled-1.location", "", lon, lat);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "maps: lon/lat out of range");
  }
  // A context that has ended stops every operation before it begins.
  auto ended = base::WithCancel(Bg());
  ended.cancel();
  EXPECT_FALSE(e.Maps().PlaceLocation(ended.ctx, "", "Harbour", 1, 2));
  EXPECT_FALSE(e.Maps().MoveLocation(ended.ctx, "Locations/untitled-1.location", "", 1, 2));
  EXPECT_FALSE(e.Maps().MapFeatures(ended.ctx, {}));
  EXPECT_FALSE(base::Exists(base::Join(root_, "Locations")));

  PlacedLocation first = Place(e, " Harbour ");
  EXPECT_EQ(json::Encode(first).value(), R"({"path":"@home/Locations/untitled-1.location","title":"Untitled-1"})");
  EXPECT_EQ(Read("Locations/untitled-1.location"), R"({
  "title": "Untitled-1",
  "address": "Harbour",
  "geometry": {
    "type": "Point",
    "coordinates": [
      12.5,
      55.7
    ]
  },
  "geocode": {
    "hint": "Harbour",
    "provider": "tiles"
  }
}
)");
  PlacedLocation second = Place(e, "", 180, -90);
  EXPECT_EQ(second.Path, "@home/Locations/untitled-2.location");
  EXPECT_EQ(Read("Locations/untitled-2.location"), R"({
  "title": "Untitled-2",
  "geometry": {
    "type": "Point",
    "coordinates": [
      180,
      -90
    ]
  }
}
)");
  EXPECT_EQ(Place(e, "").Title, "Untitled-3");

  // Numbers come from the file names: a gap is filled, a renamed file frees its number.
  ASSERT_EQ(::unlink(base::Join(root_, "Locations/untitled-2.location").c_str()), 0);
  EXPECT_EQ(Place(e, "").Path, "@home/Locations/untitled-2.location");
  ASSERT_EQ(::rename(base::Join(root_, "Locations/untitled-1.location").c_str(),
                     base::Join(root_, "Locations/harbour.location").c_str()),
            0);
  EXPECT_EQ(Place(e, "").Title, "Untitled-1");

  // A folder given by the caller, and one the place folder rules refuse.
  auto there = e.Maps().PlaceLocation(Bg(), " Trips/2026 ", "", 1, 2);
  ASSERT_TRUE(there) << there.error().Message();
  EXPECT_EQ(there->Path, "@home/Trips/2026/untitled-1.location");
  for (const char* bad : {"@home/Elsewhere", "../out", "/abs"}) {
    auto r = e.Maps().PlaceLocation(Bg(), bad, "", 1, 2);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "maps: placeDir must be a project folder") << bad;
  }
  EXPECT_FALSE(base::Exists(base::Join(root_, "Elsewhere")));
}

TEST_F(MapPlacesTest, NamesAreProbedInTheFolder) {
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "P")).has_value());
  for (const char* name : {"untitled-1.location", "untitled-2.location", "harbour.location", "harbour-2.location"}) {
    WriteFile(base::Join(root_, "P", name), "{}");
  }
  EXPECT_EQ(unusedUntitledNum(root_, "P"), 3);
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "Q")).has_value());
  EXPECT_EQ(unusedUntitledNum(root_, "Q"), 1);
  EXPECT_EQ(unusedLocationName(root_, "P", "harbour"), "harbour-3.location");
  EXPECT_EQ(unusedLocationName(root_, "P", "quay"), "quay.location");
  // A path the home folder's write rules refuse counts as taken.
  EXPECT_EQ(unusedLocationName(root_, ".zevarizov", "x").substr(0, 2), "x-");
}

TEST_F(MapPlacesTest, AddressesFromTheReverseGeocoder) {
  const std::string logs = Outside("logs");
  Geocoder ok("200", logs + "/ok.log");
  Engine& e = Reopen(" DAWA ", ok.URL());
  PlacedLocation p = Place(e, "Harbour");
  EXPECT_EQ(ok.Log(), (std::vector<std::string>{"/adgangsadresser/reverse?srid=4326&x=12.5&y=55.7\tzar\tapplication/json"}));
  auto doc = json::Parse(Read("Locations/untitled-1.location")).value();
  EXPECT_EQ(doc.Get("address")->AsString(), "Havnegade 1, 1058 København K");
  const json::Value* geocode = doc.Get("geocode");
  ASSERT_NE(geocode, nullptr);
  EXPECT_EQ(geocode->Size(), 2u);
  EXPECT_EQ(geocode->Get("provider")->AsString(), "dawa");
  const json::Value* response = geocode->Get("response");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Get("kommune")->Get("navn")->AsString(), "København");
  EXPECT_EQ(response->Get("adressebetegnelse")->AsString(), "Havnegade 1, 1058 København K");
  // The whole answer is kept, its numbers as the service wrote them.
  EXPECT_NE(Read("Locations/untitled-1.location").find("\"id\": 9007199254740993"), std::string::npos);

  // Every failing lookup gives the hint, without an error.
  Geocoder down("500", logs + "/down.log");
  Geocoder big("big", logs + "/big.log");
  struct tcase {
    std::string provider, url;
  };
  for (const tcase& c : {tcase{"dawa", down.URL()}, tcase{"dawa", big.URL()}, tcase{"other", ""}}) {
    Engine& again = Reopen(c.provider, c.url);
    PlacedLocation q = Place(again, "Quay");
    std::string text = Read(base::Join("Locations", base::Base(q.Path)));
    EXPECT_NE(text.find("\"address\": \"Quay\""), std::string::npos) << c.provider << " " << c.url;
    EXPECT_NE(text.find("\"provider\": \"tiles\""), std::string::npos) << c.provider << " " << c.url;
  }
  EXPECT_EQ(down.Log().size(), 1u);
  EXPECT_EQ(big.Log().size(), 1u);

  // Without a provider nothing is asked, whatever the url.
  Geocoder quiet("200", logs + "/quiet.log");
  Engine& off = Reopen("", quiet.URL());
  EXPECT_NE(Read(base::Join("Locations", base::Base(Place(off, "Pier").Path))).find("\"hint\": \"Pier\""),
            std::string::npos);
  EXPECT_TRUE(quiet.Log().empty());
}

TEST_F(MapPlacesTest, AStalledGeocoderGivesTheHintAtItsTimeLimit) {
  Geocoder stall("stall", Outside("logs") + "/stall.log");
  Engine& e = Reopen("dawa", stall.URL());
  auto start = std::chrono::steady_clock::now();
  PlacedLocation p = Place(e, "Harbour");
  auto took = std::chrono::steady_clock::now() - start;
  // Returned on the limit, before the stand-in's answer was ever written.
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_EQ(stall.Log().size(), 1u);
  EXPECT_NE(Read("Locations/untitled-1.location").find("\"hint\": \"Harbour\""), std::string::npos);
  EXPECT_EQ(p.Title, "Untitled-1");
}

TEST_F(MapPlacesTest, MovesAPointAndKeepsEverythingElse) {
  const std::string kept =
      R"({"title":"Harbour","id":9007199254740993,"zeta":[1.50,{"y":1,"x":2}],"address":"Old",)"
      R"("geocode":{"provider":"tiles","hint":"Old"},"geometry":{"type":"Point","coordinates":[1,2],"crs":{"b":1,"a":2}}})";
  WriteFile(base::Join(root_, "Places/harbour.location"), kept);
  WriteFile(base::Join(root_, "Places/numbered.location"), R"({"title":7,"geometry":{"type":"Point","coordinates":[1,2]}})");
  const std::string polygon =
      R"({"title":"Field","geometry":{"type":"Polygon","coordinates":[[[1,2],[3,2],[3,4],[1,2]]]}})";
  WriteFile(base::Join(root_, "Places/field.location"), polygon);
  WriteFile(base::Join(root_, "Places/flat.location"), R"({"title":"Flat","geometry":"Point"})");
  WriteFile(base::Join(root_, "Places/loud.LOCATION"), kept);
  WriteFile(base::Join(root_, "Notes/a.article"), kept);
  Engine& e = OpenScanned();

  auto moved = e.Maps().MoveLocation(Bg(), " Places/harbour.location ", "", 10.5, -20.25);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, (PlacedLocation{"@home/Places/harbour.location", "Harbour"}));
  EXPECT_EQ(Read("Places/harbour.location"), R"({
  "address": "Old",
  "geocode": {
    "hint": "Old",
    "provider": "tiles"
  },
  "geometry": {
    "coordinates": [
      10.5,
      -20.25
    ],
    "crs": {
      "a": 2,
      "b": 1
    },
    "type": "Point"
  },
  "id": 9007199254740993,
  "title": "Harbour",
  "zeta": [
    1.50,
    {
      "x": 2,
      "y": 1
    }
  ]
}
)");

  // A hint replaces the address and its record.
  ASSERT_TRUE(e.Maps().MoveLocation(Bg(), "@home/Places/harbour.location", "Quay", 10.5, -20.25));
  auto doc = json::Parse(Read("Places/harbour.location")).value();
  EXPECT_EQ(doc.Get("address")->AsString(), "Quay");
  EXPECT_EQ(json::Encode(*doc.Get("geocode")).value(), R"({"hint":"Quay","provider":"tiles"})");

  auto numbered = e.Maps().MoveLocation(Bg(), "Places/numbered.location", "", 0, 0);
  ASSERT_TRUE(numbered) << numbered.error().Message();
  EXPECT_EQ(numbered->Title, "");

  for (const char* path : {"Places/field.location", "Places/flat.location"}) {
    const std::string before = Read(path);
    auto r = e.Maps().MoveLocation(Bg(), path, "Quay", 0, 0);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "maps: only a Point can be moved on the map");
    EXPECT_EQ(Read(path), before);
  }
  for (const char* path : {"Notes/a.article", "Places/loud.LOCATION", "", "  "}) {
    auto r = e.Maps().MoveLocation(Bg(), path, "", 0, 0);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "maps: not a location") << path;
  }
  EXPECT_EQ(Read("Places/loud.LOCATION"), kept);
  EXPECT_FALSE(e.Maps().MoveLocation(Bg(), "Places/missing.location", "", 0, 0));
}

}  // namespace
}  // namespace zar::app
