#include "server/api/maps/maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "app/engine.h"
#include "app/maps/project_maps.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/errors.h"
#include "server/api/bind.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::maps {

void writeMapErr(net::ResponseWriter& w, const Error& err) {
  int status = 500;
  if (err.Is(::zar::maps::ErrUnknownMap)) {
    status = 404;
  } else if (err.Is(app::ErrMapDownloadRunning)) {
    status = 409;
  } else if (err.Is(files::ErrPathEscapes)) {
    status = 400;
  }
  project::writeText(w, status, err.Message());
}

bool parseBBox(std::string_view text, app::MapFeatureQuery& q) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  std::vector<std::string> parts = base::Split(t, ",");
  if (parts.size() != 4) return false;
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    app::parsedCoord c = app::parseExactNumber(parts[i]);
    if (!c.OK) return false;
    v[i] = c.Value;
  }
  q.West = v[0];
  q.South = v[1];
  q.East = v[2];
  q.North = v[3];
  q.HasBBox = true;
  return true;
}

namespace {

using project::OnEngine;
using project::writeText;

void handleMaps(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) { writeJSON(w, e.Maps().Packs()); }

void handleMapStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Maps().MapStatus());
}

void handleMapsBasemap(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Maps().MapsBasemap());
}

struct livePatch {
  std::optional<std::string> Provider, Style, Attribution;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("provider", &livePatch::Provider), Field("style", &livePatch::Style),
                        Field("attribution", &livePatch::Attribution));
  }
};

struct basemapPatch {
  std::optional<std::string> Mode;
  std::optional<livePatch> Live;
  std::optional<std::string> PlaceDir;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("mode", &basemapPatch::Mode), Field("live", &basemapPatch::Live),
                        Field("placeDir", &basemapPatch::PlaceDir));
  }
};

void handlePatchMapsBasemap(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  basemapPatch req;
  if (auto st = project::decodeJSON(r, req); !st) return writeText(w, 400, st.error().Message());
  if (!req.Mode && !req.Live && !req.PlaceDir) return writeJSON(w, e.Maps().MapsBasemap());
  app::MapsBasemap last;
  if (req.Mode || req.Live) {
    const config::Maps stored = e.ConfigView()->Maps;
    std::string mode = req.Mode ? *req.Mode : stored.Mode;
    config::MapsLive live = stored.Live;
    if (req.Live) {
      live.Provider = req.Live->Provider.value_or("");
      live.Style = req.Live->Style.value_or("");
      live.Attribution = req.Live->Attribution.value_or("");
    }
    auto set = e.Maps().SetMapsBasemap(mode, live.Provider, live.Style, live.Attribution);
    if (!set) return writeText(w, 400, set.error().Message());
    last = std::move(*set);
  }
  if (req.PlaceDir) {
    auto set = e.Maps().SetMapsPlaceDir(*req.PlaceDir);
    if (!set) return writeText(w, 400, set.error().Message());
    last = std::move(*set);
  }
  writeJSON(w, last);
}

void handleServices(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Maps().DeclaredServices());
}

void handleMapFeatures(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const net::QueryValues& query = r.Query();
  app::MapFeatureQuery q;
  if (!parseBBox(query.Get("bbox"), q)) return writeText(w, 400, "bbox must be west,south,east,north");
  q.Photos = query.Get("photos") != "0";
  q.Events = query.Get("events") != "0";
  auto got = e.Maps().MapFeatures(r.Context(), q);
  if (!got) return writeText(w, 500, got.error().Message());
  writeJSON(w, *got);
}

