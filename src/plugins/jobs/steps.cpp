#include "plugins/jobs/steps.h"

namespace zar::plugins::jobs {

Status JobSteps::enrichExtractAllJobSubmit(const base::Context&, Host&, PluginJobSubmitRequest&) { return {}; }

Status JobSteps::commitJobUnit(const base::Context&, Host&, PluginJob&, int64_t, const JobCommitSpec&) { return {}; }

bool JobSteps::jobFingerprintSkipsAll(const base::Context&, Host&, const JobCommitSpec&) { return false; }

Result<ExtractAllUnitOutcome> JobSteps::runContainersExtractAllUnit(const base::Context&, Host&, const PluginJob&,
                                                                    int64_t) {
  return Fail("job extract backend not configured");
}

std::string JobSteps::mergeExtractAllTally(std::string_view params, const ExtractAllUnitOutcome&) {
  return std::string(params);
}

bool JobSteps::extractAllTallyHasFailures(std::string_view) { return false; }

std::string JobSteps::extractAllTerminalLog(std::string_view) { return {}; }

}  // namespace zar::plugins::jobs
