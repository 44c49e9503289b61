// The maps room: the open project's effective basemap and its two setters (both write
// config.toml, then the engine's copy), the pack list of the project's settings, where an
// installed pack's archive and style are, and pack installations, at most one at a time
// per engine, run in the caller's thread (AddMap) or in a task of the room's own
// (StartAddMap). Every installation publishes its start, its progress and its end to the
// map subscribers and is logged. The map's features as GeoJSON (features.cpp), and
// location documents placed and moved on the map with their address looked up
// (places.cpp). The declared outbound services (services.cpp).
//
// Thread-safe. Locks: the main lock for the [maps] settings (a snapshot is taken before
// any slow work); mapMu_, a leaf guarding only the status, never held across input or
// output or while publishing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/errors.h"
#include "app/events/events.h"
#include "app/maps/features.h"
#include "app/maps/places.h"
#include "app/maps/services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "maps/download.h"
#include "maps/packs.h"

namespace zar::doctypes {
class Store;
}
namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectMoves;
class ProjectSaves;

// The effective basemap.
struct MapsBasemap {
  std::string Mode;        // "packs", "live" or "hosted"
  config::MapsLive Live;   // resolved live settings
  std::string PlaceDir;    // project folder for new location documents
  bool Fallback = false;   // at least one pack is installed
  std::string Banner;      // notice about outbound map traffic

  bool operator==(const MapsBasemap&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("mode", &MapsBasemap::Mode), Field("live", &MapsBasemap::Live),
                        Field("placeDir", &MapsBasemap::PlaceDir), Field("fallback", &MapsBasemap::Fallback),
                        Field("banner", &MapsBasemap::Banner, json::OmitEmpty));
  }
};

// The folder for new locations: backslashes as slashes, outer slashes trimmed, empty and
// "." parts dropped; "Locations" when nothing is left. Refuses an absolute path, a ".."
// part, a first part beginning with "@" and a part the file index would not name.
Result<std::string> parsePlaceDir(std::string_view dir);

class ProjectMaps {
 public:
  // index, moves and saves are not used while constructing.
  ProjectMaps(Core& core, FileIndex& index, ProjectMoves& moves, ProjectSaves& saves)
      : core_(core), index_(index), moves_(moves), saves_(saves) {}
  // Waits for an installation StartAddMap began.
  ~ProjectMaps();
  ProjectMaps(const ProjectMaps&) = delete;
  ProjectMaps& operator=(const ProjectMaps&) = delete;

  app::MapsBasemap MapsBasemap();
  // The mode and live settings of MapsBasemap from the configuration alone, without
  // looking for installed packs: what every response's content policy needs.
  app::MapsBasemap MapsBasemapChoice();
  // Checks and writes [maps] mode and the three [maps.live] keys in one edit; empty
  // live settings keep the stored ones. On error nothing changed and the record is empty.
  Result<app::MapsBasemap> SetMapsBasemap(std::string_view mode, std::string_view provider, std::string_view style,
                                          std::string_view attribution);
  Result<app::MapsBasemap> SetMapsPlaceDir(std::string_view dir);
  // The pack list of the project's [maps] packs and source.
  std::vector<maps::Info> Packs();
  // A copy of the current or last installation's status.
  app::MapStatus MapStatus();
  // The installed pack's archive and style files; "unknown map" when the file is absent.
  Result<std::string> MapFile(std::string_view name);
  Result<std::string> MapStyle(std::string_view name);
  // Installs a catalogue pack now; "map download already running" beside another
  // installation, "unknown map" for a name the catalogue lacks.
  Result<maps::Info> AddMap(std::string_view name);
  // The catalogue of the project's settings has a pack of this name.
  bool InCatalogue(std::string_view name);
  // Starts the installation in a task; false for an unknown name or beside another.
  bool StartAddMap(std::string_view name);
  // Deletes an installed pack's folder ("unknown map" without its archive).
  Status RemoveMap(std::string_view name);

  // The located documents and photos of the query as one collection: locations first
  // (newest first), then events, then photos, at most the query's limit in all. Opens
  // the file index (and first scans it) only when photos are asked and room is left.
  Result<GeoCollection> MapFeatures(const base::Context& ctx, MapFeatureQuery q);
  // A new location document "Untitled-N" at the point in dir (empty: the configured
  // place folder), its address looked up; nothing is created for a point out of range
  // or a bad folder.
  Result<PlacedLocation> PlaceLocation(const base::Context& ctx, std::string_view dir, std::string_view hint,
                                       double lon, double lat);
  // Rewrites the coordinates of the Point location at path (and its address when one is
  // found); every other member stays, numbers as written.
  Result<PlacedLocation> MoveLocation(const base::Context& ctx, std::string_view path, std::string_view hint,
                                      double lon, double lat);

  // The outside services the project may contact, built from the settings and the
  // sources on every call; never fails and contacts nothing. Called without the main lock.
  std::vector<DeclaredService> DeclaredServices();
  // Replaces the sources of the other subsystems' records.
  void useServiceSources(ServiceSources sources);

  // ---- The steps of MapFeatures and the places (package interface) ----
  // The location features in the listing's order and the coordinates of every listed
  // location with usable ones, by path.
  using coordTable = std::unordered_map<std::string, std::pair<double, double>>;
  Result<std::pair<std::vector<GeoFeature>, coordTable>> locationPoints(doctypes::Store& st,
                                                                         const MapFeatureQuery& q, int limit);
  Result<std::vector<GeoFeature>> eventPoints(doctypes::Store& st, const coordTable& coords, const MapFeatureQuery& q,
                                              int room);
  Result<std::vector<GeoFeature>> photoPoints(const files::Store& st, const MapFeatureQuery& q, int room);
  // The address at the point and where it came from; never fails.
  placeAddress lookupPlaceAddress(const base::Context& ctx, std::string_view hint, double lon, double lat,
                                  const config::MapsGeocode& geocode);

 private:
  struct settings {
    std::string Source;
    std::vector<maps::Entry> Packs;
  };
  settings snapshot();
  bool beginMapDownload(std::string_view name);
  Result<maps::Info> finishMapDownload(std::string_view name);
  void publish(const app::MapStatus& s);

  Core& core_;
  FileIndex& index_;
  ProjectMoves& moves_;
  ProjectSaves& saves_;
  std::mutex mapMu_;
  app::MapStatus mapState_;  // guarded by mapMu_
  std::mutex taskMu_;
  std::thread task_;  // the installation StartAddMap began; guarded by taskMu_
  std::mutex sourcesMu_;  // a leaf
  ServiceSources sources_;  // guarded by sourcesMu_
};

}  // namespace zar::app
