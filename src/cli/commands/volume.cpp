#include "cli/commands/volume.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/migrate/path_migration.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "virtualvolume/provider.h"

namespace zar::cli {

namespace {

constexpr std::string_view kVolumeUsage =
    "zar: usage: zar volume list|add|expand|set|check|scan|rm|rename|migrate-paths\n";
constexpr std::string_view kAddUsage =
    "usage: zar volume add ID PATH [--name NAME] | zar volume add ID --kind virtual --provider PROVIDER --source ZAR "
    "[--name NAME]";
constexpr std::string_view kAddVirtualUsage =
    "usage: zar volume add ID --kind virtual --provider PROVIDER --source ZAR [--name NAME]";
constexpr std::string_view kExpandUsage =
    "usage: zar volume expand ID [--parent ZAR] [--max-children N] [--max-depth N] [--json]";
constexpr std::string_view kSetUsage =
    "usage: zar volume set ID [--path PATH] [--name NAME] [--index-mode shared|sharded] [--read-only|--writable] "
    "[--json]";
constexpr std::string_view kRmUsage = "usage: zar volume rm ID [--confirm] [--json]";
constexpr std::string_view kVolumeCheckUsage = "zar: usage: zar volume check ID [--json]\n";
constexpr std::string_view kScanUsage = "zar: usage: zar volume scan ID\n";
constexpr std::string_view kRenameUsage = "zar: usage: zar volume rename ID NEWID [--json]\n";

constexpr std::array<std::string_view, 9> kVolumeSubcommands = {"list", "add", "expand", "set",          "check",
                                                          "scan", "rm",  "rename", "migrate-paths"};

const char* boolText(bool v) { return v ? "true" : "false"; }

// A decimal integer with an optional sign.
Result<int64_t> parseCount(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing %q: value out of range", text));
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(Errorf("parsing %q: invalid syntax", text));
  }
  return v;
}

std::optional<app::VolumeInfo> listed(const std::vector<app::VolumeInfo>& volumes, std::string_view id) {
  for (const app::VolumeInfo& v : volumes) {
    if (v.ID == id) return v;
  }
  return std::nullopt;
}

int volumeList(std::ostream& out, std::ostream& err, app::Engine& eng, bool json) {
  auto volumes = eng.Volumes().ListVolumes();
  if (!volumes) return failWith(err, volumes.error(), 1);
  if (json) return writeJSON(out, err, *volumes);
  for (const app::VolumeInfo& v : *volumes) {
    std::string display = !v.Name.empty() ? v.Name : (v.Home ? "home" : "");
    out << v.ID << "  ";
    if (!display.empty()) out << display << "  ";
    out << v.Path << "\n";
  }
  return 0;
}

int volumeAdd(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words, bool json) {
  auto a = parseVolumeAddArgs(words);
  if (!a) return failWith(err, a.error(), 2);
  auto added = a->Kind == "virtual"
                   ? eng.Virtual().AddVirtualVolume(a->ID, a->Provider, a->Source, a->Name)
                   : eng.Volumes().AddVolumeWithOptions(a->ID, a->Path, a->Name, a->IndexMode, a->ReadOnly);
  if (!added) return failWith(err, added.error(), 1);
  if (json) return writeJSON(out, err, *added);
  writeVolumeInfo(out, *added);
  return 0;
}

int volumeExpand(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                 bool json) {
  auto a = parseVolumeExpandArgs(words);
  if (!a) return failWith(err, a.error(), 2);
  virtualvolume::Caps caps;
  caps.MaxChildren = a->MaxChildren;
  caps.MaxDepth = a->MaxDepth;
  auto expanded = eng.Virtual().ExpandVirtualVolume(base::Context::Background(), a->ID, a->Parent, caps);
  if (!expanded) return failWith(err, expanded.error(), 1);
  if (json) return writeJSON(out, err, *expanded);
  out << expanded->VolumeID << "  " << expanded->ParentZar << "  indexed=" << expanded->Indexed << "\n";
  return 0;
}

int volumeSet(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words, bool json) {
  auto a = parseVolumeSetArgs(words);
  if (!a) return failWith(err, a.error(), 2);
  if (a->Path.empty() && !a->HasName && !a->HasIndexMode && !a->HasReadOnly) {
    err << "zar: " << kSetUsage << "\n";
    return 2;
  }
  auto current_of = [&]() -> std::optional<app::VolumeInfo> {
    auto volumes = eng.Volumes().ListVolumes();
    if (!volumes) {
      failWith(err, volumes.error(), 1);
      return std::nullopt;
    }
    auto v = listed(*volumes, a->ID);
    if (!v) err << "zar: volume " << base::Quote(a->ID) << " not found\n";
    return v;
  };
  std::optional<app::VolumeInfo> current;
  if (!a->Path.empty() || a->HasName) {
    std::string path = a->Path;
    std::string name = a->Name;
    if (a->Path.empty() || !a->HasName) {
      current = current_of();
      if (!current) return 1;
      if (path.empty()) path = current->Path;
      if (!a->HasName) name = current->Name;
    }
    auto set = eng.Volumes().SetVolume(a->ID, path, name);
    if (!set) return failWith(err, set.error(), 1);
    current = *set;
  } else {
    current = current_of();
    if (!current) return 1;
  }
  if (a->HasIndexMode || a->HasReadOnly) {
    auto set = eng.Volumes().SetVolumePolicy(a->ID, a->HasIndexMode ? a->IndexMode : current->IndexMode,
                                             a->HasReadOnly ? a->ReadOnly : current->ReadOnly);
    if (!set) return failWith(err, set.error(), 1);
    current = *set;
  }
  if (json) return writeJSON(out, err, *current);
  out << current->ID << "  ";
  if (!current->Name.empty()) out << current->Name << "  ";
  out << current->Path << "\n";
  return 0;
}

int volumeCheck(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words, bool json) {
  if (words.size() != 1) {
    err << kVolumeCheckUsage;
    return 2;
  }
  auto check = eng.Volumes().CheckVolume(words[0]);
  if (!check) return failWith(err, check.error(), 1);
  if (json) {
    if (writeJSON(out, err, *check) != 0) return 1;
  } else {
    writeVolumeCheck(out, *check);
  }
  return check->OK ? 0 : 1;
}

int volumeScan(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words) {
  if (words.size() != 1) {
    err << kScanUsage;
    return 2;
  }
  // Media work of the scan runs in worker children, started when the scan sends its
  // first job (none with [jobs] workers negative: it then runs in this process).
  eng.StartWorkersOnFirstJob();
  auto display = watchScanProgress(eng, err);
  auto [totals, status] = eng.Index().ScanVolumeWithOptions(base::Context::Background(), words[0]);
  // The summary waits for the display to finish, so it never mixes with a progress line.
  display->Stop();
  if (!status) return failWith(err, status.error(), 1);
  return writeScanTotals(out, err, totals);
}

int volumeRm(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words, bool json) {
  auto a = parseVolumeRmArgs(words);
  if (!a) return failWith(err, a.error(), 2);
  auto counts = eng.Volumes().RemoveVolume(a->ID, a->Confirm);
  if (!counts) return failWith(err, counts.error(), 1);
  if (json) return writeJSON(out, err, *counts);
  writeVolumeImpact(out, *counts);
  return 0;
}

int volumeRename(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                 bool json) {
  if (words.size() != 2) {
    err << kRenameUsage;
    return 2;
  }
  auto counts = eng.Volumes().RenameVolume(words[0], words[1]);
  if (!counts) return failWith(err, counts.error(), 1);
  if (json) return writeJSON(out, err, *counts);
  writeVolumeRenameCounts(out, *counts);
  return 0;
}

int volumeMigratePaths(std::ostream& out, std::ostream& err, app::Engine& eng, bool json) {
  auto counts = eng.Migration().MigratePaths(base::Context::Background());
  if (!counts) return failWith(err, counts.error(), 1);
  if (json) return writeJSON(out, err, *counts);
  writePathMigrateCounts(out, *counts);
  return 0;
}

}  // namespace

