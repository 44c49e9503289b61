// Cutting a map pack out of a remote PMTiles archive. So far this holds the box
// selection that the extraction applies to every tile; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zar::maps {

inline const Sentinel ErrBBoxShape{"maps: bbox must be west,south,east,north"};

// A parsed "west,south,east,north" box in degrees; Present is false for a blank text.
struct bbox {
  bool Present = false;
  double West = 0, South = 0, East = 0, North = 0;
};

// The box of text: trimmed, four comma-separated numbers, neither range- nor order-checked.
Result<bbox> parseBBox(std::string_view text);
// True when the tile overlaps the box with positive area; touching edges do not count.
bool tileInBBox(uint64_t id, double west, double south, double east, double north);

}  // namespace zar::maps
