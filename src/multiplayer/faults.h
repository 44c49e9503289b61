// A test seam of the sync: named steps ask it whether to fail there or to stop (the
// crash tests stop a child process at a step and kill it). The steps are "downloaded"
// (a pulled file is in place), "copy-written" (a conflict copy is in place),
// "submitted" (the hub accepted a queued changeset), "queue-shifted" (the entry is off
// the queue) and "cursor-written" (the pull's cursor is in config.toml, the baseline
// file not yet). Unset in the product, where every step passes. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace zar::multiplayer {

struct SyncFaults {
  // Called at each named step; a failure is the step's failure.
  std::function<Status(std::string_view step)> at;
};

// Installs (or, with an empty value, removes) the seam.
void setSyncFaultsForTest(SyncFaults faults);
// The seam's answer for step; passes when none is installed.
Status syncFault(std::string_view step);

}  // namespace zar::multiplayer
