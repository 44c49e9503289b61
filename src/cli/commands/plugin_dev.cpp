// `plugin capability`, `plugin dev` and `plugin static-player`: capability slots and the
// operator's choice among their occupants, a development release built from a source
// folder, and the static player a release declares.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <utility>

#include "app/engine.h"
#include "app/plugins/jobs.h"
#include "app/plugins/project_plugins.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/commands/plugin.h"
#include "cli/output.h"
#include "platform/process.h"

namespace zar::cli {

namespace {

constexpr std::string_view kCapabilityUsage = "zar: usage: zar plugin capability lookup|select";
constexpr std::string_view kLookupUsage = "zar: usage: zar plugin capability lookup --slot SLOT --path PATH [--json]";
constexpr std::string_view kSelectUsage =
    "zar: usage: zar plugin capability select --slot SLOT --accept-key KEY --plugin ID [--json]";
constexpr std::string_view kDevUsage = "zar: usage: zar plugin dev PATH [--project ROOT] [--json]";
constexpr std::string_view kStaticPlayerUsage =
    "zar: usage: zar plugin static-player inspect ID [--digest SHA256] [--json]";
constexpr std::string_view kPackageExtension = ".vizediraz";

// The values of the named options among words: an option takes the next word and skips
// it; an option in last place and every other word are ignored.
struct capabilityWords {
  std::string slot;
  std::string path;
  std::string acceptKey;
  std::string plugin;
};

capabilityWords scanCapabilityWords(std::span<const std::string> words) {
  capabilityWords c;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string* field = nullptr;
    if (words[i] == "--slot") field = &c.slot;
    if (words[i] == "--path") field = &c.path;
    if (words[i] == "--accept-key") field = &c.acceptKey;
    if (words[i] == "--plugin") field = &c.plugin;
    if (field) *field = words[++i];
  }
  return c;
}

// lookup reads only --slot and --path; select only --slot, --accept-key and --plugin.
capabilityWords lookupWords(std::span<const std::string> words) {
  capabilityWords c = scanCapabilityWords(words);
  return {c.slot, c.path, {}, {}};
}

bool lookupFits(const capabilityWords& c) { return !c.slot.empty() && !c.path.empty(); }
bool selectFits(const capabilityWords& c) { return !c.slot.empty() && !c.acceptKey.empty() && !c.plugin.empty(); }

int pluginCapabilityLookup(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                           bool json) {
  const capabilityWords c = lookupWords(words);
  auto view = app::PluginCapabilityLookup(eng, pluginContext(), c.slot, c.path);
  if (!view) return writePluginProblem(out, err, view.error(), false);
  if (json) return writeJSON(out, err, *view);
  out << "slot=" << view->Slot << " path=" << view->Path << " filled=" << (view->Filled ? "true" : "false")
      << " occupants=" << view->Occupants.size() << " selected=" << view->SelectedPluginID << "\n";
  return 0;
}

int pluginCapabilitySelect(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                           bool json) {
  const capabilityWords c = scanCapabilityWords(words);
  auto view = app::PluginCapabilitySelect(eng, c.slot, c.acceptKey, c.plugin);
  if (!view) return writePluginProblem(out, err, view.error(), false);
  if (json) return writeJSON(out, err, *view);
  out << "selected " << view->SelectedPluginID << " for slot=" << view->Slot << " accept_key=" << view->AcceptKey
      << "\n";
  return 0;
}

// Runs dir/build.sh itself (no shell in front) in dir, on this process's output streams.
Status runBuildScript(const std::string& dir) {
  auto abs = base::Abs(dir);
  if (!abs) return Fail(Errorf("build.sh failed: %w", abs.error()));
  platform::SpawnOptions opts{{*abs + "/build.sh"},
                              platform::CurrentEnvironment(),
                              *abs,
                              platform::Stdio::Null(),
                              platform::Stdio::Inherit(),
                              platform::Stdio::Inherit()};
  auto child = platform::Spawn(std::move(opts));
  if (!child) return Fail(Errorf("build.sh failed: %w", child.error()));
  auto st = child->Wait();
  if (!st) return Fail(Errorf("build.sh failed: %w", st.error()));
  if (!st->Success()) return Fail(Errorf("build.sh failed: %s", st->String()));
  return {};
}

bool hasPackageExtension(std::string_view name, bool any_case) {
  if (name.size() < kPackageExtension.size()) return false;
  const std::string_view tail = name.substr(name.size() - kPackageExtension.size());
  return any_case ? base::EqualFoldAscii(tail, kPackageExtension) : tail == kPackageExtension;
}

}  // namespace

