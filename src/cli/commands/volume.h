// Package-private `zar volume`: the project's member volumes listed, added, expanded,
// changed, checked, scanned, removed and renamed, and stored home paths migrated, all
// through the engine's volume operations. The frame checks the subcommand word before
// it opens the project; every other word check runs with the engine open, and the
// engine is closed when the subcommand returns. The parsers and writers are pure.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "app/volumes.h"
#include "base/error.h"
#include "files/refs/migrate_paths.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

int cmdVolume(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runVolume(const Invocation& inv);

// The options of `volume add`.
struct VolumeAddArgs {
  std::string ID;
  std::string Kind = "path";
  std::string Path;
  std::string Provider;
  std::string Source;
  std::string Name;
  std::string IndexMode = "sharded";
  bool ReadOnly = false;
};
// The options of `volume set`; Path is given when it is not empty.
struct VolumeSetArgs {
  std::string ID;
  std::string Path;
  std::string Name;
  std::string IndexMode;
  bool ReadOnly = false;
  bool HasName = false;
  bool HasIndexMode = false;
  bool HasReadOnly = false;
};
// The options of `volume expand`; 0 leaves a limit to the engine's default.
struct VolumeExpandArgs {
  std::string ID;
  std::string Parent;
  int64_t MaxChildren = 0;
  int64_t MaxDepth = 0;
};
// The options of `volume rm`.
struct VolumeRmArgs {
  std::string ID;
  bool Confirm = false;
};

// The words after the subcommand, with the --json words already taken out.
Result<VolumeAddArgs> parseVolumeAddArgs(std::span<const std::string> words);
Result<VolumeSetArgs> parseVolumeSetArgs(std::span<const std::string> words);
Result<VolumeExpandArgs> parseVolumeExpandArgs(std::span<const std::string> words);
Result<VolumeRmArgs> parseVolumeRmArgs(std::span<const std::string> words);

// One line each.
void writeVolumeInfo(std::ostream& w, const app::VolumeInfo& v);
void writeVolumeCheck(std::ostream& w, const app::VolumeCheck& c);
void writeVolumeImpact(std::ostream& w, const app::VolumeImpactCounts& c);
void writeVolumeRenameCounts(std::ostream& w, const app::VolumeRenameCounts& c);
void writePathMigrateCounts(std::ostream& w, const files::PathMigrateCounts& c);

}  // namespace zar::cli
