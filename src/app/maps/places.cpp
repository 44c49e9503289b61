// Location documents placed and moved on the map, with the address looked up from the
// configured reverse geocoder or taken from the caller's hint.
#include <cmath>
#include <limits>
#include <map>

#include "app/core/core.h"
#include "app/maps/project_maps.h"
#include "app/moves/project_moves.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "doctypes/geometry.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "maps/http.h"
#include "maps/places.h"
#include "net/http.h"

namespace zar::app {

namespace {

Status checkLonLat(double lon, double lat) {
  // NaN fails both comparisons, so it is refused with the values out of range.
  if (!(lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90)) return Fail(ErrLonLatRange);
  return {};
}

// The file in the home folder's dir is there, or its path may not be written.
bool nameTaken(const std::string& root, std::string_view dir, std::string_view name) {
  std::string rel = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
  auto abs = files::WritablePath(root, rel);
  return !abs || base::Exists(*abs);
}

int64_t unixNow() { return base::Time::Now().Unix(); }

struct geocodeAnswer {
  std::string address;
  std::string body;
};

// The configured [maps.geocode] and place folder, copied out under the main lock.
struct placeSettings {
  std::string placeDir;
  config::MapsGeocode geocode;
};

placeSettings placeSettingsOf(Core& core) {
  auto lk = core.lock();
  const config::Maps& m = core.cfgLocked().Maps;
  return {m.PlaceDir, m.Geocode};
}

std::string compactCoords(double lon, double lat) {
  json::Writer w;
  w.BeginArray();
  w.Double(lon);
  w.Double(lat);
  w.EndArray();
  return std::move(w).Finish().value_or("[]");
}

}  // namespace

Result<std::pair<std::string, std::string>> reverseGeocode(const base::Context& ctx, std::string_view provider,
                                                           std::string_view url, double lon, double lat) {
  std::string endpoint(base::TrimSpace(url));
  if (endpoint.empty()) {
    if (provider != "dawa") return Fail(Errorf("maps: unknown geocode provider %q", provider));
    endpoint = std::string(kDawaReverseURL);
  }
  std::string target = endpoint + "?srid=4326&x=" + doctypes::formatCoord(lon) + "&y=" + doctypes::formatCoord(lat);
  net::FetchOptions opts = maps::requestOptions(kGeocodeMaxBody);
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGeocodeTimeout);
  opts.Headers.Set("Accept", "application/json");
  std::unique_ptr<net::OpenedResponse> resp = ZAR_TRY(maps::httpClient().Open(ctx, "GET", target, "", opts));
  std::string body;
  char buf[16384];
  while (body.size() < kGeocodeMaxBody) {
    auto n = resp->Read(buf, std::min(sizeof buf, kGeocodeMaxBody - body.size()));
    if (!n) {
      // A body cut short is taken as far as it came.
      if (n.error().Is(net::ErrBodyIncomplete)) break;
      return Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  resp->Close();
  if (resp->Status != 200) {
    return Fail(Errorf("maps: geocode %d %s", resp->Status, net::StatusText(resp->Status)));
  }
  struct answer {
    std::string Adressebetegnelse;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("adressebetegnelse", &answer::Adressebetegnelse));
    }
  };
  answer a;
  ZAR_CHECK(json::Decode(body, a));
  return std::pair{std::move(a.Adressebetegnelse), std::move(body)};
}

int unusedUntitledNum(const std::string& root, std::string_view dir) {
  for (int n = 1; n <= 199; n++) {
    if (!nameTaken(root, dir, "untitled-" + std::to_string(n) + ".location")) return n;
  }
  return static_cast<int>(unixNow() % 100000);
}

std::string unusedLocationName(const std::string& root, std::string_view dir, std::string_view base) {
  std::string b(base);
  if (!nameTaken(root, dir, b + ".location")) return b + ".location";
  for (int n = 2; n <= 199; n++) {
    std::string name = b + "-" + std::to_string(n) + ".location";
    if (!nameTaken(root, dir, name)) return name;
  }
  return b + "-" + std::to_string(unixNow()) + ".location";
}

