// The settings of a project: the Config record mirroring .zevarizov/config.toml,
// its built-in defaults, the ZAR_ environment overrides and Load, the one decoder
// of the file. Records are plain values; every function here is stateless and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/volume.h"
#include "config/mappack.h"

namespace zar::config {

inline constexpr int64_t kDefaultPort = 7310;
inline constexpr int64_t kBinaryMaxBytesDefault = 268435456;   // 256 MiB
inline constexpr int64_t kBinaryMaxBytesLimit = 1073741824;    // 1 GiB
inline constexpr int64_t kDownloadMaxBytesDefault = 33554432;  // 32 MiB
inline constexpr int64_t kDownloadMaxBytesLimit = 268435456;   // 256 MiB

// The archive map packs are cut from, and the live basemaps known by name.
inline constexpr std::string_view kDefaultMapSource = "https://build.protomaps.com/20260904.pmtiles";
inline constexpr std::string_view kOpenStreetMapStyle = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
inline constexpr std::string_view kOpenFreeMapStyle = "https://tiles.openfreemap.org/styles/liberty";
inline constexpr std::string_view kOpenStreetMapAttribution = "© OpenStreetMap contributors";
inline constexpr std::string_view kDefaultLayoutCycle = "mod+\\";
inline constexpr std::string_view kDefaultScreenshot = "mod+shift+s";

struct Project {
  std::string Name;  // name
  bool operator==(const Project&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Project::Name));
  }
};

struct Server {
  std::string Host;          // host
  int64_t Port = 0;          // port
  bool OpenBrowser = false;  // openBrowser
  bool ReadOnly = false;     // readOnly
  std::string PublicOrigin;  // publicOrigin
  bool operator==(const Server&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("host", &Server::Host),
                        json::Field("port", &Server::Port),
                        json::Field("openBrowser", &Server::OpenBrowser),
                        json::Field("readOnly", &Server::ReadOnly),
                        json::Field("publicOrigin", &Server::PublicOrigin, json::OmitEmpty));
  }
};

struct Scan {
  bool FollowSymlinks = false;      // followSymlinks
  bool Hidden = false;              // hidden
  std::vector<std::string> Ignore;  // ignore: replaced as a whole by the file
  int64_t Workers = 0;              // workers
  bool PrewarmThumbs = false;       // prewarmThumbs
  bool operator==(const Scan&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("followSymlinks", &Scan::FollowSymlinks),
                        json::Field("hidden", &Scan::Hidden),
                        json::Field("ignore", &Scan::Ignore),
                        json::Field("workers", &Scan::Workers),
                        json::Field("prewarmThumbs", &Scan::PrewarmThumbs));
  }
};

struct Jobs {
  int64_t Workers = 0;  // workers: negative keeps media work in the server process
  bool operator==(const Jobs&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("workers", &Jobs::Workers));
  }
};

struct Stats {
  bool LineCounts = false;  // lineCounts
  bool operator==(const Stats&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("lineCounts", &Stats::LineCounts));
  }
};

struct Vectors {
  std::string Model;  // model
  bool operator==(const Vectors&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("model", &Vectors::Model));
  }
};

struct MapsLive {
  std::string Provider;     // provider
  std::string Style;        // style
  std::string Attribution;  // attribution
  bool operator==(const MapsLive&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("provider", &MapsLive::Provider, json::OmitEmpty),
                        json::Field("style", &MapsLive::Style, json::OmitEmpty),
                        json::Field("attribution", &MapsLive::Attribution, json::OmitEmpty));
  }
};

struct MapsGeocode {
  std::string Provider;  // provider
  std::string URL;       // url
  bool operator==(const MapsGeocode&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("provider", &MapsGeocode::Provider, json::OmitEmpty),
                        json::Field("url", &MapsGeocode::URL, json::OmitEmpty));
  }
};

struct Maps {
  std::string Mode;                // mode: "packs", "live" or "hosted"
  std::string Source;              // source
  std::string PlaceDir;            // placeDir
  std::vector<Entry> Packs;  // packs: [[maps.packs]]
  MapsLive Live;                   // live: [maps.live]
  MapsGeocode Geocode;             // geocode: [maps.geocode]
  bool operator==(const Maps&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("mode", &Maps::Mode, json::OmitEmpty),
                        json::Field("source", &Maps::Source),
                        json::Field("placeDir", &Maps::PlaceDir, json::OmitEmpty),
                        json::Field("packs", &Maps::Packs, json::OmitEmpty),
                        json::Field("live", &Maps::Live),
                        json::Field("geocode", &Maps::Geocode));
  }
};

