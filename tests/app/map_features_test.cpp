#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../maps/peers.h"
#include "app/core/core.h"
#include "app/maps/project_maps.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "doctypes/store.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::Bg;

struct city {
  std::string name;
  double lon = 0;
  double lat = 0;
};

// The first n Natural Earth city points.
std::vector<city> Cities(int n) {
  std::string out = maps::testing::Run(std::string(maps::testing::kPython) + " '" + ZAR_SOURCE_DIR +
                                       "/tests/app/map_peers.py' cities '" + ZAR_BINARY_DIR + "/naturalearth' " +
                                       std::to_string(n));
  std::vector<city> cs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto a = line.find('\t'), b = line.rfind('\t');
    cs.push_back({line.substr(0, a), std::stod(line.substr(a + 1, b - a - 1)), std::stod(line.substr(b + 1))});
  }
  return cs;
}

std::string Num(double v) { return doctypes::formatCoord(v); }

class MapFeaturesTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    cities_ = Cities(3);
    ASSERT_EQ(cities_.size(), 3u);
  }
  // A document written with its modification time, seconds after a fixed instant.
  void Doc(const std::string& rel, const std::string& json, int age) {
    std::string abs = base::Join(root_, rel);
    ASSERT_TRUE(base::MkdirAll(base::Dir(abs)).has_value());
    WriteFile(abs, json);
    utimbuf t{1700000000 + age, 1700000000 + age};
    ASSERT_EQ(::utime(abs.c_str(), &t), 0);
  }
  std::string PointDoc(const std::string& title, double lon, double lat) {
    return R"({"title":")" + title + R"(","geometry":{"type":"Point","coordinates":[)" + Num(lon) + "," + Num(lat) +
           "]}}";
  }
  // The polygon around c: 0.1 degrees west and east, 0.05 south and north.
  std::string PolygonDoc(const std::string& title, const city& c) {
    auto p = [](double x, double y) { return "[" + Num(x) + "," + Num(y) + "]"; };
    return R"({"title":")" + title + R"(","geometry":{"type":"Polygon","coordinates":[[)" +
           p(c.lon - 0.1, c.lat - 0.05) + "," + p(c.lon + 0.1, c.lat - 0.05) + "," + p(c.lon + 0.1, c.lat + 0.05) +
           "," + p(c.lon - 0.1, c.lat + 0.05) + "," + p(c.lon - 0.1, c.lat - 0.05) + "]]}}";
  }
  std::string EventDoc(const std::string& title, const std::string& place) {
    return R"({"title":")" + title + R"(","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],)"
           R"("place":")" + place + R"("})";
  }
  // The fixture: a point and a polygon location, events at each, a photo with GPS.
  Engine& Fixture() {
    point_ = {cities_[0].name, cities_[0].lon + 0.001, cities_[0].lat + 0.002};
    Doc("Locations/point.location", PointDoc("Point place", point_.lon, point_.lat), 10);
    Doc("Locations/poly.location", PolygonDoc("Polygon place", cities_[1]), 20);
    Doc("Events/fair.event", EventDoc("Fair", "Locations/point.location"), 30);
    Doc("Events/market.event", EventDoc("Market", "../Locations/poly.location"), 5);
    Doc("Events/nowhere.event", EventDoc("Nowhere", "Locations/missing.location"), 40);
    std::string jpg = base::Join(root_, "Photos/harbour.jpg");
    EXPECT_TRUE(base::MkdirAll(base::Dir(jpg)).has_value());
    EXPECT_FALSE(maps::testing::Run(std::string(maps::testing::kPython) + " '" + ZAR_SOURCE_DIR +
                                    "/tests/app/map_peers.py' photo '" + jpg + "' 55.5 12.25 && echo ok")
                     .empty());
    return OpenScanned();
  }
  GeoCollection Features(Engine& e, MapFeatureQuery q) {
    auto r = e.Maps().MapFeatures(Bg(), q);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : GeoCollection{};
  }
  static std::vector<std::string> Paths(const GeoCollection& c) {
    std::vector<std::string> out;
    for (const auto& f : c.Features) out.push_back(f.Properties.at("path"));
    return out;
  }
  std::shared_ptr<doctypes::Store> Types(Engine& e) {
    auto lk = e.core().lock();
    return e.core().ensureTypeStore().value();
  }
  // An index row of type at path with scalar properties, modified age seconds after a
  // fixed instant.
  static doctypes::Row Row(const std::string& type, const std::string& path, int age,
                           std::map<std::string, std::string> props) {
    doctypes::Row r;
    r.TypeID = type;
    r.Path = path;
    r.Name = base::Base(path);
    r.Title = r.Name;
    r.Modified = base::Time::FromUnix(1700000000 + age);
    int64_t ord = 0;
    for (const auto& [k, v] : props) r.Props.push_back({k, ord++, v});
    r.PropMap = std::move(props);
    return r;
  }

  std::vector<city> cities_;
  city point_;
};

