// The commit request a plugin job may carry in its params: which project files
// (artifacts) which units write, the overwrite policy, and the fingerprint that names
// the output by what it was made from. Parsed afresh from the params whenever it is
// needed; a malformed request is simply absent, never an error. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zar::plugins::jobs {

// What the output was made from; also the "fingerprint" member of an artifact sidecar.
struct JobFingerprint {
  std::string SourceSHA256;
  std::string ProcessorID;
  std::string ProcessorVersion;
  std::optional<json::Value> Parameters;  // an object; none or no members is left out
};

// One artifact: a project path and the unit (from 0) that writes it.
struct JobArtifactSpec {
  std::string Path;
  int64_t UnitIndex = 0;
};

struct JobCommitSpec {
  std::string Overwrite;  // "never" unless the params say otherwise; never empty
  JobFingerprint Fingerprint;
  std::vector<JobArtifactSpec> Artifacts;  // in params order; never empty
};

// The commit request in the "commit" member of params (a JSON object as text); none
// when params are empty, not an object, lack a "commit" object or list no artifact.
std::optional<JobCommitSpec> parseJobCommitSpec(std::string_view params);

// The fingerprint as a JSON object: the three strings, then "parameters" when it has
// members (sorted by name), their numbers as doubles when asked.
void writeFingerprint(json::Writer& w, const JobFingerprint& fp, bool numbers_as_doubles);

// The identity of a fingerprint, compared byte for byte: empty when both the source
// digest and the processor id are empty, else the compact JSON of the fingerprint with
// "parameters" only when it has members, every object sorted and numbers as doubles.
std::string fingerprintKey(const JobFingerprint& fp);

}  // namespace zar::plugins::jobs
