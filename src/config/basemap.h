// The live basemap of [maps.live] resolved to a provider, style and attribution,
// and the web origins the browser must be allowed to load map data from.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace zar::config {

// The provider (lower case; blank and "osm" mean "openstreetmap"), the style and
// the attribution, defaults filled in for the providers known by name.
Result<MapsLive> ResolveLive(std::string_view provider, std::string_view style, std::string_view attribution);
// The origins map data comes from in this mode: the live style's, or each hosted
// pack URL's once in first-seen order; none for "packs".
std::vector<std::string> MapsCSPOrigins(std::string_view mode, std::string_view provider, std::string_view style,
                                        std::string_view attribution, const std::vector<std::string>& hosted);
// "scheme://host[:port]" of an http or https URL; empty for anything else.
std::string OriginFromURL(std::string_view url);

}  // namespace zar::config
