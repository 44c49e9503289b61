// Package-private `zar convert`: a new project file written in another format from an
// existing one, or the list of formats a file converts to, both through the engine's
// conversion room. Words are checked before the project is looked up; the engine is
// closed on every way out. The conversion runs in the calling thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

struct convertArgs {
  bool targets = false;
  bool json = false;
  // Each 0 when not given; a given value is at least 1.
  int64_t maxEdge = 0;
  int64_t page = 0;
  int64_t dpi = 0;
  std::vector<std::string> positional;
};

// Reads the words after `convert`; the first bad flag or value ends the reading.
Result<convertArgs> parseConvert(std::span<const std::string> args);
int cmdConvert(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runConvert(const Invocation& inv);

}  // namespace zar::cli
