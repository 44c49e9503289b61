// The command line's entry: Run turns the process's argument list into one command
// run and its exit code (0 success, 1 a failed operation, 2 a usage error). It writes
// the process's standard streams, so one process calls it once, from one thread.
#pragma once

#include <string>
#include <vector>

namespace zar::cli {

// Runs the command line args (program path first) and returns the exit code; with
// COMP_LINE set and not empty it only prints completion candidates and returns 0.
int Run(const std::vector<std::string>& args);

}  // namespace zar::cli
