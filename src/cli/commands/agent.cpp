#include "cli/commands/agent.h"

#include <ostream>

#include "app/engine.h"
#include "app/agent/work_packages.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kAgentUsage =
    "zar: usage: zar agent prepare FOLDER [--recipe naive|operations] [--question TEXT] [--json]\n";

}  // namespace

int cmdAgent(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    err << kAgentUsage;
    return 2;
  }
  if (args[0] == "prepare") return cmdAgentPrepare(out, err, root, args.subspan(1));
  err << "zar: unknown agent command " << base::Quote(args[0]) << "\n";
  return 2;
}

int cmdAgentPrepare(std::ostream& out, std::ostream& err, const std::string& root,
                    std::span<const std::string> args) {
  bool json = false;
  std::string recipe = "naive";
  std::string question;
  std::string folder;
  bool have_folder = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--recipe" || a == "--question") {
      // The value is taken as it is, even when it begins with "-".
      if (i + 1 >= args.size()) {
        err << "zar: " << a << " requires a value\n";
        return 2;
      }
      (a == "--recipe" ? recipe : question) = args[++i];
    } else if (base::HasPrefix(a, "-")) {
      err << "zar: unknown flag " << a << "\n";
      return 2;
    } else if (have_folder) {
      err << kAgentUsage;
      return 2;
    } else {
      folder = a;
      have_folder = true;
    }
  }
  if (folder.empty()) {
    err << kAgentUsage;
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened));
  auto pkg = eng->Agent().AssembleWorkPackage(base::Context::Background(), folder, recipe, question);
  if (!pkg) {
    err << "zar: " << pkg.error().Message() << "\n";
    return 1;
  }
  if (json) return writeJSON(out, err, *pkg);
  out << pkg->Prompt;
  if (pkg->Prompt.empty() || pkg->Prompt.back() != '\n') out << "\n";
  return 0;
}

int runAgent(const Invocation& inv) { return cmdAgent(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
