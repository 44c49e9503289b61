#include "cli/cli.h"

#include <iostream>

#include "cli/commands/completion.h"
#include "cli/dispatch.h"
#include "cli/plainlog.h"
#include "extensions/bundled.h"

namespace zar::cli {

int Run(const std::vector<std::string>& args) {
  // Made once, before the first project opens, and only by a command that opens one:
  // child modes and commands without a project never read the set.
  extensions::SetIncludedCatalogLoader([] {
    return extensions::StartupCatalog([](const Error& e) {
      logLine(std::cerr, "zar: included Extensions unavailable: " + e.Message());
    });
  });
  // The shell's completion hook calls us back with the typed line in COMP_LINE;
  // that run answers only with candidates, whatever the arguments say.
  int code = completeFromEnv(std::cout) ? 0 : run(std::cout, std::cerr, args, 0);
  std::cout.flush();
  return code;
}

}  // namespace zar::cli
