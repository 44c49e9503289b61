#include "cli/commands/grab.h"

#include <memory>
#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/zizozaz/project_zizozaz.h"
#include "base/context.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/commands/not_found.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "files/index/paths.h"
#include "platform/signals.h"

namespace zar::cli {

namespace {

constexpr std::string_view kGrabUsage = "usage: zar [--root PROJECT] grab validate|run FILE.zizozaz [--json]";

struct grabValidated {
  bool Valid = true;
  std::string Name;
  int Sources = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("valid", &grabValidated::Valid), json::Field("name", &grabValidated::Name),
                        json::Field("sources", &grabValidated::Sources));
  }
};

void printProgress(std::ostream& err, const zizozaz::RunProgress& p) {
  if (p.CurrentSource.empty()) {
    err << Sprintf("%s (%d/%d)\n", p.Phase, p.Completed, p.Total);
  } else {
    err << Sprintf("%s: %s (%d/%d)\n", p.CurrentSource, p.Phase, p.Completed, p.Total);
  }
  err.flush();
}

void printRun(std::ostream& out, const zizozaz::RunResult& run) {
  out << Sprintf("%s: %s (%d/%d sources)\n", run.Collection, run.Status, run.Completed, run.Total);
  for (const zizozaz::SourceResult& s : run.Sources) {
    out << Sprintf("  %-16s %-10s records=%d +%d ~%d -%d", s.ID, s.Status, s.Records, s.Added, s.Changed,
                   s.Removed);
    if (!s.Error.empty()) out << " error=" << base::TrimSpace(s.Error);
    out << "\n";
  }
}

// FILE as a shell user types it: "./" dropped, and an absolute path inside the project
// made its project path. It stays relative to the project root; anything else goes to
// the engine as typed, whose rule for API callers stays strict.
std::string grabFile(const std::string& project, const std::string& typed) {
  if (typed.starts_with("/")) {
    const std::string clean = base::Clean(typed);
    if (clean != project && files::WithinVolume(project, clean)) {
      if (auto rel = files::RelSlash(project, clean)) return *rel;
    }
    return typed;
  }
  std::string slashed = files::MustSlash(typed);
  return slashed.empty() ? typed : slashed;
}

// A definition not found from the project root but there under the current sub-folder:
// FILE was typed from there, and the error says so in the words every command uses.
Error withRootHint(app::Engine& engine, const std::string& file, Error e) {
  if (!e.Is(base::ErrNotExist)) return e;
  const std::string hint = rootHint(engine, file);
  if (hint.empty()) return e;
  return Errorf("%w%s", e, hint);
}

int grabRun(std::ostream& out, std::ostream& err, const std::string& root, const std::string& typed, bool json) {
  // Ctrl-C and SIGTERM cancel the run rather than end the process, so its record is
  // still written and printed. The watcher comes before the engine: only threads made
  // after it keep the two signals blocked.
  SignalCancel signals = cancelOnSignals();
  const base::CancelableContext& run = signals.run;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const std::string file = grabFile(eng->Root, typed);
  std::function<void(const zizozaz::RunProgress&)> progress;
  if (!json) progress = [&err](const zizozaz::RunProgress& p) { printProgress(err, p); };
  auto [result, st] = eng->Zizozaz().ZizozazRun(run.ctx, file, progress);
  if (!st) return failWith(err, withRootHint(*eng, file, st.error()), 1);
  const int code = result.Status == "failed" || result.Status == "partial" || result.Status == "canceled" ? 1 : 0;
  if (json) {
    if (writeJSON(out, err, result) != 0) return 1;
    return code;
  }
  printRun(out, result);
  for (const zizozaz::SourceResult& s : result.Sources) {
    for (const std::string& w : s.Warnings) err << "zar: " << s.ID << ": " << w << "\n";
  }
  return code;
}

}  // namespace

int cmdGrab(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  const std::vector<std::string> words = withoutJSONSwitch(args, json);
  if (words.size() != 2 || (words[0] != "validate" && words[0] != "run")) {
    err << kGrabUsage << "\n";
    return 2;
  }
  if (words[0] == "run") return grabRun(out, err, root, words[1], json);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const std::string file = grabFile(eng->Root, words[1]);
  auto def = eng->Zizozaz().ZizozazValidate(file);
  if (!def) return failWith(err, withRootHint(*eng, file, def.error()), 1);
  if (json) return writeJSON(out, err, grabValidated{true, def->Name, static_cast<int>(def->Sources.size())});
  out << "Valid .zizozaz collection " << base::Quote(def->Name) << " (" << def->Sources.size()
      << " sources). No network requests were made.\n";
  return 0;
}

int runGrab(const Invocation& inv) { return cmdGrab(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