Result<VolumeAddArgs> parseVolumeAddArgs(std::span<const std::string> words) {
  if (words.empty()) return Fail(Error(std::string(kAddUsage)));
  VolumeAddArgs a;
  a.ID = words[0];
  size_t i = 1;
  if (words.size() > 1 && (words[1].empty() || !base::HasPrefix(words[1], "-"))) {
    a.Path = words[1];
    i = 2;
  }
  // After the id and the path only flags follow: a second positional word is refused.
  ZAR_CHECK(Flags()
                .Value("--kind", a.Kind)
                .Value("--provider", a.Provider)
                .Value("--source", a.Source)
                .Value("--name", a.Name)
                .Value("--index-mode", a.IndexMode)
                .Switch("--read-only", a.ReadOnly)
                .Read(words.subspan(i)));
  if (a.Kind == "virtual") {
    if (!a.Path.empty()) return Fail(Error("virtual volume add does not take PATH; use --source"));
    if (a.Provider.empty() || a.Source.empty()) return Fail(Error(std::string(kAddVirtualUsage)));
  } else {
    if (a.Path.empty()) return Fail(Error(std::string(kAddUsage)));
    if (!a.Provider.empty() || !a.Source.empty()) {
      return Fail(Error("path volume add does not take --provider or --source"));
    }
  }
  return a;
}

