// Location documents placed and moved on the map: the placed document's record and the
// document written for a new place, the address lookup's answer and the reverse
// geocoder, and the pick of a free file name. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

inline const Sentinel ErrLonLatRange{"maps: lon/lat out of range"};
inline const Sentinel ErrNotLocation{"maps: not a location"};
inline const Sentinel ErrOnlyPointMoves{"maps: only a Point can be moved on the map"};

// The public endpoint of the "dawa" provider, used when [maps.geocode] url is empty.
inline constexpr std::string_view kDawaReverseURL = "https://api.dataforsyningen.dk/adgangsadresser/reverse";
// The geocoding request's whole exchange and its answer's cap.
inline constexpr auto kGeocodeTimeout = std::chrono::seconds(8);
inline constexpr size_t kGeocodeMaxBody = 1 << 20;

struct PlacedLocation {
  std::string Path;  // canonical project path
  std::string Title;

  bool operator==(const PlacedLocation&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &PlacedLocation::Path), Field("title", &PlacedLocation::Title));
  }
};

// Where an address came from: the provider's whole answer, or the caller's hint
// ("tiles"). Members in name order.
struct placeGeocode {
  std::string Hint;
  std::string Provider;
  json::Raw Response;

  static constexpr auto JsonFields() {
    using json::Field, json::OmitEmpty;
    return json::Fields(Field("hint", &placeGeocode::Hint, OmitEmpty), Field("provider", &placeGeocode::Provider),
                        Field("response", &placeGeocode::Response, OmitEmpty));
  }
};

struct placeGeom {
  std::string Type = "Point";
  std::vector<double> Coordinates;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("type", &placeGeom::Type), Field("coordinates", &placeGeom::Coordinates));
  }
};

// The content of a placed location document.
struct placeDoc {
  std::string Title;
  std::string Address;
  placeGeom Geometry;
  std::optional<placeGeocode> Geocode;

  static constexpr auto JsonFields() {
    using json::Field, json::OmitEmpty;
    return json::Fields(Field("title", &placeDoc::Title), Field("address", &placeDoc::Address, OmitEmpty),
                        Field("geometry", &placeDoc::Geometry), Field("geocode", &placeDoc::Geocode, OmitEmpty));
  }
};

// The address lookup's answer: the address (possibly empty) and where it came from
// (absent with neither an answer nor a hint).
struct placeAddress {
  std::string Address;
  std::optional<placeGeocode> Geocode;
};

// The address at the point from the provider's service (the configured url, else the
// provider's public endpoint: "dawa" only), and the answer's bytes.
Result<std::pair<std::string, std::string>> reverseGeocode(const base::Context& ctx, std::string_view provider,
                                                           std::string_view url, double lon, double lat);
// The first N from 1 to 199 whose "untitled-N.location" in the folder is free (a path
// the home folder's write rules refuse counts as taken), else the Unix time modulo 100000.
int unusedUntitledNum(const std::string& root, std::string_view dir);
// base + ".location" when free, else base-N.location for the first free N from 2 to
// 199, else base-<Unix time>.location.
std::string unusedLocationName(const std::string& root, std::string_view dir, std::string_view base);

}  // namespace zar::app
