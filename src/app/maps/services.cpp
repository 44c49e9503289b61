#include "app/maps/services.h"

#include "app/core/core.h"
#include "app/maps/project_maps.h"
#include "base/strings.h"
#include "remotes/blob.h"

namespace zar::app {

std::string publicEndpoint(std::string_view address) {
  std::string s(base::TrimSpace(address));
  if (size_t q = s.find('?'); q != std::string::npos) {
    size_t hash = s.find('#', q);
    s.erase(q, hash == std::string::npos ? std::string::npos : hash - q);
  }
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = s.find_first_of("/?#", start);
  std::string_view authority = std::string_view(s).substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) s.erase(start, at + 1);
  return s;
}

std::pair<DeclaredService, bool> syncRemoteService(const remotes::Remote& remote) {
  auto provider = remotes::NormalizeProvider(remote.Provider);
  if (!provider || *provider == "folder") return {{}, false};
  const std::string e = publicEndpoint(remote.Endpoint);
  const std::string p = publicEndpoint(remote.PublicBase);
  DeclaredService s;
  s.ID = "sync-" + remote.ID;
  s.Provider = *provider;
  if (p.empty() || e == p) {
    s.Endpoint = e;
  } else if (e.empty()) {
    s.Endpoint = p;
  } else {
    s.Endpoint = e + "; public " + p;
  }
  const std::string h = e.empty() ? "this host" : e;
  if (*provider == "http-folder") {
    s.Purpose = "file sync";
    s.Consequence = "zar talks HTTP folder sync to " + h +
                    " on push, pull, and a labelled connection test; the browser does not fetch object bytes";
    if (!p.empty()) s.Consequence += " unless publicBase is set";
    s.Offline = "push and pull fail when the HTTP folder endpoint is unreachable";
  } else if (*provider == "s3") {
    s.Purpose = "object storage / file sync";
    s.Consequence = "zar talks to " + h + " on push and pull; the browser fetches hydrated file URLs from " +
                    (p.empty() ? std::string("the public base") : p) + "; zar does not proxy object bytes";
    s.Offline = "hydrated references 404 or fail when the endpoint is unreachable";
  } else {
    const std::string n = *provider == "ftp" ? "FTP" : *provider == "sftp" ? "SFTP" : "WebDAV";
    s.Purpose = "file sync";
    s.Consequence = "zar talks " + n + " to " + h + " on push and pull; the browser does not fetch object bytes";
    if (*provider == "webdav") s.Consequence += " unless publicBase is set";
    s.Offline = "push and pull fail when the " + n + " host is unreachable";
  }
  return {std::move(s), true};
}

void ProjectMaps::useServiceSources(ServiceSources sources) {
  std::lock_guard lock(sourcesMu_);
  sources_ = std::move(sources);
}

std::vector<DeclaredService> ProjectMaps::DeclaredServices() {
  ServiceSources src;
  {
    std::lock_guard lock(sourcesMu_);
    src = sources_;
  }
  config::MapsGeocode geocode;
  std::vector<config::MultiplayerBinding> bindings;
  {
    auto lk = core_.lock();
    geocode = core_.cfgLocked().Maps.Geocode;
    bindings = core_.cfgLocked().Multiplayer.Bindings;
  }
  std::vector<DeclaredService> out;

  const app::MapsBasemap b = MapsBasemap();
  const std::string offline =
      b.Fallback ? "local PMTiles packs if present, otherwise a blank Mercator" : "a blank Mercator";
  if (b.Mode == "live") {
    out.push_back({"maps", "basemap tiles", b.Live.Provider, publicEndpoint(b.Live.Style), b.Live.Attribution,
                   "the browser sends every map pan to this host; zar does not proxy tiles", offline});
  } else if (b.Mode == "hosted") {
    out.push_back({"maps", "basemap tiles", "hosted", "", "© OpenStreetMap contributors © Protomaps",
                   "the browser fetches PMTiles from each pack URL; zar does not Range-serve those tiles", offline});
  }

  if (std::string provider(base::TrimSpace(geocode.Provider)); !provider.empty()) {
    out.push_back({"geocode", "reverse geocode on pin or drag", provider, publicEndpoint(geocode.URL), "",
                   "zar looks up an address when you drop or move a pin",
                   "the nearest street and house number already on the tiles"});
  }

  if (src.Models) {
    for (const ServiceModel& m : src.Models()) {
      if (!m.Present || !m.Downloadable) continue;
      out.push_back({"models", "embedding or vision weights", m.Name, publicEndpoint(m.Source), "",
                     "downloaded on Get; not live map traffic", "the file under .zevarizov/models/"});
      break;
    }
  }

  if (src.Remotes) {
    if (auto remotes = src.Remotes()) {
      for (const remotes::Remote& r : *remotes) {
        if (auto [s, listed] = syncRemoteService(r); listed) out.push_back(std::move(s));
      }
    }
  }

  for (const config::MultiplayerBinding& mb : bindings) {
    if (base::TrimSpace(mb.Hub).empty()) continue;
    out.push_back({"multiplayer-" + mb.Volume, "multiplayer hub sync", "hub", publicEndpoint(mb.Hub), "",
                   "zar talks to this hub on create, join, push, and pull; listing config or services does not dial it",
                   "push and pull fail when the hub is unreachable"});
  }

  if (src.PluginHTTP) {
    if (auto plugins = src.PluginHTTP()) {
      for (const PluginHTTPService& p : *plugins) {
        std::string id = p.PluginID;
        for (char& c : id)
          if (c == '.') c = '-';
        out.push_back({"plugin-http-" + id, "plugin outbound HTTP", p.PluginID,
                       p.Endpoint, "",
                       "zar performs HTTPS requests on behalf of this plugin during supervised invoke only; the "
                       "browser does not call these hosts directly",
                       "plugin actions that fetch fail until the host is reachable"});
      }
    }
  }

  if (src.Collections) {
    for (const CollectionService& c : src.Collections()) {
      out.push_back({c.ID, c.Purpose, "Zizozaz", c.Origin, "",
                     "zar fetches operator-requested public content from this origin; the browser does not contact it",
                     "collection requests fail until this origin is reachable"});
    }
  }
  return out;
}

}  // namespace zar::app