Result<VolumeSetArgs> parseVolumeSetArgs(std::span<const std::string> words) {
  if (words.empty()) return Fail(Error(std::string(kSetUsage)));
  VolumeSetArgs a;
  a.ID = words[0];
  auto name = [&a](std::string_view v) -> Status {
    a.Name = std::string(v);
    a.HasName = true;
    return {};
  };
  auto index_mode = [&a](std::string_view v) -> Status {
    a.IndexMode = std::string(v);
    a.HasIndexMode = true;
    return {};
  };
  auto read_only = [&a](bool on) {
    return [&a, on] {
      a.ReadOnly = on;
      a.HasReadOnly = true;
    };
  };
  ZAR_CHECK(Flags()
                .Value("--path", a.Path)
                .Value("--name", name)
                .Value("--index-mode", index_mode)
                .Switch("--read-only", read_only(true))
                .Switch("--writable", read_only(false))
                .Read(words.subspan(1)));
  return a;
}

Result<VolumeExpandArgs> parseVolumeExpandArgs(std::span<const std::string> words) {
  VolumeExpandArgs a;
  std::vector<std::string> positional;
  auto count = [](std::string_view flag, int64_t& into) {
    return [flag, &into](std::string_view v) -> Status {
      auto n = parseCount(v);
      if (!n) return Fail(Errorf("%s: %w", flag, n.error()));
      into = *n;
      return {};
    };
  };
  ZAR_CHECK(Flags()
                .Value("--parent",
                       [&a](std::string_view v) -> Status {
                         a.Parent = files::MustSlash(v);
                         return {};
                       })
                .Value("--max-children", count("--max-children", a.MaxChildren))
                .Value("--max-depth", count("--max-depth", a.MaxDepth))
                .Words(positional)
                .Read(words));
  if (positional.size() != 1) return Fail(Error(std::string(kExpandUsage)));
  a.ID = positional[0];
  return a;
}

Result<VolumeRmArgs> parseVolumeRmArgs(std::span<const std::string> words) {
  VolumeRmArgs a;
  std::vector<std::string> positional;
  ZAR_CHECK(Flags().Switch("--confirm", a.Confirm).Words(positional).Read(words));
  if (positional.size() != 1) return Fail(Error(std::string(kRmUsage)));
  a.ID = positional[0];
  return a;
}

