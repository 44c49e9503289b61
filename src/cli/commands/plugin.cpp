#include "cli/commands/plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "app/plugins/sets.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "plugincontract/problem/problem.h"
#include "plugins/remote/catalog.h"
#include "plugins/remote/fetch.h"

namespace zar::cli {

namespace {

constexpr std::string_view kPluginUsage =
    "zar: usage: zar plugin "
    "list|catalog|rollout|stage|drop-stage|install|dev|inspect|status|approve|grant|enable|disable|update|rollback|quarantine|"
    "remove|purge-state|migrate-state|rebuild-inspector|run|job|capability|static-player";

constexpr std::array<std::string_view, 24> kPluginWords = {
    "list",       "catalog", "rollout",     "stage",         "drop-stage",        "install", "dev", "inspect",
    "status",     "approve", "grant",       "enable",        "disable",           "update",
    "rollback",   "quarantine", "remove",   "purge-state",   "migrate-state",     "rebuild-inspector",
    "run",        "job",     "capability",  "static-player"};

constexpr std::string_view kCatalogCLISchema = "zar.plugin.cli.catalog/v1";

bool isPluginWord(std::string_view w) { return std::ranges::find(kPluginWords, w) != kPluginWords.end(); }

// ---- Option parsing ----

// The value options and the field each one fills; --path appends instead.
struct valueOption {
  std::string_view name;
  std::string pluginOptions::*field;
};
constexpr std::array<valueOption, 7> kValueOptions = {{
    {"--digest", &pluginOptions::digest},
    {"--note", &pluginOptions::note},
    {"--scope", &pluginOptions::scope},
    {"--reason", &pluginOptions::reason},
    {"--id", &pluginOptions::id},
    {"--query", &pluginOptions::query},
    {"--project", &pluginOptions::project},
}};

// Sets the option name names to value; false when name is no value option.
bool setValueOption(pluginOptions& o, std::string_view name, std::string value) {
  if (name == "--path") {
    o.paths.push_back(std::move(value));
    return true;
  }
  for (const valueOption& v : kValueOptions) {
    if (v.name == name) {
      o.*v.field = std::move(value);
      return true;
    }
  }
  return false;
}

bool isValueOption(std::string_view name) {
  return name == "--path" ||
         std::ranges::any_of(kValueOptions, [name](const valueOption& v) { return v.name == name; });
}

// ---- Output ----

void writePluginInspect(std::ostream& out, const plugins::Stage& st) {
  out << st.Report.ID << "  " << st.Report.Version << "  " << st.State << "\n";
  if (!st.ContentDigest.empty()) out << "content " << st.ContentDigest << "\n";
  if (!st.ArchiveDigest.empty()) out << "archive " << st.ArchiveDigest << "\n";
  if (!st.Report.ReleaseTrust.empty()) out << "trust " << st.Report.ReleaseTrust << "\n";
  if (!st.Report.LicenseExpression.empty()) out << "licence " << st.Report.LicenseExpression << "\n";
  for (const plugins::ContributionSummary& c : st.Report.Contributions) {
    out << "contribution " << c.Kind << "  " << c.ID << "\n";
  }
}

void writePluginStage(std::ostream& out, const plugins::Stage& st) {
  if (!st.Token.empty()) out << "token " << st.Token << "\n";
  writePluginInspect(out, st);
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

void writePluginStatus(std::ostream& out, const plugins::host::Status& s) {
  out << "id: " << s.ID << "\n" << "kind: " << s.Kind << "\n";
  if (!s.Version.empty()) out << "version: " << s.Version << "\n";
  out << "durable_state: " << s.DurableState << "\n" << "enabled: " << boolText(s.Enabled) << "\n";
  if (!s.ContentDigest.empty()) out << "content_digest: " << s.ContentDigest << "\n";
  if (!s.ReleaseTrust.empty()) out << "release_trust: " << s.ReleaseTrust << "\n";
  out << "quarantined: " << boolText(s.Quarantined) << "\n";
  if (!s.RuntimeState.empty()) out << "runtime_state: " << s.RuntimeState << "\n";
  if (!s.StateProblem.empty()) out << "state: unavailable: " << s.StateProblem << "\n";
}

int writePluginRebuildReport(std::ostream& out, std::ostream& err, const plugins::contrib::PluginRebuildReport& r,
                             const Status& st, const pluginOptions& opts) {
  if (!st) return writePluginProblem(out, err, st.error(), opts.verbose);
  if (opts.json) return writeJSON(out, err, r);
  out << "purged " << r.Purged << "\n" << "built " << r.Built << "\n" << "failed " << r.Failed << "\n";
  return 0;
}

void writeFirstPartySetItem(std::ostream& out, std::string_view label, const app::FirstPartySetItem& item) {
  out << label << ": " << item.ID << " " << item.Version << "\n";
  out << "  archive: " << item.ArchiveFile << "\n";
  out << "  content digest: " << item.ContentDigest << "\n";
  out << "  requested capabilities: "
      << (item.RequestedCapabilities.empty() ? std::string("none") : base::JoinStrings(item.RequestedCapabilities, ", "))
      << "\n";
  if (!item.NextAction.empty()) {
    out << "  next action: " << item.NextAction << " in Plugins or with the plugin lifecycle commands\n";
  }
}

// The filters of `catalog --json`, each left out when blank.
struct catalogFilters {
  std::string id;
  std::string query;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &catalogFilters::id, json::OmitEmpty),
                        json::Field("query", &catalogFilters::query, json::OmitEmpty));
  }
};

