// Process entry: hands the arguments to the command line and exits with its code.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  // The command line proper arrives with the cli package; until then the
  // executable answers only for its version.
  if (argc >= 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "version")) {
    std::printf("%s\n", zar::version::String().c_str());
    return 0;
  }
  std::fprintf(stderr, "zar: the command line is not available in this build\n");
  return 2;
}
