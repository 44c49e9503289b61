// The shell room: the project's display name and plugin catalogue address, written to
// config.toml and into the running engine, and the one status record that the frame
// around every browser page shows (scan, sync run, map download).
//
// Thread-safe: the setters write the file first (the configuration writer orders
// concurrent writes) and then take the main lock for one assignment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/events/events.h"
#include "app/reads.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

class Core;
class FileIndex;
class ProjectMaps;
class ProjectReads;
class ProjectSync;

struct ShellStatus {
  ScanStatus Scan;
  SyncProgress Sync;
  std::optional<MapStatus> Map;  // always present when an engine answers

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("scan", &ShellStatus::Scan), Field("sync", &ShellStatus::Sync),
                        Field("map", &ShellStatus::Map, json::OmitEmpty));
  }
};

class ProjectShell {
 public:
  ProjectShell(Core& core, FileIndex& index, ProjectReads& reads, ProjectMaps& maps, ProjectSync& sync)
      : core_(core), index_(index), reads_(reads), maps_(maps), sync_(sync) {}

  // Writes [project] name (trimmed; empty means the folder's name) and answers Info.
  // A name from ZAR_PROJECT_NAME keeps priority in the running engine.
  Result<app::Info> SetProjectName(std::string_view name);
  // Writes [plugins] catalog: empty, or an http or https URL with a host.
  Result<app::Info> SetPluginCatalog(std::string_view url);
  // The scan, sync and map states, each read under its own lock.
  app::ShellStatus ShellStatus();

 private:
  Core& core_;
  FileIndex& index_;
  ProjectReads& reads_;
  ProjectMaps& maps_;
  ProjectSync& sync_;
};

inline const Sentinel ErrPluginCatalogURL{"config: plugin catalog URL must be http or https"};

// True when url parses with a host part (a port alone counts) and the scheme http or https.
bool validPluginCatalogURL(std::string_view url);

}  // namespace zar::app
