// Process entry: hands the arguments to the command line and exits with its code.
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zar::cli::Run(args);
}