void writeVolumeInfo(std::ostream& w, const app::VolumeInfo& v) {
  w << v.ID << "  ";
  if (!v.Name.empty()) w << v.Name << "  ";
  if (v.Kind == "virtual") {
    w << v.Provider << "  " << v.Source << "\n";
  } else {
    w << v.Path << "\n";
  }
}

void writeVolumeCheck(std::ostream& w, const app::VolumeCheck& c) {
  w << c.ID << "  " << c.Path << "  ";
  if (c.OK) {
    w << "ok\n";
  } else {
    w << "not ok: " << c.Error << "\n";
  }
}

void writeVolumeImpact(std::ostream& w, const app::VolumeImpactCounts& c) {
  w << c.ID << "  files=" << c.Files << " fts=" << c.FTS << " canvasRefs=" << c.CanvasRefs
    << " articleRefs=" << c.ArticleRefs << " linkRefs=" << c.LinkRefs << " scanMeta=" << boolText(c.ScanMeta) << "\n";
}

void writeVolumeRenameCounts(std::ostream& w, const app::VolumeRenameCounts& c) {
  w << c.ID << " -> " << c.NewID << "  files=" << c.Files << " fts=" << c.FTS << " tags=" << c.Tags
    << " folders=" << c.Folders << " linkRefs=" << c.LinkRefs << " canvasRefs=" << c.CanvasRefs
    << " articleRefs=" << c.ArticleRefs << " bindings=" << c.Bindings << " objects=" << c.Objects
    << " vectors=" << c.Vectors << " scanMeta=" << boolText(c.ScanMeta) << "\n";
}

void writePathMigrateCounts(std::ostream& w, const files::PathMigrateCounts& c) {
  w << "canvasRefs=" << c.CanvasRefs << " articleRefs=" << c.ArticleRefs << " linkRefs=" << c.LinkRefs
    << " tags=" << c.Tags << " folders=" << c.Folders << " bindings=" << c.Bindings << " objects=" << c.Objects
    << " vectors=" << c.Vectors << " canvasJson=" << c.CanvasJSON << " articleJson=" << c.ArticleJSON
    << " linkJson=" << c.LinkJSON << " siteTreeJson=" << c.SiteTreeJSON << " layoutJson=" << c.LayoutJSON << "\n";
}

int cmdVolume(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> words;
  // --json may stand anywhere; every other word is the subcommand's to read.
  (void)Flags().Switch("--json", json).Words(words).KeepUnknown().Read(args);
  if (words.empty()) {
    err << kVolumeUsage;
    return 2;
  }
  const std::string& sub = words[0];
  if (std::find(kVolumeSubcommands.begin(), kVolumeSubcommands.end(), sub) == kVolumeSubcommands.end()) {
    err << "zar: unknown volume command " << base::Quote(sub) << "\n";
    return 2;
  }
  auto opened = openEngine(err, root, sub == "list" || sub == "check");
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  std::span<const std::string> rest = std::span<const std::string>(words).subspan(1);
  if (sub == "list") return volumeList(out, err, *eng, json);
  if (sub == "add") return volumeAdd(out, err, *eng, rest, json);
  if (sub == "expand") return volumeExpand(out, err, *eng, rest, json);
  if (sub == "set") return volumeSet(out, err, *eng, rest, json);
  if (sub == "check") return volumeCheck(out, err, *eng, rest, json);
  if (sub == "scan") return volumeScan(out, err, *eng, rest);
  if (sub == "rm") return volumeRm(out, err, *eng, rest, json);
  if (sub == "rename") return volumeRename(out, err, *eng, rest, json);
  return volumeMigratePaths(out, err, *eng, json);
}

int runVolume(const Invocation& inv) { return cmdVolume(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
