// Maps and places: the pack list and installations, the basemap, pack archives and
// styles, the declared outbound services, the map's features and placed locations.
#pragma once

#include <string_view>

#include "app/maps/features.h"
#include "base/error.h"
#include "net/http.h"
#include "server/api/family.h"

namespace zar::server::api::maps {

// The family's rows, in registration order, and its handler map.
const Family& Table();

// The plain-text answer to an error of the pack operations: 404 for an unknown pack,
// 409 beside a running installation, 400 for a path out of the project, else 500.
void writeMapErr(net::ResponseWriter& w, const Error& err);
// The features query's box: empty or white space only is the whole world; else exactly
// four comma-separated numbers, each as written, west, south, east and north. False for
// anything else, with q unchanged.
bool parseBBox(std::string_view text, app::MapFeatureQuery& q);

}  // namespace zar::server::api::maps
