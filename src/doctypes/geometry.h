// GeoJSON geometry values of "geometry" fields: the checked value with its raw text,
// the vertex-average centroid and the bounding box; plus the coordinate text form,
// the reader of photo positions and the box overlap test of the maps feature.
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::doctypes {

// One decoded geometry. The empty value (no type or no raw text) stands for a
// document without the field; a decoded geometry is never empty.
struct Geometry {
  std::string Type;  // one of the seven GeoJSON types, trimmed
  std::string Raw;   // the JSON value exactly as written
  double CentroidLon = 0;
  double CentroidLat = 0;
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;

  // True when Type or Raw is empty.
  bool Empty() const { return Type.empty() || Raw.empty(); }
};

// A bounding box in degrees; boxes do not wrap around the 180th meridian.
struct BBox {
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;
};

inline const Sentinel ErrBadGeometry{"invalid geometry"};

// Checks raw as one GeoJSON geometry and computes its centroid and box; ErrBadGeometry otherwise.
Result<Geometry> decodeGeometry(std::string_view raw);
// Plain decimal with the fewest digits that read back to the same double, never an exponent.
std::string formatCoord(double v);

// A photo position as the file index stores it ("37.942200 N, 23.646100 E").
struct GPSPosition {
  double Lon = 0;
  double Lat = 0;
  bool OK = false;
};
// Reads a photo position text; OK is false unless both parts are well formed.
GPSPosition ParseGPS(std::string_view text);
// True when the boxes overlap; touching edges count.
bool BBoxIntersects(const BBox& a, const BBox& b);

}  // namespace zar::doctypes