struct Features {
  bool Tags = false;      // tags
  bool Canvases = false;  // canvases
  bool Convert = false;   // convert
  bool Plugins = false;   // plugins
  // The switch of "tags", "canvases", "convert" or "plugins"; true for any other name.
  bool Enabled(std::string_view name) const;
  bool operator==(const Features&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("tags", &Features::Tags),
                        json::Field("canvases", &Features::Canvases),
                        json::Field("convert", &Features::Convert),
                        json::Field("plugins", &Features::Plugins));
  }
};

struct Plugins {
  std::string Catalog;  // catalog
  bool operator==(const Plugins&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("catalog", &Plugins::Catalog, json::OmitEmpty));
  }
};

struct Keys {
  std::string LayoutCycle;  // layoutCycle
  std::string Screenshot;   // screenshot
  // Both chords, a blank one replaced by its default: {layout cycle, screenshot}.
  std::pair<std::string, std::string> Resolved() const;
  // The resolved chord of "layoutCycle" or "screenshot"; empty for any other id.
  std::string Get(std::string_view id) const;
  bool operator==(const Keys&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("layoutCycle", &Keys::LayoutCycle),
                        json::Field("screenshot", &Keys::Screenshot));
  }
};

struct SiteBind {
  std::string Host;    // host
  std::string Tree;    // tree
  std::string Prefix;  // prefix
  bool operator==(const SiteBind&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("host", &SiteBind::Host),
                        json::Field("tree", &SiteBind::Tree),
                        json::Field("prefix", &SiteBind::Prefix, json::OmitEmpty));
  }
};

struct MultiplayerBinding {
  std::string Volume;   // volume
  std::string Subpath;  // subpath
  std::string Hub;      // hub
  std::string RoomID;   // room_id
  int64_t Cursor = 0;   // cursor
  bool Paused = false;  // paused
  bool Closed = false;  // closed
  bool operator==(const MultiplayerBinding&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("volume", &MultiplayerBinding::Volume),
                        json::Field("subpath", &MultiplayerBinding::Subpath, json::OmitEmpty),
                        json::Field("hub", &MultiplayerBinding::Hub),
                        json::Field("roomId", &MultiplayerBinding::RoomID),
                        json::Field("cursor", &MultiplayerBinding::Cursor),
                        json::Field("paused", &MultiplayerBinding::Paused, json::OmitEmpty),
                        json::Field("closed", &MultiplayerBinding::Closed, json::OmitEmpty));
  }
};

struct Multiplayer {
  std::string IdentityFolder;               // identity_folder
  std::string Hub;                          // hub
  std::vector<MultiplayerBinding> Bindings;  // [[multiplayer.bindings]]
  bool operator==(const Multiplayer&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("identityFolder", &Multiplayer::IdentityFolder, json::OmitEmpty),
                        json::Field("hub", &Multiplayer::Hub, json::OmitEmpty),
                        json::Field("bindings", &Multiplayer::Bindings, json::OmitEmpty));
  }
};

// Secrets of one sync remote; never put into JSON.
struct SyncCredential {
  std::string AccessKey;      // access_key
  std::string SecretKey;      // secret_key
  std::string Username;       // username
  std::string Password;       // password
  std::string Key;            // key
  std::string AuthMode;       // auth_mode
  std::string IdentityFile;   // identity_file
  std::string KeyPassphrase;  // key_passphrase
  bool operator==(const SyncCredential&) const = default;
};

struct SyncListener {
  std::string Key;  // key
  bool operator==(const SyncListener&) const = default;
};

struct Sync {
  std::map<std::string, SyncCredential> Credentials;  // [sync.credentials.<id>]
  std::map<std::string, SyncListener> Listeners;      // [sync.listeners.<id>]
  bool operator==(const Sync&) const = default;
};

struct EditingService {
  bool Enabled = false;         // enabled
  std::string PublicOrigin;     // publicOrigin
  std::string InternalAddress;  // internalAddress
  bool operator==(const EditingService&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("enabled", &EditingService::Enabled),
                        json::Field("publicOrigin", &EditingService::PublicOrigin, json::OmitEmpty),
                        json::Field("internalAddress", &EditingService::InternalAddress, json::OmitEmpty));
  }
};

