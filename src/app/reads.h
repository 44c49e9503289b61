// The records of the engine's read views: project information and health, file status,
// the per-volume figures of statistics, the activity view with its samples and folder
// rows, and the plain helpers that order samples and bucket folders. Records are plain
// values; the helpers are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan_status.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "files/query/listing.h"
#include "files/index/record.h"

namespace zar::files {
struct Content;
struct DupGroup;
struct EXIF;
struct MediaListing;
struct MediaOpts;
struct SearchFilters;
struct ServeFile;
struct TextAnalysis;
}  // namespace zar::files

namespace zar::app {

// The plugin part of the project information.
struct ProjectPluginsInfo {
  std::string Catalog;

  bool operator==(const ProjectPluginsInfo&) const = default;
  static constexpr auto JsonFields() { return json::Fields(json::Field("catalog", &ProjectPluginsInfo::Catalog)); }
};

// The project information record; every member is written except User and Capabilities
// when empty (the HTTP layer fills those for the caller).
struct Info {
  std::string Root;
  std::string Name;
  std::string Config;
  std::string Store;
  std::optional<base::Time> ScannedAt;  // null when the home volume was never scanned
  // The home volume was never scanned to the end, yet a scan wrote part of it: a first
  // scan was interrupted (or failed) and the index is incomplete. Left out when false.
  bool ScanInterrupted = false;
  bool ReadOnly = false;
  bool Auth = false;
  std::string User;
  std::vector<std::string> Capabilities;
  std::string Version;
  std::string Commit;
  std::string Built;
  std::string Go;  // the toolchain that built the program
  std::string OS;
  std::string Arch;
  std::map<std::string, bool> Features;
  config::Keys Keys;
  ProjectPluginsInfo Plugins;
  ScanStatus Scan;
  int Workers = 0;
  bool WorkersLocal = false;

  bool operator==(const Info&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("root", &Info::Root), Field("name", &Info::Name), Field("config", &Info::Config),
                        Field("store", &Info::Store), Field("scannedAt", &Info::ScannedAt),
                        Field("scanInterrupted", &Info::ScanInterrupted, OmitEmpty),
                        Field("readOnly", &Info::ReadOnly), Field("auth", &Info::Auth),
                        Field("user", &Info::User, OmitEmpty), Field("capabilities", &Info::Capabilities, OmitEmpty),
                        Field("version", &Info::Version), Field("commit", &Info::Commit), Field("built", &Info::Built),
                        Field("go", &Info::Go), Field("os", &Info::OS), Field("arch", &Info::Arch),
                        Field("features", &Info::Features), Field("keys", &Info::Keys),
                        Field("plugins", &Info::Plugins), Field("scan", &Info::Scan),
                        Field("workers", &Info::Workers), Field("workersInProcess", &Info::WorkersLocal));
  }
};

// The health record; an absent engine answers only OK.
struct Health {
  bool OK = true;
  std::string Name;
  bool Auth = false;
  bool ReadOnly = false;
  ScanStatus Scan;
  int Workers = 0;
  bool WorkersLocal = false;

  bool operator==(const Health&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("ok", &Health::OK), Field("name", &Health::Name), Field("auth", &Health::Auth),
                        Field("readOnly", &Health::ReadOnly), Field("scan", &Health::Scan),
                        Field("workers", &Health::Workers), Field("workersInProcess", &Health::WorkersLocal));
  }
};

// The status of one entry as Stat reports it (a virtual member carries only Name, Size
// and Modified).
struct FileStat {
  std::string Name;
  int64_t Size = 0;
  base::Time Modified;
  uint32_t Mode = 0;  // st_mode; 0 for a virtual member
  bool IsDir = false;
  bool IsSymlink = false;

  bool operator==(const FileStat&) const = default;
};

// The per-volume figures statistics need.
struct VolumeMeta {
  std::string ID;
  std::string Name;
  bool Home = false;
  int64_t Directories = 0;
  std::optional<base::Time> ScannedAt;

  bool operator==(const VolumeMeta&) const = default;
};

// One folder statistics row (touched top-level folders of the activity view).
struct DirStat {
  std::string Path;
  int64_t Bytes = 0;
  int Files = 0;

  bool operator==(const DirStat&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &DirStat::Path), json::Field("bytes", &DirStat::Bytes),
                        json::Field("files", &DirStat::Files));
  }
};

// One event of the activity view: "added", "changed" or "deleted".
struct ActivityItem {
  std::string Kind;
  std::string Path;
  std::string Name;
  base::Time At;
  int64_t Size = 0;

  bool operator==(const ActivityItem&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("kind", &ActivityItem::Kind), Field("path", &ActivityItem::Path),
                        Field("name", &ActivityItem::Name), Field("at", &ActivityItem::At),
                        Field("size", &ActivityItem::Size));
  }
};

// The last seven days of the shared index and the trash.
struct Activity {
  base::Time Since;
  int64_t Added = 0;
  int64_t Changed = 0;
  int64_t Deleted = 0;
  std::vector<DirStat> Folders;
  std::vector<ActivityItem> Samples;

  bool operator==(const Activity&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("since", &Activity::Since), Field("added", &Activity::Added),
                        Field("changed", &Activity::Changed), Field("deleted", &Activity::Deleted),
                        Field("folders", &Activity::Folders, OmitEmpty), Field("samples", &Activity::Samples, OmitEmpty));
  }
};

// One nearest text chunk of a vector index.
struct VectorHit {
  std::string Path;  // stored volume path of the file
  std::string Text;  // the chunk text, used as the snippet
  double Distance = 0;
};

class Engine;

// The health record of an engine; an absent engine answers only OK.
Health HealthOf(Engine* e);
// HealthOf for a caller that already knows whether sign-in is on (a server following
// its accounts file): the record carries that answer rather than a look of its own.
Health HealthOf(Engine* e, bool auth);

// The samples the activity view keeps.
inline constexpr size_t kActivitySampleMax = 8;

// The sample list with item offered: newest first, then smaller Path; at most 8 items.
std::vector<ActivityItem> insertActivitySample(std::vector<ActivityItem> samples, ActivityItem item);
// Adds one file of size to the entry of its top-level folder (created when missing).
void bumpActivityFolder(std::map<std::string, DirStat>& folders, int64_t size, const files::Record& rec);
// The key of the record's top-level folder: ".", "@home/<top>", "@<vol>" or "@<vol>/<top>".
std::string topFolder(const files::Record& rec);

}  // namespace zar::app