// The pack's archive or style, streamed from the open file with ranges and conditions.
void serveMapFile(net::ResponseWriter& w, net::Request& r, const Result<std::string>& path, std::string_view type) {
  if (!path) return writeMapErr(w, path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return writeText(w, 404, base::OsErr("open", *path, errno).Message());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return writeText(w, 500, base::OsErr("stat", *path, errno).Message());
  w.Headers().Set("Content-Type", std::string(type));
  serveOpenFile(w, r, fd, static_cast<int64_t>(st.st_size), base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                "");
}

void handleMapFile(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  serveMapFile(w, r, e.Maps().MapFile(r.PathValue("name")), "application/vnd.pmtiles");
}

void handleMapStyle(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  serveMapFile(w, r, e.Maps().MapStyle(r.PathValue("name")), "application/json");
}

struct placeRequest {
  std::string Dir;
  std::optional<double> Lon, Lat;
  std::string Hint;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("dir", &placeRequest::Dir), Field("lon", &placeRequest::Lon),
                        Field("lat", &placeRequest::Lat), Field("hint", &placeRequest::Hint));
  }
};

void handlePlaceLocation(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  placeRequest req;
  if (auto st = project::decodeJSON(r, req); !st) return writeText(w, 400, st.error().Message());
  if (!req.Lon || !req.Lat) return writeText(w, 400, "lon and lat are required");
  auto placed = e.Maps().PlaceLocation(r.Context(), req.Dir, req.Hint, *req.Lon, *req.Lat);
  if (!placed) return writeText(w, 400, placed.error().Message());
  writeJSON(w, *placed);
}

struct moveRequest {
  std::string Path;
  std::optional<double> Lon, Lat;
  std::string Hint;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &moveRequest::Path), Field("lon", &moveRequest::Lon),
                        Field("lat", &moveRequest::Lat), Field("hint", &moveRequest::Hint));
  }
};

void handleMoveLocation(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  moveRequest req;
  if (auto st = project::decodeJSON(r, req); !st) return writeText(w, 400, st.error().Message());
  if (!req.Lon || !req.Lat || base::TrimSpace(req.Path).empty())
    return writeText(w, 400, "path, lon and lat are required");
  auto moved = e.Maps().MoveLocation(r.Context(), req.Path, req.Hint, *req.Lon, *req.Lat);
  if (!moved) return writeText(w, 400, moved.error().Message());
  writeJSON(w, *moved);
}

// The status as JSON under a status other than 200.
void writeStatusJSON(net::ResponseWriter& w, int status, const app::MapStatus& s) {
  auto text = json::Encode(s);
  if (!text) return writeErr(w, text.error());
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*text + "\n");
}

void handleAddMap(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  (void)project::readBodyPrefix(r, project::kJSONBodyCap);
  const std::string name = r.PathValue("name");
  if (e.Maps().StartAddMap(name)) return writeStatusJSON(w, 202, e.Maps().MapStatus());
  // A name the catalogue knows that did not start waits for the running installation.
  if (e.Maps().InCatalogue(name)) return writeStatusJSON(w, 409, e.Maps().MapStatus());
  writeText(w, 404, "unknown map");
}

void handleRemoveMap(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (auto st = e.Maps().RemoveMap(r.PathValue("name")); !st) return writeMapErr(w, st.error());
  w.WriteHeader(204);
}

}  // namespace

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
  }, {
    {"handleMaps", OnEngine<&handleMaps>},
    {"handleMapStatus", OnEngine<&handleMapStatus>},
    {"handleMapsBasemap", OnEngine<&handleMapsBasemap>},
    {"handlePatchMapsBasemap", OnEngine<&handlePatchMapsBasemap>},
    {"handleServices", OnEngine<&handleServices>},
    {"handleMapFeatures", OnEngine<&handleMapFeatures>},
    {"handleMapFile", OnEngine<&handleMapFile>},
    {"handleMapStyle", OnEngine<&handleMapStyle>},
    {"handlePlaceLocation", OnEngine<&handlePlaceLocation>},
    {"handleMoveLocation", OnEngine<&handleMoveLocation>},
    {"handleAddMap", OnEngine<&handleAddMap>},
    {"handleRemoveMap", OnEngine<&handleRemoveMap>},
  }};
  return family;
}

}  // namespace zar::server::api::maps
