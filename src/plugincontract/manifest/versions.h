// Release versions as the plugin host compares them, and whether a release may run on
// the private state an earlier release wrote. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zar::plugincontract::manifest {

// The private-state versions of a release; any of them may be empty.
struct StateSchemaVersion {
  std::string Writer;     // the state schema version this release writes
  std::string ReaderMin;  // the oldest written version it can read
  std::string ReaderMax;  // the newest written version it can read
};

// Major, minor and patch of a version text. The pre-release and build suffixes are
// dropped, a missing or unreadable part is 0 and parts past the third are ignored, so
// the comparison never fails: "1.2" reads as 1.2.0 and "v1.2.3" as 0.2.3.
std::array<int64_t, 3> parseSemver(std::string_view version);
// -1, 0 or 1 as a is below, equal to or above b, part by part numerically.
int compareSemver(std::string_view a, std::string_view b);

// True when the next release may run on state whose versions are stored. Only the
// stored writer is read of the stored side; an empty writer on either side (no state
// yet, or a release without state) is always compatible.
bool StateSchemaCompatible(const StateSchemaVersion& stored, const StateSchemaVersion& next);

}  // namespace zar::plugincontract::manifest
