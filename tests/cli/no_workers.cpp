// The commands of these tests run in this process, whose executable is the test binary:
// a worker pool started by `scan` or `serve` would run the test binary as its child.
// Media jobs stay in process here; the real executable's workers are tested end to end.
#include <stdlib.h>

namespace {
[[maybe_unused]] const int kNoWorkers = ::setenv("ZAR_JOBS_WORKERS", "-1", 1);
}  // namespace
