#include "app/maps/project_maps.h"

#include <cctype>

#include "app/core/core.h"
#include "app/events/hub.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/basemap.h"
#include "config/writer.h"
#include "files/index/names.h"
#include "maps/catalogue.h"

namespace zar::app {

namespace {

Result<std::string> unknownMap() { return Fail(maps::ErrUnknownMap); }

}  // namespace

Result<std::string> parsePlaceDir(std::string_view in) {
  std::string d(in);
  for (char& c : d)
    if (c == '\\') c = '/';
  d = std::string(base::TrimSpace(d));
  bool drive = d.size() >= 2 && std::isalpha(static_cast<unsigned char>(d[0])) && d[1] == ':';
  if (!d.empty() && (d[0] == '/' || drive)) return Fail(ErrPlaceDir);
  size_t a = d.find_first_not_of('/');
  if (a == std::string::npos) return std::string("Locations");
  d = d.substr(a, d.find_last_not_of('/') - a + 1);
  if (d == ".") return std::string("Locations");
  std::vector<std::string> kept;
  for (const std::string& part : base::Split(d, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(ErrPlaceDir);
    // A "@" folder names a volume, which a place folder of the project never is.
    if (kept.empty() && part[0] == '@') return Fail(ErrPlaceDir);
    if (auto st = files::ValidName(part); !st) return Fail(Wrap(st.error(), "maps: placeDir"));
    kept.push_back(part);
  }
  if (kept.empty()) return std::string("Locations");
  return base::JoinStrings(kept, "/");
}

ProjectMaps::~ProjectMaps() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

ProjectMaps::settings ProjectMaps::snapshot() {
  auto lk = core_.lock();
  const auto& m = core_.cfgLocked().Maps;
  return {m.Source, m.Packs};
}

std::vector<maps::Info> ProjectMaps::Packs() {
  settings s = snapshot();
  return maps::List(core_.Root, s.Packs, s.Source);
}

namespace {

app::MapsBasemap basemapChoice(const config::Maps& m) {
  app::MapsBasemap b;
  b.Mode = config::NormalizeMapsMode(m.Mode);
  if (b.Mode.empty()) b.Mode = "packs";
  auto live = config::ResolveLive(m.Live.Provider, m.Live.Style, m.Live.Attribution);
  if (live) {
    b.Live = *live;
  } else if (b.Mode == "live") {
    b.Mode = "packs";
  }
  return b;
}

}  // namespace

app::MapsBasemap ProjectMaps::MapsBasemapChoice() {
  // The published configuration is the locked one as of its last change; every
  // response asks, and the main lock would have them wait on each other.
  return basemapChoice(core_.configView()->Maps);
}

app::MapsBasemap ProjectMaps::MapsBasemap() {
  config::Maps m;
  {
    auto lk = core_.lock();
    m = core_.cfgLocked().Maps;
  }
  app::MapsBasemap b = basemapChoice(m);
  for (const auto& p : maps::List(core_.Root, m.Packs, m.Source)) b.Fallback = b.Fallback || p.Present;
  b.PlaceDir = config::NormalizePlaceDir(m.PlaceDir);
  std::string tail = b.Fallback ? "Offline uses local packs if present." : "Offline is a blank Mercator.";
  if (b.Mode == "live") {
    b.Banner = "This project sends map tiles to " + b.Live.Provider + ". " + tail;
  } else if (b.Mode == "hosted") {
    b.Banner = "This project loads pack URLs in the browser. zar does not serve those tiles. " + tail;
  }
  return b;
}

Result<app::MapsBasemap> ProjectMaps::SetMapsBasemap(std::string_view mode_in, std::string_view provider,
                                                     std::string_view style, std::string_view attribution) {
  std::string mode = ZAR_TRY(config::ParseMapsMode(mode_in));
  config::MapsLive want{std::string(provider), std::string(style), std::string(attribution)};
  if (want.Provider.empty() && want.Style.empty() && want.Attribution.empty()) {
    auto lk = core_.lock();
    want = core_.cfgLocked().Maps.Live;
  }
  config::MapsLive live;
  if (auto resolved = config::ResolveLive(want.Provider, want.Style, want.Attribution)) {
    live = *resolved;
  } else if (mode == "live") {
    return Fail(resolved.error());
  } else {
    live = {"openstreetmap", std::string(config::kOpenStreetMapStyle), std::string(config::kOpenStreetMapAttribution)};
  }
  // One edit of the file, so a failure leaves both the file and the engine's copy as they were.
  ZAR_CHECK(config::SetStrings(core_.Root, {{"maps", "mode", mode},
                                            {"maps.live", "provider", live.Provider},
                                            {"maps.live", "style", live.Style},
                                            {"maps.live", "attribution", live.Attribution}}));
  {
    auto lk = core_.lock();
    core_.changeConfigLocked([&](config::Config& cfg) {
      cfg.Maps.Mode = mode;
      cfg.Maps.Live = live;
    });
  }
  return MapsBasemap();
}

Result<app::MapsBasemap> ProjectMaps::SetMapsPlaceDir(std::string_view dir_in) {
  std::string dir = ZAR_TRY(parsePlaceDir(dir_in));
  ZAR_CHECK(config::SetString(core_.Root, "maps", "placeDir", dir));
  {
    auto lk = core_.lock();
    core_.changeConfigLocked([&](config::Config& cfg) { cfg.Maps.PlaceDir = dir; });
  }
  return MapsBasemap();
}

app::MapStatus ProjectMaps::MapStatus() {
  std::lock_guard lock(mapMu_);
  return mapState_;
}

Result<std::string> ProjectMaps::MapFile(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (!maps::OnDisk(core_.Root, n)) return unknownMap();
  return maps::Path(core_.Root, n);
}

Result<std::string> ProjectMaps::MapStyle(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (!maps::HasStyle(core_.Root, n)) return unknownMap();
  return maps::StylePath(core_.Root, n);
}

Status ProjectMaps::RemoveMap(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (!maps::OnDisk(core_.Root, n)) return Fail(maps::ErrUnknownMap);
  return maps::Remove(core_.Root, n);
}

void ProjectMaps::publish(const app::MapStatus& s) { core_.events().publishMaps(s); }

bool ProjectMaps::beginMapDownload(std::string_view name) {
  std::string n(base::TrimSpace(name));
  settings s = snapshot();
  if (!maps::Lookup(n, s.Packs, s.Source)) return false;
  base::Time now = base::Time::Now();
  std::lock_guard lock(mapMu_);
  if (mapState_.Downloading) return false;
  mapState_ = {};
  mapState_.Downloading = true;
  mapState_.Name = n;
  mapState_.StartedAt = now;
  return true;
}

Result<maps::Info> ProjectMaps::finishMapDownload(std::string_view name) {
  publish(MapStatus());
  settings s = snapshot();
  Result<maps::Info> info = maps::DownloadProgress(core_.Root, name, s.Source, s.Packs, [this](int64_t done, int64_t total) {
    app::MapStatus copy;
    {
      std::lock_guard lock(mapMu_);
      mapState_.Bytes = done;
      mapState_.Total = total;
      copy = mapState_;
    }
    publish(copy);
  });
  // Another process installing the pack answers as an installation of this engine would.
  if (!info && info.error().Is(maps::ErrDownloadRunning)) info = Fail(ErrMapDownloadRunning);
  base::Time now = base::Time::Now();
  app::MapStatus copy;
  {
    std::lock_guard lock(mapMu_);
    mapState_.Downloading = false;
    mapState_.FinishedAt = now;
    if (!info) mapState_.Error = info.error().Message();
    copy = mapState_;
  }
  publish(copy);
  const std::string n(name);
  if (!info) {
    core_.logEvent("error", "map", {"name", n, "err", info.error().Message()});
  } else {
    core_.logEvent("info", "map", {"phase", "done", "name", n});
  }
  return info;
}

bool ProjectMaps::InCatalogue(std::string_view name) {
  settings s = snapshot();
  return maps::Lookup(name, s.Packs, s.Source).has_value();
}

Result<maps::Info> ProjectMaps::AddMap(std::string_view name) {
  if (beginMapDownload(name)) return finishMapDownload(name);
  if (InCatalogue(name)) return Fail(ErrMapDownloadRunning);
  return Fail(maps::ErrUnknownMap);
}

bool ProjectMaps::StartAddMap(std::string_view name) {
  if (!beginMapDownload(name)) return false;
  std::lock_guard lock(taskMu_);
  // The task before, if any, has published its end already: only its thread is left.
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, n = std::string(name)] { (void)finishMapDownload(n); });
  return true;
}

}  // namespace zar::app