std::optional<catalogFilters> catalogCLIFilters(std::string_view id, std::string_view query) {
  catalogFilters f{std::string(base::TrimSpace(id)), std::string(base::TrimSpace(query))};
  if (f.id.empty() && f.query.empty()) return std::nullopt;
  return f;
}

// The document of `catalog --json`; its keys in sorted order.
struct catalogOutput {
  plugins::remote::Catalog catalog;
  std::string catalogURL;
  std::optional<catalogFilters> filters;
  std::string schema{kCatalogCLISchema};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("catalog", &catalogOutput::catalog),
                        json::Field("catalog_url", &catalogOutput::catalogURL),
                        json::Field("filters", &catalogOutput::filters, json::OmitEmpty),
                        json::Field("schema", &catalogOutput::schema));
  }
};

void writePluginCatalog(std::ostream& out, std::string_view url, const plugins::remote::Catalog& c) {
  if (!url.empty()) out << "catalog_url: " << url << "\n";
  if (!c.Title.empty()) out << "title: " << c.Title << "\n";
  if (!c.UpdatedAt.empty()) out << "updated_at: " << c.UpdatedAt << "\n";
  if (!c.Plugins) return;
  for (const plugins::remote::CatalogEntry& e : *c.Plugins) {
    out << e.ID << "  " << e.Version << "  " << e.Name << "  " << e.ReleaseURL;
    if (!e.ContentDigest.empty()) out << "  " << e.ContentDigest;
    out << "\n";
  }
}

// ---- Staging ----

// A reader over bytes already in memory.
plugins::StageReader memoryReader(const std::string& bytes, size_t& at) {
  return [&bytes, &at](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  };
}

bool isURLWord(std::string_view w) { return w.starts_with("http://") || w.starts_with("https://"); }

// A URL word is fetched through the guarded download and staged from memory; any other
// word is a local file.
Result<plugins::Stage> stagePluginSource(app::Engine& eng, const std::string& word) {
  if (!isURLWord(word)) return stagePluginPath(eng, word);
  auto bytes = ZAR_TRY(plugins::remote::FetchPluginSource(word));
  size_t at = 0;
  return eng.Plugins().PluginStage(memoryReader(bytes, at));
}

// ---- The lifecycle subcommands ----

using checkFunc = int (*)(std::ostream& err, const pluginOptions& o);
using runFunc = int (*)(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o);

struct lifecycleCommand {
  std::string_view word;
  checkFunc check;
  runFunc run;
};

// 0 when fits, else 2 after the usage line.
int usageUnless(std::ostream& err, bool fits, std::string_view usage) { return fits ? 0 : pluginUsage(err, usage); }

int runList(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  std::vector<plugins::Record> records = eng.Plugins().PluginList();
  // A folder the scan refused is in no list, yet the operator put it there: standard
  // error says why it is not, so standard output stays the list (and valid JSON).
  if (auto refused = eng.Plugins().PluginRefusedFolders()) {
    for (const auto& r : *refused) {
      err << "zar: plugin: refused _zar/plugins/" << r.ID << ": " << r.Code << ": " << r.Detail << "\n";
    }
  }
  if (o.json) return writeJSON(out, err, records);
  writePluginList(out, records);
  return 0;
}

