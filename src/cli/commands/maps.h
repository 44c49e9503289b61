// Package-private `zar maps`: the map pack catalogue listed, a pack installed or
// removed, and location documents placed or moved by coordinates. The subcommand word
// is checked before the project is looked up; the argument counts and flags after the
// engine is open, which is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

int cmdMaps(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runMaps(const Invocation& inv);

// The words after `place` and `move`: each flag takes the next word, or its value after
// "=" in the same word; the last of a repeated flag counts. Errors are the usage text or
// "maps: bad --lon" / "maps: bad --lat".
struct placeFlags {
  std::string Dir;
  std::string Hint;
  double Lon = 0;
  double Lat = 0;
};
Result<placeFlags> parsePlaceFlags(std::span<const std::string> args);
struct moveFlags {
  std::string Path;
  std::string Hint;
  double Lon = 0;
  double Lat = 0;
};
Result<moveFlags> parseMoveFlags(std::span<const std::string> args);

}  // namespace zar::cli