TEST_F(MapFeaturesTest, LocationsThenEventsThenPhotos) {
  Engine& e = Fixture();
  GeoCollection c = Features(e, {.Photos = true, .Events = true});
  EXPECT_EQ(Paths(c), (std::vector<std::string>{"Locations/poly.location", "Locations/point.location",
                                                "Events/fair.event", "Events/market.event", "@home/Photos/harbour.jpg"}));
  ASSERT_EQ(c.Features.size(), 5u);
  const GeoFeature& poly = c.Features[0];
  EXPECT_EQ(poly.Properties, (std::map<std::string, std::string>{{"kind", "location"},
                                                                 {"path", "Locations/poly.location"},
                                                                 {"title", "Polygon place"},
                                                                 {"geomType", "Polygon"}}));
  // The polygon sits at its centre, within its box around the city.
  EXPECT_NEAR(poly.Geometry.Coordinates[0], cities_[1].lon, 0.1);
  EXPECT_NEAR(poly.Geometry.Coordinates[1], cities_[1].lat, 0.05);
  EXPECT_EQ(c.Features[1].Geometry.Coordinates, (std::vector<double>{point_.lon, point_.lat}));
  EXPECT_EQ(c.Features[1].Properties.at("geomType"), "Point");

  const GeoFeature& fair = c.Features[2];
  EXPECT_EQ(fair.Properties, (std::map<std::string, std::string>{{"kind", "event"},
                                                                 {"path", "Events/fair.event"},
                                                                 {"title", "Fair"},
                                                                 {"geomType", "Point"},
                                                                 {"place", "Locations/point.location"}}));
  EXPECT_EQ(fair.Geometry.Coordinates, c.Features[1].Geometry.Coordinates);
  EXPECT_EQ(c.Features[3].Properties.at("place"), "Locations/poly.location");

  const GeoFeature& photo = c.Features[4];
  EXPECT_EQ(photo.Geometry.Coordinates, (std::vector<double>{12.25, 55.5}));
  EXPECT_EQ(photo.Properties, (std::map<std::string, std::string>{{"kind", "photo"},
                                                                  {"path", "@home/Photos/harbour.jpg"},
                                                                  {"title", "harbour.jpg"},
                                                                  {"geomType", "Point"}}));
  EXPECT_EQ(c.Attribution, "© OpenStreetMap contributors");

  auto text = json::Encode(c.Features[2]).value();
  EXPECT_EQ(text, R"({"type":"Feature","geometry":{"coordinates":[)" + Num(point_.lon) + "," + Num(point_.lat) +
                      R"(],"type":"Point"},"properties":{"geomType":"Point","kind":"event",)"
                      R"("path":"Events/fair.event","place":"Locations/point.location","title":"Fair"}})");

  // A location past the limit still gives its events their place.
  auto types = Types(e);
  auto [locations, coords] = e.Maps().locationPoints(*types, {}, 1).value();
  EXPECT_EQ(Paths(GeoCollection{.Features = locations}), (std::vector<std::string>{"Locations/poly.location"}));
  EXPECT_EQ(coords.size(), 2u);
  auto events = e.Maps().eventPoints(*types, coords, {}, 5).value();
  EXPECT_EQ(Paths(GeoCollection{.Features = events}),
            (std::vector<std::string>{"Events/fair.event", "Events/market.event"}));

  // Events and photos are each switched off on their own.
  EXPECT_EQ(Features(e, {}).Features.size(), 2u);
  EXPECT_EQ(Features(e, {.Photos = true}).Features.size(), 3u);
}

