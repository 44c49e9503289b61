// One row of the map pack catalogue. The configuration reads, defaults and writes its
// [[maps.packs]] list, so the record itself lives in config.
#pragma once

#include "config/mappack.h"

namespace zar::maps {

using Entry = config::Entry;

}  // namespace zar::maps