int checkPluginCapabilityWords(std::ostream& err, std::span<const std::string> words) {
  if (words.empty()) return pluginUsage(err, kCapabilityUsage);
  const std::span<const std::string> rest = words.subspan(1);
  if (words[0] == "lookup") return lookupFits(lookupWords(rest)) ? 0 : pluginUsage(err, kLookupUsage);
  if (words[0] == "select") return selectFits(scanCapabilityWords(rest)) ? 0 : pluginUsage(err, kSelectUsage);
  err << "zar: unknown plugin capability command " << base::Quote(words[0]) << "\n";
  return 2;
}

int cmdPluginCapability(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                        bool json) {
  if (int code = checkPluginCapabilityWords(err, words)) return code;
  if (words[0] == "lookup") return pluginCapabilityLookup(out, err, eng, words.subspan(1), json);
  return pluginCapabilitySelect(out, err, eng, words.subspan(1), json);
}

int checkPluginStaticPlayerWords(std::ostream& err, std::span<const std::string> words) {
  if (words.empty()) return pluginUsage(err, kStaticPlayerUsage);
  if (words[0] != "inspect") {
    err << "zar: unknown plugin static-player command " << base::Quote(words[0]) << "\n";
    return 2;
  }
  return words.size() == 2 ? 0 : pluginUsage(err, kStaticPlayerUsage);
}

int cmdPluginStaticPlayer(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                          const pluginOptions& opts) {
  if (int code = checkPluginStaticPlayerWords(err, words)) return code;
  auto report = eng.Plugins().PluginStaticPlayerInspect(words[1], opts.digest);
  if (!report) return writePluginProblem(out, err, report.error(), opts.verbose);
  if (opts.json) return writeJSON(out, err, *report);
  out << "plugin " << report->PluginID << " static player\n";
  out << "  digest: " << report->ContentDigest << "\n";
  if (!report->Enabled) {
    out << "  enabled: false\n";
    if (!report->ExemptReason.empty()) out << "  exempt: " << report->ExemptReason << "\n";
    return 0;
  }
  out << "  enabled: true\n" << "  root: " << report->Root << "\n" << "  manifest: " << report->ManifestPath << "\n";
  const json::Value* id = report->Manifest ? report->Manifest->Get("id") : nullptr;
  if (id && id->IsString() && !id->AsString().empty()) out << "  player id: " << id->AsString() << "\n";
  out << "  members: " << report->Members.size() << "\n";
  for (const std::string& m : report->Members) out << "    " << m << "\n";
  return 0;
}

Result<std::string> resolveDevPackage(std::string_view word) {
  const std::string path(base::TrimSpace(word));
  if (path.empty()) return Fail("plugin dev requires PATH");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (hasPackageExtension(path, true)) return path;
    return Fail("PATH must be a plugin source directory or .vizediraz file");
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(path) / "build.sh", ec))) {
    ZAR_CHECK(runBuildScript(path));
  }
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Fail(base::OsErr("open", path, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (hasPackageExtension(name, false)) names.push_back(name);
  }
  if (ec) return Fail(base::OsErr("readdir", path, ec.value()));
  if (names.empty()) return Fail(Sprintf("no .vizediraz archive found in %s (run build.sh first)", path));
  std::ranges::sort(names);
  // A folder holding several packages means the one named after it, else the first.
  std::string chosen = names.front();
  std::filesystem::path folder = std::filesystem::absolute(path, ec).lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::string own = folder.filename().string();
  if (std::ranges::find(names, own + std::string(kPackageExtension)) != names.end()) {
    chosen = own + std::string(kPackageExtension);
  }
  return (std::filesystem::path(path) / chosen).string();
}

int cmdPluginDev(std::ostream& out, std::ostream& err, const std::string& root, const pluginOptions& opts) {
  if (opts.args.size() != 2) return pluginUsage(err, kDevUsage);
  const std::string project = opts.project.empty() ? root : opts.project;
  // Resolved before the project opens, so the build script runs even when it cannot.
  auto pkg = resolveDevPackage(opts.args[1]);
  if (!pkg) return failWith(err, pkg.error(), 1);
  auto opened = openEngine(err, project);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto stage = stagePluginPath(*eng, *pkg);
  if (!stage) return writePluginFileOrProblem(out, err, stage.error(), opts.verbose);
  auto rec = eng->Plugins().PluginDev(stage->Token, stage->ArchiveDigest, stage->ContentDigest, "");
  if (!rec) {
    // The stage is this command's own: a failed install leaves none behind.
    (void)eng->Plugins().PluginDropStage(stage->Token);
    return writePluginProblem(out, err, rec.error(), opts.verbose);
  }
  if (opts.json) return writeJSON(out, err, *rec);
  out << "dev " << rec->ID << "  " << rec->ContentDigest << "  enabled\n";
  return 0;
}

}  // namespace zar::cli