placeAddress ProjectMaps::lookupPlaceAddress(const base::Context& ctx, std::string_view hint_in, double lon,
                                             double lat, const config::MapsGeocode& geocode) {
  std::string hint(base::TrimUnicodeSpace(hint_in));
  placeAddress out{hint, std::nullopt};
  std::string provider = base::ToLowerString(base::TrimUnicodeSpace(geocode.Provider));
  if (!provider.empty()) {
    // A failed lookup is not the caller's failure: the hint stands in.
    auto found = reverseGeocode(ctx, provider, geocode.URL, lon, lat);
    if (found && !base::TrimUnicodeSpace(found->first).empty()) {
      out.Address = std::string(base::TrimUnicodeSpace(found->first));
      placeGeocode g;
      g.Provider = provider;
      if (auto compact = json::Compact(found->second)) g.Response = json::Raw(std::move(*compact));
      out.Geocode = std::move(g);
      return out;
    }
  }
  if (!hint.empty()) out.Geocode = placeGeocode{hint, "tiles", {}};
  return out;
}

Result<PlacedLocation> ProjectMaps::PlaceLocation(const base::Context& ctx, std::string_view dir_in,
                                                  std::string_view hint, double lon, double lat) {
  ZAR_CHECK(ctx.Err());
  ZAR_CHECK(checkLonLat(lon, lat));
  placeSettings set = placeSettingsOf(core_);
  std::string_view given = base::TrimSpace(dir_in);
  std::string dir = ZAR_TRY(parsePlaceDir(given.empty() ? base::TrimSpace(set.placeDir) : given));
  ZAR_CHECK(files::EnsureWritableDir(core_.Root, dir));

  placeAddress addr = lookupPlaceAddress(ctx, hint, lon, lat, set.geocode);
  int n = unusedUntitledNum(core_.Root, dir);
  std::string title = "Untitled-" + std::to_string(n);
  std::string name = unusedLocationName(core_.Root, dir, maps::slugPlace(title));

  std::string path = ZAR_TRY(moves_.Create(ctx, dir, name));
  placeDoc doc;
  doc.Title = title;
  doc.Address = addr.Address;
  doc.Geometry.Coordinates = {lon, lat};
  doc.Geocode = std::move(addr.Geocode);
  std::string content = ZAR_TRY(json::EncodeIndentedLine(doc));
  ZAR_CHECK(saves_.Save(ctx, path, content, Precondition{}));
  return PlacedLocation{std::move(path), std::move(title)};
}

Result<PlacedLocation> ProjectMaps::MoveLocation(const base::Context& ctx, std::string_view path_in,
                                                 std::string_view hint, double lon, double lat) {
  ZAR_CHECK(ctx.Err());
  ZAR_CHECK(checkLonLat(lon, lat));
  struct pathOnly {
    std::string Path;
  };
  pathOnly p{files::MustSlash(base::TrimSpace(path_in))};
  if (p.Path.empty() || !base::HasSuffix(files::VolumeRelPath(p), ".location")) return Fail(ErrNotLocation);
  resolvedPath rp = ZAR_TRY(core_.resolveIO(p.Path));
  std::string text = ZAR_TRY(base::ReadFileLimited(rp.abs, std::numeric_limits<size_t>::max() / 2));

  // Each member kept as its text, so numbers this rewrite does not own stay exactly as
  // written (an id above 2^53 would not survive a double).
  std::map<std::string, json::Raw> doc;
  ZAR_CHECK(json::Decode(text, doc));
  std::map<std::string, json::Raw> geom;
  std::string type;
  auto g = doc.find("geometry");
  if (g == doc.end() || !json::Decode(g->second.Text(), geom) || !geom.contains("type") ||
      !json::Decode(geom["type"].Text(), type) || type != "Point") {
    return Fail(ErrOnlyPointMoves);
  }
  geom["coordinates"] = json::Raw(compactCoords(lon, lat));
  g->second = json::Raw(ZAR_TRY(json::Encode(geom)));

  placeAddress addr = lookupPlaceAddress(ctx, hint, lon, lat, placeSettingsOf(core_).geocode);
  if (!addr.Address.empty()) doc["address"] = json::Raw(ZAR_TRY(json::Encode(addr.Address)));
  if (addr.Geocode) doc["geocode"] = json::Raw(ZAR_TRY(json::Encode(*addr.Geocode)));

  std::string compact = ZAR_TRY(json::CompactSorted(ZAR_TRY(json::Encode(doc))));
  std::string content = ZAR_TRY(json::Indent(compact));
  content.push_back('\n');
  ZAR_CHECK(saves_.Save(ctx, rp.canonical, content, Precondition{}));

  std::string title;
  if (auto t = doc.find("title"); t != doc.end()) {
    if (!json::Decode(t->second.Text(), title)) title.clear();
  }
  return PlacedLocation{rp.canonical, std::move(title)};
}

}  // namespace zar::app
