#include "cli/commands/cache.h"

#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"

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
  // Positional words are refused as unknown flags too.
  auto read = Flags()
                  .Switch("--stats", stats)
                  .Switch("--inspect", inspect)
                  .Switch("--types", types)
                  .Switch("--all", all)
                  .Read(args);
  if (!read) {
    err << "zar: " << read.error().Message() << "\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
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