int runCatalog(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto catalog = eng.Plugins().PluginCatalog();
  if (!catalog) return writePluginProblem(out, err, catalog.error(), o.verbose);
  plugins::remote::Catalog filtered = plugins::remote::FilterCatalog(o.id, o.query, *catalog);
  const std::string url(base::TrimSpace(eng.Plugins().PluginCatalogURL()));
  if (o.json) return writeJSON(out, err, catalogOutput{std::move(filtered), url, catalogCLIFilters(o.id, o.query)});
  writePluginCatalog(out, url, filtered);
  return 0;
}

int runRollout(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto progress = [&err](std::string_view phase, std::string_view id, int index, int total) {
    if (phase == "complete") return;
    err << phase << " " << id << " (" << index + 1 << "/" << total << ")\n";
  };
  auto [result, st] = app::PluginApplyFirstPartySet(eng.Plugins(), eng.Root, pluginContext(), o.args[1], progress);
  if (!st) {
    err << "zar: plugin rollout: " << st.error().Message() << "\n";
    return 1;
  }
  if (o.json) return writeJSON(out, err, result);
  for (const auto& item : result.Installed) writeFirstPartySetItem(out, "installed disabled", item);
  for (const auto& item : result.Current) writeFirstPartySetItem(out, "current", item);
  for (const auto& item : result.Updates) {
    writeFirstPartySetItem(out, "update available; active release unchanged", item);
  }
  return 0;
}

int runStage(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto stage = stagePluginPath(eng, o.args[1]);
  if (!stage) return writePluginFileOrProblem(out, err, stage.error(), o.verbose);
  if (o.json) return writeJSON(out, err, *stage);
  writePluginStage(out, *stage);
  return 0;
}

int runDropStage(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  if (auto st = eng.Plugins().PluginDropStage(o.args[1]); !st) {
    return writePluginProblem(out, err, st.error(), o.verbose);
  }
  out << "dropped " << o.args[1] << "\n";
  return 0;
}

// The stage an install or update made is this command's own: one that failed removes
// it, or a run of failures would fill the project's stages.
template <class R>
R dropStageIfFailed(app::Engine& eng, const plugins::Stage& stage, R result) {
  if (!result) (void)eng.Plugins().PluginDropStage(stage.Token);
  return result;
}

int runInstall(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto stage = stagePluginSource(eng, o.args[1]);
  if (!stage) return writePluginFileOrProblem(out, err, stage.error(), o.verbose);
  return writePluginRecord(
      out, err,
      dropStageIfFailed(eng, *stage,
                        eng.Plugins().PluginInstall(stage->Token, stage->ArchiveDigest, stage->ContentDigest)),
      o);
}

int runInspect(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto stage = eng.Plugins().PluginInspect(o.args[1]);
  if (!stage) return writePluginProblem(out, err, stage.error(), o.verbose);
  if (o.json) return writeJSON(out, err, *stage);
  writePluginInspect(out, *stage);
  return 0;
}

int runStatus(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto status = eng.Plugins().PluginStatus(o.args[1]);
  if (!status) return writePluginProblem(out, err, status.error(), o.verbose);
  if (o.json) return writeJSON(out, err, *status);
  writePluginStatus(out, *status);
  return 0;
}

int runApprove(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  return writePluginRecord(out, err, eng.Plugins().PluginApprove(o.args[1], o.digest, "", o.note), o);
}

int checkGrant(std::ostream& err, const pluginOptions& o) {
  if (int code = usageUnless(err, o.args.size() == 3 && !o.digest.empty(),
                             "zar: usage: zar plugin grant ID CAPABILITY --digest SHA256 [--scope JSON] [--json]")) {
    return code;
  }
  auto grants = pluginGrantsFromFlags(o.args[2], o.scope);
  if (!grants) return failWith(err, grants.error(), 2);
  return 0;
}

int runGrant(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  const std::string& id = o.args[1];
  const std::string& capability = o.args[2];
  auto grants = pluginGrantsFromFlags(capability, o.scope);
  if (!grants) return failWith(err, grants.error(), 2);
  // One call adds or replaces one capability; the others bound to the same release stay.
  plugins::RegistryFile reg = eng.Plugins().PluginRegistry();
  for (const plugins::RegistryPlugin& entry : reg.Plugins) {
    if (entry.ID != id || !entry.Grants || entry.Grants->ContentDigest != o.digest) continue;
    for (const plugins::RegistryGrant& g : entry.Grants->Grants) {
      if (g.Capability != capability) grants->push_back(plugins::Grant{g.Capability, g.Scope});
    }
    break;
  }
  return writePluginRecord(out, err, eng.Plugins().PluginSetGrants(id, o.digest, "", *grants), o);
}

