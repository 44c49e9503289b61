#include "cli/commands/host.h"

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/host/project_host.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kHostUsage =
    "zar: usage: zar host [--json]\n"
    "       zar host open PATH [--app ID]\n"
    "       zar host reveal PATH\n";

enum class hostForm { report, open, reveal };

template <class Entries>
void writeHost(std::ostream& out, const Entries& entries) {
  for (const auto& e : entries) {
    const std::string& third = !e.Path.empty() ? e.Path : !e.Value.empty() ? e.Value : std::string("-");
    out << fmt::format("{:<22} {:<12} {}\n", e.Name, e.Kind, third);
  }
}

}  // namespace

int cmdHost(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  hostForm form = hostForm::report;
  bool json = false;
  std::string app_id;
  std::vector<std::string> pos;
  // open and reveal choose the form only before any other positional word.
  auto take = [&](const std::string& w) -> Status {
    if ((w == "open" || w == "reveal") && form == hostForm::report && pos.empty()) {
      form = w == "open" ? hostForm::open : hostForm::reveal;
    } else {
      pos.push_back(w);
    }
    return {};
  };
  auto read = Flags().Switch("--json", json).Value("--app", app_id).Words(take).StopAtDashes().Read(args);
  if (!read) return failWith(err, read.error(), 2);
  // After "--" every word is a positional word, open and reveal included.
  pos.insert(pos.end(), read->begin(), read->end());
  switch (form) {
    case hostForm::open:
      if (json) {
        err << "zar: --json does not apply to host open\n";
        return 2;
      }
      if (pos.size() != 1) {
        err << "zar: usage: zar host open PATH [--app ID]\n";
        return 2;
      }
      break;
    case hostForm::reveal:
      if (json) {
        err << "zar: --json does not apply to host reveal\n";
        return 2;
      }
      if (pos.size() != 1) {
        err << "zar: usage: zar host reveal PATH\n";
        return 2;
      }
      break;
    case hostForm::report:
      if (!app_id.empty() || !pos.empty()) {
        err << kHostUsage;
        return 2;
      }
      break;
  }

  auto opened = openEngine(err, root, form == hostForm::report);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (form == hostForm::report) {
    auto entries = eng->Host().Host();
    if (json) return writeJSON(out, err, entries);
    writeHost(out, entries);
    return 0;
  }
  Status st = form == hostForm::open ? eng->Host().OpenIn(pos[0], app_id) : eng->Host().ShowInHostFolder(pos[0]);
  if (!st) {
    err << "zar: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int runHost(const Invocation& inv) { return cmdHost(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