TEST_F(MapFeaturesTest, EmptyProjectAndThePacksAttribution) {
  Engine& e = Open();
  EXPECT_EQ(json::Encode(Features(e, {.Photos = true, .Events = true})).value(),
            R"({"type":"FeatureCollection","features":[],"attribution":"© OpenStreetMap contributors"})");
  ASSERT_TRUE(e.Close().has_value());
  engine_.reset();

  // Of the present packs, the first that declares an attribution gives it.
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"),
            "[[maps.packs]]\nname = \"absent\"\nattribution = \"Absent pack\"\n"
            "[[maps.packs]]\nname = \"bare\"\n"
            "[[maps.packs]]\nname = \"first\"\nattribution = \"First pack\"\n"
            "[[maps.packs]]\nname = \"second\"\nattribution = \"Second pack\"\n");
  for (const char* name : {"bare", "first", "second"}) {
    WriteFile(base::Join(root_, ".zevarizov", "maps", name, "basemap.pmtiles"), "not read here");
  }
  EXPECT_EQ(Features(Open(), {}).Attribution, "First pack");
}

TEST_F(MapFeaturesTest, BoxesAndLimits) {
  Engine& e = Fixture();
  const city& sm = cities_[1];
  struct tcase {
    const char* name;
    MapFeatureQuery q;
    std::vector<std::string> want;
  };
  const std::vector<tcase> cases = {
      // The polygon's east edge only: its box overlaps, its centre (and so its event) is outside.
      {"polygon edge", {sm.lon + 0.05, sm.lat - 0.01, sm.lon + 0.5, sm.lat + 0.01, true, true, true},
       {"Locations/poly.location"}},
      {"around the point", {point_.lon - 0.01, point_.lat - 0.01, point_.lon + 0.01, point_.lat + 0.01, true, true, true},
       {"Locations/point.location", "Events/fair.event"}},
      {"touching the point", {point_.lon, point_.lat, point_.lon + 1, point_.lat + 1, true, true, true},
       {"Locations/point.location", "Events/fair.event"}},
      {"around the photo", {12, 55, 13, 56, true, true, true}, {"@home/Photos/harbour.jpg"}},
      {"west beyond east", {20, -90, -20, 90, true, true, true}, {}},
      {"whole world, limit 3", {20, -90, -20, 90, false, true, true, 3},
       {"Locations/poly.location", "Locations/point.location", "Events/fair.event"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(Features(e, c.q)), c.want) << c.name;
}

TEST_F(MapFeaturesTest, RowsTestedByTheirBoxOrTheirCentre) {
  MapFeatureQuery q{10, 40, 11, 41, true};
  struct tcase {
    std::map<std::string, std::string> props;
    bool want;
  };
  const std::vector<tcase> cases = {
      {{{"lon", "12"}, {"lat", "40.5"}, {"west", "10.5"}, {"south", "40"}, {"east", "13"}, {"north", "41"}}, true},
      {{{"lon", "12"}, {"lat", "40.5"}, {"west", "11.5"}, {"south", "40"}, {"east", "13"}, {"north", "41"}}, false},
      {{{"lon", "12"}, {"lat", "40.5"}}, false},
      {{{"lon", "10.5"}, {"lat", " 40.5 "}}, true},
      {{{"lon", "10.5"}, {"lat", "40.5"}, {"west", "x"}, {"south", "40"}, {"east", "13"}, {"north", "41"}}, true},
      {{{"lon", "NaN"}, {"lat", "40.5"}}, false},
  };
  for (const auto& c : cases) {
    doctypes::Row row = Row("location", "a.location", 0, c.props);
    rowPoint p = rowLonLat(row);
    ASSERT_TRUE(p.OK);
    EXPECT_EQ(inBBox(q, p.Lon, p.Lat, row), c.want) << json::Encode(c.props).value();
    EXPECT_TRUE(inBBox(MapFeatureQuery{}, p.Lon, p.Lat, row));
  }
  for (const char* bad : {"", " ", "1e400", "12x", "1,5", "--1"}) EXPECT_FALSE(parseCoord(bad).OK) << bad;
  EXPECT_EQ(parseCoord(" -1.5e1 ").Value, -15);
  EXPECT_EQ(parseCoord("+3").Value, 3);
  EXPECT_FALSE(rowLonLat(Row("location", "b.location", 0, {{"lon", "1"}})).OK);
}

TEST_F(MapFeaturesTest, PhotoPositionsAsTheIndexHoldsThem) {
  Engine& e = Open();
  auto st = Shared();
  auto photo = [&](const std::string& path, const std::string& gps) {
    files::Record r = Rec("home", path);
    r.Kind = "image";
    r.GPS = gps;
    ASSERT_TRUE(st->Upsert(r).has_value());
  };
  photo("@home/a.jpg", "10.000000 S, 20.000000 W");
  photo("@home/b.jpg", "55.5N, 12.25E");
  photo("@home/c.jpg", "1.000000 N, 2.000000 E, 3");
  photo("@home/d.jpg", "55.500000 N, 12.250000 E");
  MarkScanned(*st, "home", 4);
  GeoCollection c = Features(e, {.Photos = true});
  EXPECT_EQ(Paths(c), (std::vector<std::string>{"@home/a.jpg", "@home/d.jpg"}));
  ASSERT_EQ(c.Features.size(), 2u);
  EXPECT_EQ(c.Features[0].Geometry.Coordinates, (std::vector<double>{-20, -10}));
  EXPECT_EQ(c.Features[1].Geometry.Coordinates, (std::vector<double>{12.25, 55.5}));
  EXPECT_EQ(Paths(Features(e, {.Photos = true, .Limit = 1})), (std::vector<std::string>{"@home/a.jpg"}));
}

TEST_F(MapFeaturesTest, LimitsOverManyDocuments) {
  Engine& e = Open();
  auto types = Types(e);
  // 8001 locations at real city points (small offsets) and 8001 events at the newest
  // location; the oldest of each is one too many to be listed. No file exists, so the
  // place is written relative to the event's own folder.
  std::vector<doctypes::Row> rows;
  const size_t n = 8001;
  for (size_t i = 0; i < n; i++) {
    const city& c = cities_[i % cities_.size()];
    int age = static_cast<int>(n - i);  // location 0 is the newest
    rows.push_back(Row("location", "L/" + std::to_string(i) + ".location", age,
                       {{"lon", Num(c.lon + 1e-4 * static_cast<double>(i % 100))}, {"lat", Num(c.lat)}}));
    rows.push_back(Row("event", "E/" + std::to_string(i) + ".event", age, {{"place", "../L/0.location"}}));
  }
  ASSERT_TRUE(types->UpsertBatch(rows).has_value());
  const std::string files_db = e.core().storePath();

  for (int limit : {0, -5}) {
    GeoCollection c = Features(e, {.Photos = true, .Events = true, .Limit = limit});
    EXPECT_EQ(c.Features.size(), 4000u) << limit;
    EXPECT_EQ(c.Features.front().Properties.at("path"), "L/0.location");
    EXPECT_EQ(c.Features.back().Properties.at("kind"), "location");
  }
  // Locations fill the room: events get none, and the file index is never opened.
  EXPECT_FALSE(base::Exists(files_db));

  GeoCollection all = Features(e, {.Events = true, .Limit = 100000});
  ASSERT_EQ(all.Features.size(), 16000u);
  std::set<std::string> paths;
  for (const auto& f : all.Features) paths.insert(f.Properties.at("path"));
  EXPECT_EQ(paths.count("L/8000.location"), 0u);
  EXPECT_EQ(paths.count("E/8000.event"), 0u);
  EXPECT_EQ(all.Features[8000].Properties.at("path"), "E/0.event");

}

}  // namespace
}  // namespace zar::app
