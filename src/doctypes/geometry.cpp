#include "doctypes/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "doctypes/internal.h"

namespace zar::doctypes {
namespace {

struct Point {
  double lon;
  double lat;
};

using Points = std::vector<Point>;

bool position(const json::Value& v, Points& out) {
  if (!v.IsArray() || v.Size() < 2 || v.Size() > 3) return false;
  for (const json::Value& e : v.Elements()) {
    if (!e.IsNumber()) return false;
  }
  double lon = v[0].AsDouble();
  double lat = v[1].AsDouble();
  if (!std::isfinite(lon) || !std::isfinite(lat)) return false;
  if (lon < -180 || lon > 180 || lat < -90 || lat > 90) return false;
  out.push_back({lon, lat});
  return true;
}

// A list of at least min positions; closed rings also need equal ends.
bool positions(const json::Value& v, size_t min, bool ring, Points& out) {
  if (!v.IsArray() || v.Size() < min) return false;
  size_t first = out.size();
  for (const json::Value& e : v.Elements()) {
    if (!position(e, out)) return false;
  }
  if (ring && (out[first].lon != out.back().lon || out[first].lat != out.back().lat)) return false;
  return true;
}

bool polygon(const json::Value& v, Points& out) {
  if (!v.IsArray() || v.Size() < 1) return false;
  for (const json::Value& r : v.Elements()) {
    if (!positions(r, 4, true, out)) return false;
  }
  return true;
}

bool decodeValue(const json::Value& v, Geometry& g);

bool coordinates(const std::string& type, const json::Value& c, Points& pts) {
  if (type == "Point") return position(c, pts);
  if (type == "MultiPoint") return positions(c, 1, false, pts);
  if (type == "LineString") return positions(c, 2, false, pts);
  if (type == "MultiLineString") {
    if (!c.IsArray() || c.Size() < 1) return false;
    for (const json::Value& line : c.Elements()) {
      if (!positions(line, 2, false, pts)) return false;
    }
    return true;
  }
  if (type == "Polygon") return polygon(c, pts);
  if (type == "MultiPolygon") {
    if (!c.IsArray() || c.Size() < 1) return false;
    for (const json::Value& p : c.Elements()) {
      if (!polygon(p, pts)) return false;
    }
    return true;
  }
  return false;
}

bool decodeValue(const json::Value& v, Geometry& g) {
  if (!v.IsObject()) return false;
  const json::Value* tv = v.Get("type");
  if (!tv || !tv->IsString()) return false;
  std::string type(base::TrimUnicodeSpace(tv->AsString()));
  static const char* const kTypes[] = {"Point",           "LineString",   "Polygon",           "MultiPoint",
                                       "MultiLineString", "MultiPolygon", "GeometryCollection"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) return false;
  Points pts;
  if (type == "GeometryCollection") {
    const json::Value* items = v.Get("geometries");
    if (!items || !items->IsArray() || items->Size() < 1) return false;
    // Each item weighs the same whatever its size: its centroid and its two corners.
    for (const json::Value& item : items->Elements()) {
      Geometry sub;
      if (!decodeValue(item, sub)) return false;
      pts.push_back({sub.CentroidLon, sub.CentroidLat});
      pts.push_back({sub.West, sub.South});
      pts.push_back({sub.East, sub.North});
    }
  } else {
    const json::Value* c = v.Get("coordinates");
    if (!c || !coordinates(type, *c, pts)) return false;
  }
  g.Type = std::move(type);
  g.West = g.East = pts[0].lon;
  g.South = g.North = pts[0].lat;
  double sum_lon = 0, sum_lat = 0;
  for (const Point& p : pts) {
    g.West = std::min(g.West, p.lon);
    g.East = std::max(g.East, p.lon);
    g.South = std::min(g.South, p.lat);
    g.North = std::max(g.North, p.lat);
    sum_lon += p.lon;
    sum_lat += p.lat;
  }
  g.CentroidLon = sum_lon / static_cast<double>(pts.size());
  g.CentroidLat = sum_lat / static_cast<double>(pts.size());
  return true;
}

bool parseDecimal(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One "<number> <hemisphere>" part; neg is the letter that negates.
bool gpsPart(std::string_view part, char pos, char neg, double& out) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < part.size()) {
    base::Rune r = base::DecodeRune(part.substr(i));
    if (base::IsSpace(r.cp)) {
      i += r.width;
      continue;
    }
    size_t start = i;
    while (i < part.size()) {
      base::Rune w = base::DecodeRune(part.substr(i));
      if (base::IsSpace(w.cp)) break;
      i += w.width;
    }
    words.push_back(part.substr(start, i - start));
  }
  if (words.size() != 2) return false;
  double v = 0;
  if (!parseDecimal(words[0], v)) return false;
  std::string hemi = base::ToUpperString(words[1]);
  if (hemi.size() != 1) return false;
  if (hemi[0] == pos) {
    out = v;
  } else if (hemi[0] == neg) {
    out = -v;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<Geometry> decodeGeometry(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(ErrBadGeometry);
  Geometry g;
  if (!decodeValue(*v, g)) return Fail(ErrBadGeometry);
  g.Raw = std::string(raw);
  return g;
}

std::string formatCoord(double v) {
  if (v == 0) return "0";  // negative zero too
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

GPSPosition ParseGPS(std::string_view text) {
  GPSPosition out;
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return out;
  std::vector<std::string> parts = base::Split(t, ",");
  if (parts.size() != 2) return out;
  if (!gpsPart(parts[0], 'N', 'S', out.Lat)) return {};
  if (!gpsPart(parts[1], 'E', 'W', out.Lon)) return {};
  out.OK = true;
  return out;
}

bool BBoxIntersects(const BBox& a, const BBox& b) {
  return a.West <= b.East && a.East >= b.West && a.South <= b.North && a.North >= b.South;
}

}  // namespace zar::doctypes
