// The time an inspection spent in each of its steps, as the HTTP answer reports it in
// its Server-Timing entries. The caller owns the record; each step adds to its own
// duration, and a step that did not run leaves it at zero.
#pragma once

#include "base/timefmt.h"

namespace zar::app {

struct InspectTimings {
  base::Duration SQLite{};  // index and cache-row work
  base::Duration Read{};    // reading and hashing the source
  base::Duration Merge{};   // built-in inspection and manifest merging
  base::Duration Wasm{};    // a plugin's inspect entry point
};

}  // namespace zar::app
