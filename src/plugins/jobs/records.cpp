#include "plugins/jobs/records.h"

#include "plugins/jobs/job_commit.h"

namespace zar::plugins {

bool jobActive(std::string_view state) { return state == "queued" || state == "created" || state == "running"; }

bool jobTerminal(std::string_view state) { return !jobActive(state); }

bool jobKindSupported(std::string_view kind, std::string_view params) {
  if (kind == "noop" || kind == "noop-commit" || kind == "containers.extract-all") return true;
  if (kind.starts_with("zar.examples.")) return true;
  return jobs::parseJobCommitSpec(params).has_value();
}

bool jobKindWaits(std::string_view kind) {
  return kind == "noop" || kind == "noop-commit" || kind.starts_with("zar.examples.");
}

}  // namespace zar::plugins
