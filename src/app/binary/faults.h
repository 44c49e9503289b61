// A test seam of binary transactions: named steps ask it whether to fail there (an
// injected out-of-space write, a failed index update) or to stop (the crash tests stop
// a child process at a step and kill it), and the free-space reading can be replaced.
// Unset in the product, where every step passes and free space is read from the disk.
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::app {

// The free space a path's file system gives the caller, and that file system's identity.
struct binarySpace {
  int64_t available = 0;
  std::string filesystem;
};

struct BinaryFaults {
  // Called at each named step: "stage-write" (per chunk), "journal-write",
  // "journal-written", "previous-kept", "linked", "renamed", "index"; a failure is
  // the step's failure.
  std::function<Status(std::string_view step)> at;
  // Replaces the free-space reading of a path.
  std::function<Result<binarySpace>(const std::string& path)> space;
};

// Installs (or, with an empty value, removes) the seam.
void setBinaryFaultsForTest(BinaryFaults faults);
// The seam's answer for step; passes when none is installed.
Status binaryFault(std::string_view step);
// The seam's free-space reading, when one is installed.
std::function<Result<binarySpace>(const std::string&)> binarySpaceSeam();

}  // namespace zar::app
