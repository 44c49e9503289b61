// Package-private `zar worker`: the child mode of the job worker pool, started by
// `zar serve` with a pipe on standard input. Stateless.
#pragma once

namespace zar::cli {

struct Invocation;

// The dispatch entry: refuses a console on standard input.
int cmdWorker(const Invocation& inv);

}  // namespace zar::cli
