#include "cli/commands/agent.h"

#include <ostream>

#include "app/engine.h"
#include "app/agent/work_packages.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kAgentUsageText =
    "usage: zar agent prepare FOLDER [--recipe naive|operations] [--question TEXT] [--json]";

int agentUsage(std::ostream& err) {
  err << "zar: " << kAgentUsageText << "\n";
  return 2;
}

}  // namespace

int cmdAgent(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    return agentUsage(err);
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
  auto take_folder = [&](const std::string& w) -> Status {
    if (have_folder) return Fail(Error(std::string(kAgentUsageText)));
    folder = w;
    have_folder = true;
    return {};
  };
  auto read = Flags()
                  .Switch("--json", json)
                  .Value("--recipe", recipe, Joined::Refused)
                  .Value("--question", question, Joined::Refused)
                  .Words(take_folder)
                  .Read(args);
  if (!read) return failWith(err, read.error(), 2);
  if (folder.empty()) {
    return agentUsage(err);
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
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
