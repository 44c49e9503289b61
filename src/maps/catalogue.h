// The map pack catalogue: the two built-in packs, the packs of the configuration's
// [maps] packs list and one pack derived from a custom source archive URL, and the
// names, labels and style URLs derived from archive URLs. Pure functions; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maps/entry.h"

namespace zar::maps {

inline constexpr std::string_view kMapAttribution = "© OpenStreetMap contributors © Protomaps";
inline constexpr std::string_view kMapLicense = "ODbL";

// The built-in packs, then the configured ones (trimmed names; a configured name
// replaces the row of that name), then the pack of a custom source unless a row
// already has its name or URL, which then takes the source URL and label it lacks.
std::vector<Entry> CatalogueFor(const std::vector<Entry>& configured, std::string_view source);
// The pack a custom source archive is downloaded as; none for an empty URL or the
// default source archive (in any letter case).
std::optional<Entry> PackFromSource(std::string_view source);
// The pack name and label an archive URL suggests ("" when it suggests none):
// .../Berlin/basemap.pmtiles gives "berlin" and "Berlin".
std::pair<std::string, std::string> nameFromTilesURL(std::string_view url);
// "north_america-east" -> "North America East".
std::string humanizeName(std::string_view name);
// The catalogue row named exactly (case-sensitive) the trimmed name.
std::optional<Entry> Lookup(std::string_view name, const std::vector<Entry>& configured, std::string_view source);
// The map style beside an archive URL, query and fragment dropped: "style.json" in the
// folder of a ".../basemap.pmtiles", "X.style.json" for "X.pmtiles"; "" otherwise.
std::string StyleURLFromTiles(std::string_view url);

}  // namespace zar::maps
