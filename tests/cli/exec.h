// The whole command line run in process: its exit code and both output streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace zar::cli::testing {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Runs "zar ARGS..." with the working directory the caller chose.
inline Ran Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "zar");
  int code = run(out, err, args, 0);
  return {code, out.str(), err.str()};
}

}  // namespace zar::cli::testing
