#include "cli/commands/compile.h"

#include <ostream>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace zar::cli {

Result<siteTargetArgs> parseSiteTarget(std::span<const std::string> args, std::string_view command) {
  siteTargetArgs p;
  auto tree = [&p, command](const std::string& w) -> Status {
    if (!p.tree.empty()) return Fail(Errorf("%s takes at most one tree", command));
    p.tree = w;
    return {};
  };
  auto rest = ZAR_TRY(Flags().Switch("--json", p.json).Words(tree).StopAtDashes().Read(args));
  // The word after "--" names the tree whatever it looks like, and words after it are ignored.
  if (!rest.empty()) p.tree = rest[0];
  return p;
}

Result<siteTargetArgs> parseCompile(std::span<const std::string> args) { return parseSiteTarget(args, "compile"); }
Result<siteTargetArgs> parseAssemble(std::span<const std::string> args) { return parseSiteTarget(args, "assemble"); }

int cmdCompile(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto p = parseCompile(args);
  if (!p) return failWith(err, p.error(), 2);
  auto opened = openEngine(err, root, app::EngineOptions{.OneCommand = true});
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  // Each tree writes where its own document says, so no output folder is passed.
  app::CompileOutcome done = eng->Site().Compile(p->tree, "");
  if (!done.status) {
    err << "zar: " << done.status.error().Message() << "\n";
    return 1;
  }
  const site::CompileResult& r = done.result;
  if (p->json) return writeJSON(out, err, r);
  if (!r.Out.empty()) {
    out << "Wrote " << r.Out << "/ (" << r.Pages.size() << " pages)\n";
  } else {
    out << "Wrote " << r.Pages.size() << " pages\n";
  }
  for (const std::string& w : r.Warnings) err << "zar: " << w << "\n";
  return 0;
}

int cmdAssemble(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto p = parseAssemble(args);
  if (!p) return failWith(err, p.error(), 2);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto r = eng->Site().Assemble(p->tree);
  if (!r) {
    err << "zar: " << r.error().Message() << "\n";
    return 1;
  }
  if (p->json) return writeJSON(out, err, *r);
  out << "Assembled " << r->Out << "/ (" << r->Pages << " pages)\n";
  return 0;
}

int runCompile(const Invocation& inv) { return cmdCompile(inv.out, inv.err, inv.root, inv.args); }
int runAssemble(const Invocation& inv) { return cmdAssemble(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
