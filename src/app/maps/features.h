// The map's features: everything in the project with a place on Earth as one GeoJSON
// collection of points (location documents at their centre, events at the location
// they refer to, photos at their recorded position), the query that narrows it, and
// the coordinate and box tests. Plain values and pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "doctypes/crunch.h"

namespace zar::app {

// Most features of one collection when the query sets no limit.
inline constexpr int kMapFeatureLimit = 4000;
// Most location and event documents taken from the typed-document listing per call.
inline constexpr int64_t kMapListedDocs = 8000;

struct MapFeatureQuery {
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;
  bool HasBBox = false;  // false: the whole world
  bool Photos = false;
  bool Events = false;
  int Limit = 0;  // 0 or less: kMapFeatureLimit
};

struct GeoPoint {
  std::string Type = "Point";
  std::vector<double> Coordinates;  // longitude, latitude

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("coordinates", &GeoPoint::Coordinates), Field("type", &GeoPoint::Type));
  }
};

struct GeoFeature {
  std::string Type = "Feature";
  GeoPoint Geometry;
  // kind, path, title, geomType and (events) place; written in name order.
  std::map<std::string, std::string> Properties;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("type", &GeoFeature::Type), Field("geometry", &GeoFeature::Geometry),
                        Field("properties", &GeoFeature::Properties));
  }
};

struct GeoCollection {
  std::string Type = "FeatureCollection";
  std::vector<GeoFeature> Features;
  std::string Attribution;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("type", &GeoCollection::Type), Field("features", &GeoCollection::Features),
                        Field("attribution", &GeoCollection::Attribution));
  }
};

// The number in text with surrounding white space removed; nothing for empty text or
// a text that is not one whole 64-bit floating-point number in range.
struct parsedCoord {
  double Value = 0;
  bool OK = false;
};
parsedCoord parseCoord(std::string_view text);
// parseCoord of a text exactly as written: white space around the number refuses it.
parsedCoord parseExactNumber(std::string_view text);

// A row's lon and lat properties; OK only when both are usable.
struct rowPoint {
  double Lon = 0;
  double Lat = 0;
  bool OK = false;
};
rowPoint rowLonLat(const doctypes::Row& row);

// The point lies in the query's box, bounds included (never across the 180th meridian);
// a comparison with NaN fails.
bool pointInBox(const MapFeatureQuery& q, double lon, double lat);
// The location belongs in the query's box: always without a box; by its bounding box
// overlapping the query's when all four of west, south, east and north are usable;
// else by its centre point.
bool inBBox(const MapFeatureQuery& q, double lon, double lat, const doctypes::Row& row);

}  // namespace zar::app
