#include "cli/commands/cache.h"

#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"

namespace zar::cli {

int cmdCache(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: usage: zar cache flush [--stats] [--inspect] [--types] [--all]\n";
    return 2;
  }
  if (args[0] == "flush") return cmdCacheFlush(out, err, root, args.subspan(1));
  err << "zar: unknown cache command " << base::Quote(args[0]) << "\n";
  return 2;
}

int cmdCacheFlush(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool stats = false, inspect = false, types = false, all = false;
  for (const std::string& a : args) {
    if (a == "--stats") {
      stats = true;
    } else if (a == "--inspect") {
      inspect = true;
    } else if (a == "--types") {
      types = true;
    } else if (a == "--all") {
      all = true;
    } else {
      err << "zar: unknown flag " << a << "\n";
      return 2;
    }
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened));
  if (auto st = eng->Index().FlushCache(stats, inspect, types, all); !st) {
    err << "zar: " << st.error().Message() << "\n";
    return 1;
  }
  if (all || (!stats && !inspect && !types)) stats = inspect = types = true;
  std::vector<std::string> names;
  if (stats) names.emplace_back("stats");
  if (inspect) names.emplace_back("inspect");
  if (types) names.emplace_back("types");
  out << "flushed derived cache: " << base::JoinStrings(names, ", ") << "\n";
  return 0;
}

int runCache(const Invocation& inv) { return cmdCache(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
