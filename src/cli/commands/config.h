// Package-private `zar config`: the settings the browser's settings page also edits
// (display name, the two shortcut chords, the basemap mode, the authored menus), all at
// once or one key at a time. Every change goes through an engine operation and prints
// the value as the engine reads it afterwards. The project is opened before the key is
// looked at, and the engine is closed on every way out.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

// The effective basemap as the maps engine gives it.
struct Basemap {
  std::string Mode;
  config::MapsLive Live;
  std::string PlaceDir;
  bool Fallback = false;
  std::string Banner;

  bool operator==(const Basemap&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("mode", &Basemap::Mode), Field("live", &Basemap::Live),
                        Field("placeDir", &Basemap::PlaceDir), Field("fallback", &Basemap::Fallback),
                        Field("banner", &Basemap::Banner, json::OmitEmpty));
  }
};

// What the config command asks of the maps engine: the effective basemap, and setting
// its mode while keeping the live-tile settings.
struct BasemapAccess {
  std::function<Result<Basemap>(app::Engine& engine)> Read;
  std::function<Result<Basemap>(app::Engine& engine, std::string_view mode)> SetMode;
};
// Replaces the basemap operations (tests); an unset one is the engine maps room's:
// MapsBasemap, and SetMapsBasemap with the mode alone, keeping the stored live settings.
void setBasemapAccess(BasemapAccess access);

int cmdConfig(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runConfig(const Invocation& inv);

}  // namespace zar::cli
