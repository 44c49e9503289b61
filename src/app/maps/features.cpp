// The map's features: location documents from the typed-document index, events placed
// through the locations they name, photos from the file index's GPS positions.
#include <charconv>
#include <iterator>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/maps/project_maps.h"
#include "base/unicode.h"
#include "config/config.h"
#include "doctypes/geometry.h"
#include "doctypes/store.h"
#include "files/docs/article.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

GeoFeature pointFeature(double lon, double lat, std::map<std::string, std::string> props) {
  GeoFeature f;
  f.Geometry.Coordinates = {lon, lat};
  f.Properties = std::move(props);
  return f;
}

std::string_view prop(const doctypes::Row& row, const std::string& key) {
  auto it = row.PropMap.find(key);
  return it == row.PropMap.end() ? std::string_view() : std::string_view(it->second);
}

doctypes::ListOpts newestListed() {
  doctypes::ListOpts o;
  o.Limit = kMapListedDocs;
  return o;
}

}  // namespace

parsedCoord parseCoord(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  // A leading "+" reads as the number after it; from_chars takes only "-".
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return {};
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return {};
  return {v, true};
}

parsedCoord parseExactNumber(std::string_view text) {
  if (text != base::TrimUnicodeSpace(text)) return {};
  return parseCoord(text);
}

rowPoint rowLonLat(const doctypes::Row& row) {
  static const std::string kLon = "lon", kLat = "lat";
  parsedCoord lon = parseCoord(prop(row, kLon));
  parsedCoord lat = parseCoord(prop(row, kLat));
  if (!lon.OK || !lat.OK) return {};
  return {lon.Value, lat.Value, true};
}

bool pointInBox(const MapFeatureQuery& q, double lon, double lat) {
  return q.West <= lon && lon <= q.East && q.South <= lat && lat <= q.North;
}

bool inBBox(const MapFeatureQuery& q, double lon, double lat, const doctypes::Row& row) {
  if (!q.HasBBox) return true;
  static const std::string kWest = "west", kSouth = "south", kEast = "east", kNorth = "north";
  parsedCoord w = parseCoord(prop(row, kWest)), s = parseCoord(prop(row, kSouth));
  parsedCoord e = parseCoord(prop(row, kEast)), n = parseCoord(prop(row, kNorth));
  if (w.OK && s.OK && e.OK && n.OK) {
    return q.East >= w.Value && e.Value >= q.West && q.North >= s.Value && n.Value >= q.South;
  }
  return pointInBox(q, lon, lat);
}

Result<std::pair<std::vector<GeoFeature>, ProjectMaps::coordTable>> ProjectMaps::locationPoints(
    doctypes::Store& st, const MapFeatureQuery& q, int limit) {
  doctypes::ListPage page = ZAR_TRY(st.List("location", newestListed()));
  std::vector<GeoFeature> out;
  coordTable coords;
  coords.reserve(page.Rows.size());
  static const std::string kGeomType = "geom_type";
  // Every row goes into the table, also past the limit and outside the box: an event
  // is placed through its location whether or not that location is shown.
  for (doctypes::Row& row : page.Rows) {
    rowPoint p = rowLonLat(row);
    if (!p.OK) continue;
    coords[row.Path] = {p.Lon, p.Lat};
    if (static_cast<int>(out.size()) >= limit || !inBBox(q, p.Lon, p.Lat, row)) continue;
    out.push_back(pointFeature(p.Lon, p.Lat,
                               {{"kind", "location"},
                                {"path", row.Path},
                                {"title", std::move(row.Title)},
                                {"geomType", std::string(prop(row, kGeomType))}}));
  }
  return std::pair{std::move(out), std::move(coords)};
}

Result<std::vector<GeoFeature>> ProjectMaps::eventPoints(doctypes::Store& st, const coordTable& coords,
                                                         const MapFeatureQuery& q, int room) {
  std::vector<GeoFeature> out;
  if (room <= 0) return out;
  doctypes::ListPage page = ZAR_TRY(st.List("event", newestListed()));
  static const std::string kPlace = "place";
  for (doctypes::Row& row : page.Rows) {
    std::string_view place = base::TrimUnicodeSpace(prop(row, kPlace));
    if (place.empty()) continue;
    std::optional<std::string> target = files::ResolveArticleFile(core_.Root, row.Path, place);
    if (!target) continue;
    auto at = coords.find(*target);
    if (at == coords.end()) continue;
    auto [lon, lat] = at->second;
    if (q.HasBBox && !pointInBox(q, lon, lat)) continue;
    out.push_back(pointFeature(lon, lat,
                               {{"kind", "event"},
                                {"path", row.Path},
                                {"title", std::move(row.Title)},
                                {"geomType", "Point"},
                                {"place", *target}}));
    if (static_cast<int>(out.size()) >= room) break;
  }
  return out;
}

Result<std::vector<GeoFeature>> ProjectMaps::photoPoints(const files::Store& st, const MapFeatureQuery& q, int room) {
  std::vector<GeoFeature> out;
  if (room <= 0) return out;
  std::vector<files::Record> recs = ZAR_TRY(st.WithGPS());
  for (files::Record& rec : recs) {
    doctypes::GPSPosition p = doctypes::ParseGPS(rec.GPS);
    if (!p.OK) continue;
    if (q.HasBBox && !pointInBox(q, p.Lon, p.Lat)) continue;
    out.push_back(pointFeature(p.Lon, p.Lat,
                               {{"kind", "photo"}, {"path", std::move(rec.Path)}, {"title", std::move(rec.Name)},
                                {"geomType", "Point"}}));
    if (static_cast<int>(out.size()) >= room) break;
  }
  return out;
}

Result<GeoCollection> ProjectMaps::MapFeatures(const base::Context& ctx, MapFeatureQuery q) {
  ZAR_CHECK(ctx.Err());
  std::shared_ptr<doctypes::Store> types;
  std::vector<maps::Entry> packs;
  std::string source;
  {
    auto lk = core_.lock();
    types = ZAR_TRY(core_.ensureTypeStore());
    packs = core_.cfgLocked().Maps.Packs;
    source = core_.cfgLocked().Maps.Source;
  }
  const int limit = q.Limit > 0 ? q.Limit : kMapFeatureLimit;

  GeoCollection out;
  auto [locations, coords] = ZAR_TRY(locationPoints(*types, q, limit));
  out.Features = std::move(locations);
  if (q.Events) {
    std::vector<GeoFeature> events =
        ZAR_TRY(eventPoints(*types, coords, q, limit - static_cast<int>(out.Features.size())));
    std::move(events.begin(), events.end(), std::back_inserter(out.Features));
  }
  if (q.Photos && static_cast<int>(out.Features.size()) < limit) {
    std::shared_ptr<files::Store> files = ZAR_TRY(index_.ensureIndexReadable(ctx));
    std::vector<GeoFeature> photos =
        ZAR_TRY(photoPoints(*files, q, limit - static_cast<int>(out.Features.size())));
    std::move(photos.begin(), photos.end(), std::back_inserter(out.Features));
  }

  out.Attribution = std::string(config::kOpenStreetMapAttribution);
  for (const maps::Info& pack : maps::List(core_.Root, packs, source)) {
    if (pack.Present && !pack.Attribution.empty()) {
      out.Attribution = pack.Attribution;
      break;
    }
  }
  return out;
}

}  // namespace zar::app