struct Editing {
  std::map<std::string, EditingService> Services;  // [editing.services.<id>]
  bool operator==(const Editing&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("services", &Editing::Services, json::OmitEmpty));
  }
};

struct BinaryTransactions {
  int64_t MaxBytes = 0;  // maxBytes: 1 to 1 GiB
  bool operator==(const BinaryTransactions&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("maxBytes", &BinaryTransactions::MaxBytes));
  }
};

struct PublicDownloads {
  int64_t MaxBytes = 0;  // maxBytes: 1 to 256 MiB
  bool operator==(const PublicDownloads&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("maxBytes", &PublicDownloads::MaxBytes));
  }
};

struct PreviewsExecutable {
  bool ExecutionEnabled = false;  // executionEnabled
  bool AutomaticPosters = false;  // automaticPosters
  bool operator==(const PreviewsExecutable&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("executionEnabled", &PreviewsExecutable::ExecutionEnabled),
                        json::Field("automaticPosters", &PreviewsExecutable::AutomaticPosters));
  }
};

struct Previews {
  PreviewsExecutable Executable;  // [previews.executable]
  bool operator==(const Previews&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("executable", &Previews::Executable));
  }
};

// The decoded config.toml.
struct Config {
  int64_t Version = 0;
  struct Project Project;
  struct Server Server;
  struct Scan Scan;
  struct Jobs Jobs;
  struct Stats Stats;
  struct Vectors Vectors;
  struct Maps Maps;
  struct Features Features;
  struct Plugins Plugins;
  struct Keys Keys;
  std::vector<SiteBind> Sites;
  std::vector<Volume> Volumes;
  struct Multiplayer Multiplayer;
  struct Sync Sync;
  struct Editing Editing;
  struct BinaryTransactions BinaryTransactions;
  struct PublicDownloads PublicDownloads;
  struct Previews Previews;
  bool operator==(const Config&) const = default;
  // Sync is left out: it holds secrets.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &Config::Version),
                        json::Field("project", &Config::Project),
                        json::Field("server", &Config::Server),
                        json::Field("scan", &Config::Scan),
                        json::Field("jobs", &Config::Jobs),
                        json::Field("stats", &Config::Stats),
                        json::Field("vectors", &Config::Vectors),
                        json::Field("maps", &Config::Maps),
                        json::Field("features", &Config::Features),
                        json::Field("plugins", &Config::Plugins),
                        json::Field("keys", &Config::Keys),
                        json::Field("sites", &Config::Sites, json::OmitEmpty),
                        json::Field("volumes", &Config::Volumes, json::OmitEmpty),
                        json::Field("multiplayer", &Config::Multiplayer),
                        json::Field("editing", &Config::Editing),
                        json::Field("binaryTransactions", &Config::BinaryTransactions),
                        json::Field("publicDownloads", &Config::PublicDownloads),
                        json::Field("previews", &Config::Previews));
  }
};

// The built-in defaults, with fresh lists on every call.
Config Defaults();
// The checked and completed settings of the project at root (the folder holding
// .zevarizov). A missing config.toml is no error. On an error the record is unusable.
Result<Config> Load(const std::string& root);
// Applies the ZAR_ environment overrides to cfg; unset, empty and invalid values change nothing.
void ApplyEnv(Config& cfg);

// "packs", "live" or "hosted" for a known mode (blank is "packs"); empty when unknown.
std::string NormalizeMapsMode(std::string_view mode);
// NormalizeMapsMode, refusing an unknown mode.
Result<std::string> ParseMapsMode(std::string_view mode);
// The place folder with '/' separators and no outer slashes; "Locations" when nothing is left.
std::string NormalizePlaceDir(std::string_view dir);

// Package-private helpers, exposed for the tests.
namespace internal {
// The display name of a project: the root folder's name, "project" when it has none.
std::string projectName(const std::string& root);
// "1", "on", "yes", "true" (any case, trimmed) are true; everything else false.
bool parseBool(std::string_view s);
// The editing services checked against the server's host and public origin.
Status validateEditingServices(const std::map<std::string, EditingService>& services, const struct Server& server);
// 1..64 of [a-z0-9-], starting and ending with a letter or digit.
bool validEditingServiceID(std::string_view id);
// An origin URL (scheme and host only); the public rule requires https off loopback.
Status validateEditorAddress(std::string_view addr, bool public_rule);
// "localhost" or a loopback IP address, brackets allowed.
bool isLoopbackEditorHost(std::string_view host);
}  // namespace internal

}  // namespace zar::config
