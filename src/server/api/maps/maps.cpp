#include "server/api/maps/maps.h"

namespace zar::server::api::maps {

// Serves no handler until the family's subsystem exists: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{RouteFamily::kMaps, {
    {"GET", "/api/v1/maps", "handleMaps", {Protect("read")}},
    {"GET", "/api/v1/maps/status", "handleMapStatus", {Protect("read")}},
    {"GET", "/api/v1/maps/basemap", "handleMapsBasemap", {Protect("read")}},
    {"PATCH", "/api/v1/maps/basemap", "handlePatchMapsBasemap", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/services", "handleServices", {Protect("read")}},
    {"GET", "/api/v1/maps/features", "handleMapFeatures", {Protect("read")}},
    {"GET", "/api/v1/maps/{name}/file", "handleMapFile", {Protect("read")}},
    {"GET", "/api/v1/maps/{name}/style", "handleMapStyle", {Protect("read")}},
    {"POST", "/api/v1/maps/place", "handlePlaceLocation", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/maps/move", "handleMoveLocation", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/maps/{name}", "handleAddMap", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/maps/{name}", "handleRemoveMap", {Protect("write"), Mutate()}},
  }, {}};
  return family;
}

}  // namespace zar::server::api::maps