int runEnable(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  return writePluginRecord(out, err,
                           eng.Plugins().PluginEnable(o.args[1], o.digest, "", o.acknowledgeVersionRepacked), o);
}

int runDisable(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto digest = pluginContentDigest(eng, o.args[1], o.digest);
  if (!digest) return writePluginProblem(out, err, digest.error(), o.verbose);
  return writePluginRecord(out, err, eng.Plugins().PluginDisable(o.args[1], *digest, ""), o);
}

int runUpdate(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto stage = stagePluginPath(eng, o.args[2]);
  if (!stage) return writePluginFileOrProblem(out, err, stage.error(), o.verbose);
  return writePluginRecord(out, err,
                           dropStageIfFailed(eng, *stage,
                                             eng.Plugins().PluginUpdate(o.args[1], stage->Token, stage->ArchiveDigest,
                                                                        stage->ContentDigest, "",
                                                                        o.acknowledgeVersionRepacked)),
                           o);
}

int runRollback(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  return writePluginRecord(out, err, eng.Plugins().PluginRollback(o.args[1], o.digest, ""), o);
}

int runQuarantine(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  return writePluginRecord(out, err, eng.Plugins().PluginQuarantineRelease(o.args[1], o.digest, o.reason, ""), o);
}

int runRemove(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto digest = pluginContentDigest(eng, o.args[1], o.digest);
  if (!digest) return writePluginProblem(out, err, digest.error(), o.verbose);
  return writePluginRecord(out, err, eng.Plugins().PluginRemove(o.args[1], *digest, ""), o);
}

int runPurgeState(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  return writePluginRecord(out, err, eng.Plugins().PluginPurgeState(o.args[1], true, ""), o);
}

int runMigrateState(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto digest = pluginContentDigest(eng, o.args[1], o.digest);
  if (!digest) return writePluginProblem(out, err, digest.error(), o.verbose);
  return writePluginRecord(out, err, eng.Plugins().PluginMigrateState(o.args[1], *digest, ""), o);
}

int runRebuildInspector(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  auto [report, st] = eng.Plugins().PluginRebuildInspector(pluginContext(), o.args[1], o.args[2], o.paths);
  return writePluginRebuildReport(out, err, report, st, o);
}

int runAction(std::ostream& out, std::ostream& err, app::Engine& eng, const pluginOptions& o) {
  std::string_view input = "{}";
  if (o.args.size() == 4) {
    if (!json::Valid(o.args[3])) {
      return writePluginProblem(out, err, plugincontract::IssueError("plugin.invalid_input",
                                                                     "action input is not valid JSON"),
                                o.verbose);
    }
    input = o.args[3];
  }
  auto invoked = eng.Plugins().PluginInvokeAction(pluginContext(), o.args[1], o.args[2], input);
  if (!invoked) return writePluginProblem(out, err, invoked.error(), o.verbose);
  if (!o.json) {
    out << invoked->Result << "\n";
    return 0;
  }
  // Re-indented with sorted keys, every number kept as the guest wrote it: a decoded
  // double would change integers past 2^53.
  auto sorted = json::CompactSorted(invoked->Result);
  auto indented = sorted ? json::Indent(*sorted) : Result<std::string>(std::unexpected(sorted.error()));
  if (!indented) return failWith(err, indented.error(), 3);
  out << *indented << "\n";
  return 0;
}

