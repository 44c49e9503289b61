// The maps room: the open project's effective basemap and its two setters (both write
// config.toml, then the engine's copy), the pack list of the project's settings, where an
// installed pack's archive and style are, and pack installations, at most one at a time
// per engine, run in the caller's thread (AddMap) or in a task of the room's own
// (StartAddMap). Every installation publishes its start, its progress and its end to the
// map subscribers and is logged.
//
// Thread-safe. Locks: the main lock for the [maps] settings (a snapshot is taken before
// any slow work); mapMu_, a leaf guarding only the status, never held across input or
// output or while publishing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/errors.h"
#include "app/events/events.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "maps/download.h"
#include "maps/packs.h"

namespace zar::app {

class Core;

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
  explicit ProjectMaps(Core& core) : core_(core) {}
  // Waits for an installation StartAddMap began.
  ~ProjectMaps();
  ProjectMaps(const ProjectMaps&) = delete;
  ProjectMaps& operator=(const ProjectMaps&) = delete;

  app::MapsBasemap MapsBasemap();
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
  // Starts the installation in a task; false for an unknown name or beside another.
  bool StartAddMap(std::string_view name);
  // Deletes an installed pack's folder ("unknown map" without its archive).
  Status RemoveMap(std::string_view name);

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
  std::mutex mapMu_;
  app::MapStatus mapState_;  // guarded by mapMu_
  std::mutex taskMu_;
  std::thread task_;  // the installation StartAddMap began; guarded by taskMu_
};

}  // namespace zar::app
