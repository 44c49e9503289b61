#include "cli/commands/extension.h"

#include <ostream>

#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "extensions/development.h"

namespace zar::cli {

namespace {

constexpr std::string_view kLongUsage = "usage: zar [--root PROJECT] extension dev attach SOURCE | detach ID | status";
constexpr std::string_view kShortUsage = "usage: zar extension dev attach SOURCE | detach ID | status";

}  // namespace

int cmdExtension(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "dev") {
    err << kLongUsage << "\n";
    return 2;
  }
  const std::string& word = args[1];
  const bool one_operand = word == "attach" || word == "detach";
  if ((one_operand && args.size() != 3) || (word == "status" && args.size() != 2) ||
      (!one_operand && word != "status")) {
    err << kShortUsage << "\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (word == "attach") {
    auto id = eng->Extensions().AttachDevelopment(args[2]);
    if (!id) return failWith(err, id.error());
    out << "Live development attached: " << *id << "\n"
        << "Save source to update the open browser. Packages are unchanged.\n";
    return 0;
  }
  if (word == "detach") {
    if (auto st = eng->Extensions().DetachDevelopment(args[2]); !st) return failWith(err, st.error());
    out << "Development detached: " << args[2] << "; installed release restored.\n";
    return 0;
  }
  auto records = eng->Extensions().ExtensionDevelopment();
  if (!records) return failWith(err, records.error());
  return writeJSON(out, err, *records);
}

int runExtension(const Invocation& inv) { return cmdExtension(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