constexpr std::array<lifecycleCommand, 20> kLifecycle = {{
    {"list", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 1, "zar: usage: zar plugin list [--json]");
     }, runList},
    {"catalog", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 1, "zar: usage: zar plugin catalog [--id ID] [--query TEXT] [--json]");
     }, runCatalog},
    {"rollout", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin rollout SET_DIR [--json]");
     }, runRollout},
    {"stage", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin stage PATH [--json]");
     }, runStage},
    {"drop-stage", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin drop-stage TOKEN");
     }, runDropStage},
    {"install", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin install PATH|URL [--json]");
     }, runInstall},
    {"inspect", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin inspect TOKEN [--json]");
     }, runInspect},
    {"status", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin status ID [--json]");
     }, runStatus},
    {"approve", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && !o.digest.empty(),
                          "zar: usage: zar plugin approve ID --digest SHA256 [--note TEXT] [--json]");
     }, runApprove},
    {"grant", checkGrant, runGrant},
    {"enable", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && !o.digest.empty(),
                          "zar: usage: zar plugin enable ID --digest SHA256 [--acknowledge-version-repacked] [--json]");
     }, runEnable},
    {"disable", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2, "zar: usage: zar plugin disable ID [--digest SHA256] [--json]");
     }, runDisable},
    {"update", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 3,
                          "zar: usage: zar plugin update ID PATH [--acknowledge-version-repacked] [--json]");
     }, runUpdate},
    {"rollback", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && !o.digest.empty(),
                          "zar: usage: zar plugin rollback ID --digest SHA256 [--json]");
     }, runRollback},
    {"quarantine", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && !o.digest.empty() && !o.reason.empty(),
                          "zar: usage: zar plugin quarantine ID --digest SHA256 --reason TEXT [--json]");
     }, runQuarantine},
    {"remove", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && o.confirm,
                          "zar: usage: zar plugin remove ID [--digest SHA256] --confirm [--json]");
     }, runRemove},
    {"purge-state", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2 && o.confirm,
                          "zar: usage: zar plugin purge-state ID --confirm [--json]");
     }, runPurgeState},
    {"migrate-state", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 2,
                          "zar: usage: zar plugin migrate-state ID [--digest SHA256] [--json]");
     }, runMigrateState},
    {"rebuild-inspector", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 3,
                          "zar: usage: zar plugin rebuild-inspector ID INSPECTOR [--path PATH] [--json]");
     }, runRebuildInspector},
    {"run", [](std::ostream& err, const pluginOptions& o) {
       return usageUnless(err, o.args.size() == 3 || o.args.size() == 4,
                          "zar: usage: zar plugin run ID ACTION [input]");
     }, runAction},
}};

const lifecycleCommand* findLifecycle(std::string_view word) {
  for (const lifecycleCommand& c : kLifecycle) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

int pluginUsage(std::ostream& err, std::string_view line) {
  err << line << "\n";
  return 2;
}

const base::Context& pluginContext() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

Result<pluginOptions> parsePluginArgs(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with("-")) continue;
    if (words[i] == "job" || words[i] == "capability") return parsePluginDelegatedArgs(words, i);
    break;
  }
  pluginOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      o.args.insert(o.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (!w.starts_with("-")) {
      o.args.push_back(w);
      continue;
    }
    if (w == "--json") {
      o.json = true;
    } else if (w == "--verbose") {
      o.verbose = true;
    } else if (w == "--acknowledge-version-repacked") {
      o.acknowledgeVersionRepacked = true;
    } else if (w == "--confirm") {
      o.confirm = true;
    } else if (isValueOption(w)) {
      if (i + 1 == words.size()) return Fail(Sprintf("flag %s needs a value", w));
      setValueOption(o, w, words[++i]);
    } else if (const size_t eq = w.find('='); eq != std::string::npos && isValueOption(w.substr(0, eq))) {
      setValueOption(o, w.substr(0, eq), w.substr(eq + 1));
    } else {
      return Fail(Sprintf("unknown flag %s", w));
    }
  }
  return o;
}

Result<pluginOptions> parsePluginDelegatedArgs(std::span<const std::string> words, size_t at) {
  pluginOptions o;
  for (size_t i = 0; i < at && i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      o.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return o;
    }
    if (w == "--json") {
      o.json = true;
    } else if (w == "--verbose") {
      o.verbose = true;
    } else {
      return Fail(Sprintf("unknown flag %s", w));
    }
  }
  if (at < words.size()) o.args.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return o;
}

int writePluginProblem(std::ostream& out, std::ostream& err, const Error& e, bool verbose) {
  plugincontract::Problem p = plugincontract::ProblemFromError(&e);
  auto encoded = json::EncodeIndentedLine(p);
  if (!encoded) return failWith(err, encoded.error(), 3);
  out << *encoded;
  err << p.Code << ": " << p.Title << "\n";
  // The answer of a host fault says only "internal error"; the person at this terminal
  // may see its cause (which names, say, the missing module).
  if (verbose) err << (p.Code == "plugin.internal" ? e.Message() : p.Detail) << "\n";
  // Nothing else names the stages that fill the project, so the refusal says where their
  // tokens are and which word drops one.
  if (p.Code == "plugin.limit_exceeded" && p.Detail.find("staged packages") != std::string::npos) {
    err << "zar: drop a stage with: zar plugin drop-stage TOKEN (each stage is a stg-... folder in "
           ".zevarizov/plugins/staging)\n";
  }
  return p.Code == "plugin.internal" ? 3 : 1;
}

