#include "cli/dispatch.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/commands/agent.h"
#include "cli/commands/cache.h"
#include "cli/commands/catalog.h"
#include "cli/commands/canvas.h"
#include "cli/commands/crdt.h"
#include "cli/commands/executable.h"
#include "cli/commands/extension.h"
#include "cli/commands/grab.h"
#include "cli/commands/compile.h"
#include "cli/commands/completion.h"
#include "cli/commands/config.h"
#include "cli/commands/convert.h"
#include "cli/commands/host.h"
#include "cli/commands/hub.h"
#include "cli/commands/index.h"
#include "cli/commands/init.h"
#include "cli/commands/link.h"
#include "cli/commands/live.h"
#include "cli/commands/multiplayer.h"
#include "cli/commands/llms.h"
#include "cli/commands/maps.h"
#include "cli/commands/play.h"
#include "cli/commands/plugin_worker.h"
#include "cli/commands/refs.h"
#include "cli/commands/serve.h"
#include "cli/commands/trash.h"
#include "cli/commands/tree.h"
#include "cli/commands/type.h"
#include "cli/commands/user.h"
#include "cli/commands/sync.h"
#include "cli/commands/volume.h"
#include "cli/commands/worker.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "project/project.h"
#include "version/version.h"

namespace zar::cli {

namespace {

constexpr std::string_view kRemovedAsk =
    "zar: ask was removed; this binary does not run language models. zar llms prints the inbound project map.\n";

// The words completion offers, in this order; the hidden child modes, the removed
// ask and a few rarely typed commands are left out on purpose.
constexpr std::array<std::string_view, 38> kListed = {
    "init",    "info",       "config",   "volume", "scan", "stats",   "activity",   "files", "media",  "search",
    "catalog", "llms",       "agent",    "serve",  "cp",   "link",    "mv",         "rm",    "mkdir",  "create",
    "convert", "compile",    "assemble", "play",   "live", "plugin",  "trash",      "crdt",  "canvas", "type",
    "maps",    "executable", "sync",     "user",   "host", "version", "completion", "help"};

struct Route {
  std::string_view word;
  Handler handler;
};

// One row per command word, its entry from commands/<word>.h. A command this build
// does not carry points at notBuilt, which says so and exits 1.
constexpr std::array<Route, 47> kRoutes = {{
    {"init", runInit},
    {"info", runInfo},
    {"scan", runScan},
    {"search", runSearch},
    {"files", runFiles},
    {"media", runMedia},
    {"stats", runStats},
    {"activity", runActivity},
    {"llms", runLlms},
    {"agent", runAgent},
    {"cache", runCache},
    {"config", runConfig},
    {"user", runUser},
    {"host", runHost},
    {"serve", runServe},
    {"completion", runCompletion},
    {"worker", cmdWorker},
    {"cp", runCp},
    {"mv", runMv},
    {"rm", runRm},
    {"mkdir", runMkdir},
    {"create", runCreate},
    {"trash", runTrash},
    {"link", runLink},
    {"refs", runRefs},
    {"type", runType},
    {"canvas", runCanvas},
    {"crdt", runCrdt},
    {"convert", runConvert},
    {"compile", runCompile},
    {"assemble", runAssemble},
    {"live", runLive},
    {"maps", runMaps},
    {"executable", runExecutable},
    {"grab", runGrab},
    {"catalog", runCatalog},
    {"extension", runExtension},
    {"play", runPlay},
    {"plugin", notBuilt},
    {"sync", runSync},
    {"volume", runVolume},
    {"multiplayer", runMultiplayer},
    {"hub", runHub},
    {"plugin-worker", cmdPluginWorker},
    // Answered inside run; listed so that the table names every word the line knows.
    {"version", nullptr},
    {"help", nullptr},
    {"ask", nullptr},
}};

void printUnknown(std::ostream& err, std::string_view word) {
  err << "zar: unknown command " << base::Quote(word) << "\n";
}

bool isHelpWord(std::string_view w) { return w == "-h" || w == "--help"; }

}  // namespace

Result<Globals> parseGlobal(std::span<const std::string> words) {
  Globals g;
  // The first word that is not one of these options is the command word.
  auto rest = ZAR_TRY(Flags()
                          .Value("--root", g.root)
                          .Missing("--root requires a path")
                          .Switch("-h", g.help)
                          .Switch("--help", g.help)
                          .Switch("--version", g.version)
                          .StopAtDashes()
                          .StopAtWord()
                          .Read(words));
  g.rest.assign(rest.begin(), rest.end());
  return g;
}

int run(std::ostream& out, std::ostream& err, const std::vector<std::string>& args, int in_fd) {
  static const std::vector<std::string> kBare = {"zar"};
  const std::vector<std::string>& argv = args.empty() ? kBare : args;
  std::string_view program = argv[0];

  auto parsed = parseGlobal(std::span(argv).subspan(1));
  if (!parsed) {
    err << "zar: " << parsed.error().Message() << "\n";
    return 2;
  }
  const Globals& g = *parsed;
  if (g.version) {
    out << version::String() << "\n";
    return 0;
  }
  if (g.rest.empty()) {
    printHelp(out, program, helpFeatures(g.root));
    return 0;
  }
  std::string_view word = g.rest[0];
  std::span<const std::string> rest_args = std::span(g.rest).subspan(1);

  // Help is answered before the gate and the handler, so it works for gated
  // commands and never opens the project.
  if (word != "help") {
    if (g.help) return writeCommandHelp(out, err, word);
    for (const std::string& a : rest_args) {
      if (a == "--") break;
      if (isHelpWord(a)) return writeCommandHelp(out, err, word);
    }
  }
  if (int code = refuseFeature(err, g.root, word); code != 0) return code;

  if (word == "help" || isHelpWord(word)) {
    if (rest_args.empty()) {
      printHelp(out, program, helpFeatures(g.root));
      return 0;
    }
    return writeCommandHelp(out, err, rest_args[0]);
  }
  if (word == "version") {
    out << version::String() << "\n";
    return 0;
  }
  if (word == "ask") {
    err << kRemovedAsk;
    return 2;
  }
  Handler handler = handlerFor(word);
  if (handler == nullptr) {
    printUnknown(err, word);
    return 2;
  }
  return handler(Invocation{out, err, in_fd, program, word, g.root, rest_args});
}

int writeCommandHelp(std::ostream& out, std::ostream& err, std::string_view name) {
  if (printCommandHelp(out, name)) return 0;
  printUnknown(err, name);
  return 2;
}

std::string_view commandFeature(std::string_view word) {
  if (word == "convert") return "convert";
  if (word == "canvas") return "canvases";
  if (word == "plugin") return "plugins";
  return {};
}

Result<config::Features> featuresOrDefault(const std::string& root) {
  auto wd = base::Abs(".");
  if (!wd) return Fail(wd.error());
  auto found = project::Discover(*wd, root);
  if (!found) return Fail(found.error());
  auto cfg = config::Load(*found);
  if (!cfg) return Fail(cfg.error());
  return cfg->Features;
}

config::Features helpFeatures(const std::string& root) {
  auto f = featuresOrDefault(root);
  return f ? *f : config::Defaults().Features;
}

int refuseFeature(std::ostream& err, const std::string& root, std::string_view word) {
  std::string_view key = commandFeature(word);
  if (key.empty()) return 0;
  // A project that cannot be found or loaded is not refused here: the command
  // itself reports it with its own message.
  auto f = featuresOrDefault(root);
  if (!f || f->Enabled(key)) return 0;
  err << "zar: " << key << " is off ([features] " << key << " = false)\n";
  return 2;
}

std::vector<std::string_view> listedCommandsFor(const config::Features& f) {
  std::vector<std::string_view> out;
  out.reserve(kListed.size());
  for (std::string_view w : kListed) {
    std::string_view key = commandFeature(w);
    if (key.empty() || f.Enabled(key)) out.push_back(w);
  }
  return out;
}

std::vector<std::string_view> listedCommands() { return listedCommandsFor(helpFeatures("")); }

Handler handlerFor(std::string_view word) {
  auto it = std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.word == word; });
  return it == kRoutes.end() ? nullptr : it->handler;
}

int notBuilt(const Invocation& inv) {
  inv.err << "zar: " << inv.word << " is not available in this build\n";
  return 1;
}

}  // namespace zar::cli