int writePluginFileOrProblem(std::ostream& out, std::ostream& err, const Error& e, bool verbose) {
  if (e.As<plugincontract::PackageIssue>() || e.As<plugincontract::HostFault>()) {
    return writePluginProblem(out, err, e, verbose);
  }
  return failWith(err, e, 1);
}

int writePluginRecord(std::ostream& out, std::ostream& err, const Result<plugins::Record>& rec,
                      const pluginOptions& opts) {
  if (!rec) return writePluginProblem(out, err, rec.error(), opts.verbose);
  if (opts.json) return writeJSON(out, err, *rec);
  writePluginList(out, std::span(&*rec, 1));
  return 0;
}

void writePluginList(std::ostream& out, std::span<const plugins::Record> records) {
  for (const plugins::Record& r : records) {
    out << r.ID << "  " << r.Kind << "  " << r.Version << "  " << r.DurableState;
    if (!r.ContentDigest.empty()) out << "  " << r.ContentDigest;
    if (r.Enabled) out << "  enabled";
    if (r.Quarantined) out << "  quarantined";
    out << "\n";
  }
}

Result<std::string> pluginContentDigest(app::Engine& eng, std::string_view id, std::string_view digest) {
  if (!digest.empty()) return std::string(digest);
  auto rec = ZAR_TRY(eng.Plugins().PluginGet(id));
  return rec.ContentDigest;
}

Result<std::vector<plugins::Grant>> pluginGrantsFromFlags(std::string_view capability, std::string_view scope) {
  plugins::Grant g{std::string(capability), {}};
  const std::string_view text = base::TrimSpace(scope);
  if (!text.empty()) {
    auto decoded = json::Parse(text);
    if (!decoded) return Fail(Errorf("invalid --scope JSON: %w", decoded.error()));
    if (!decoded->IsObject()) {
      return Fail(Errorf("invalid --scope JSON: %w", Error("the scope must be a JSON object")));
    }
    for (const auto& [name, value] : decoded->Members()) g.Scope.emplace(name, value);
  }
  return std::vector<plugins::Grant>{std::move(g)};
}

Result<plugins::Stage> stagePluginPath(app::Engine& eng, const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  const int raw = fd.Get();
  return eng.Plugins().PluginStage([raw, &path](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(raw, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(base::OsErr("read", path, errno));
    }
  });
}

int cmdPlugin(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto parsed = parsePluginArgs(args);
  if (!parsed) return failWith(err, parsed.error(), 2);
  const pluginOptions& o = *parsed;
  if (o.args.empty()) return pluginUsage(err, kPluginUsage);
  const std::string& word = o.args[0];
  if (!isPluginWord(word)) {
    err << "zar: unknown plugin command " << base::Quote(word) << "\n";
    return 2;
  }
  if (word == "dev") return cmdPluginDev(out, err, root, o);

  // Every word check runs before the project is looked up.
  const std::span<const std::string> rest = std::span(o.args).subspan(1);
  const lifecycleCommand* lifecycle = findLifecycle(word);
  int checked = 0;
  if (word == "job") {
    checked = checkPluginJobWords(err, rest);
  } else if (word == "capability") {
    checked = checkPluginCapabilityWords(err, rest);
  } else if (word == "static-player") {
    checked = checkPluginStaticPlayerWords(err, rest);
  } else {
    checked = lifecycle->check(err, o);
  }
  if (checked != 0) return checked;

  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (word == "job") {
    const int code = cmdPluginJob(out, err, *eng, rest, o.json);
    waitPluginJobsIdle(*eng);
    return code;
  }
  if (word == "capability") return cmdPluginCapability(out, err, *eng, rest, o.json);
  if (word == "static-player") return cmdPluginStaticPlayer(out, err, *eng, rest, o);
  return lifecycle->run(out, err, *eng, o);
}

int runPlugin(const Invocation& inv) { return cmdPlugin(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
