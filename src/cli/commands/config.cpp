#include "cli/commands/config.h"

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <vector>

#include "app/engine.h"
#include "app/maps/project_maps.h"
#include "app/menus/project_menus.h"
#include "app/reads/project_reads.h"
#include "app/shell/project_shell.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "config/config.h"

namespace zar::cli {

namespace {

Basemap toBasemap(const app::MapsBasemap& m) { return {m.Mode, m.Live, m.PlaceDir, m.Fallback, m.Banner}; }

// The engine's effective basemap.
Result<Basemap> engineBasemap(app::Engine& engine) { return toBasemap(engine.Maps().MapsBasemap()); }

// A new mode that keeps the stored live settings.
Result<Basemap> setEngineBasemapMode(app::Engine& engine, std::string_view mode) {
  return toBasemap(ZAR_TRY(engine.Maps().SetMapsBasemap(mode, "", "", "")));
}

BasemapAccess& basemapAccess() {
  static BasemapAccess access{engineBasemap, setEngineBasemapMode};
  return access;
}

struct summary {
  config::Keys keys;
  Basemap maps;
  menus::View menus;
  std::string name;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("keys", &summary::keys), Field("maps", &summary::maps),
                        Field("menus", &summary::menus), Field("name", &summary::name));
  }
};

struct nameOnly {
  std::string name;
  static constexpr auto JsonFields() { return json::Fields(json::Field("name", &nameOnly::name)); }
};

int engineFailure(std::ostream& err, const Error& e) {
  err << "zar: " << e.Message() << "\n";
  return 1;
}

config::Keys resolvedKeys(const config::Keys& k) {
  auto [layout, shot] = k.Resolved();
  return config::Keys{layout, shot};
}

std::string joinResolved(const std::vector<menus::Resolved>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.ID);
  return base::JoinStrings(ids, " ");
}

int writeConfig(std::ostream& out, std::ostream& err, app::Engine& eng, bool json) {
  config::Config cfg = eng.ConfigSnapshot();
  auto view = eng.Menus().Menus({true, true});
  if (!view) return engineFailure(err, view.error());
  auto maps = basemapAccess().Read(eng);
  if (!maps) return engineFailure(err, maps.error());
  summary s{resolvedKeys(cfg.Keys), *maps, *view, cfg.Project.Name};
  if (json) return writeJSON(out, err, s);
  out << fmt::format("{:<18} {}\n", "name", s.name);
  out << fmt::format("{:<18} {}\n", "keys.layoutCycle", s.keys.LayoutCycle);
  out << fmt::format("{:<18} {}\n", "keys.screenshot", s.keys.Screenshot);
  out << fmt::format("{:<18} {}\n", "maps.mode", s.maps.Mode);
  out << fmt::format("{:<18} {}\n", "menus.bar", joinResolved(s.menus.Bar));
  out << fmt::format("{:<18} {}\n", "menus.menu", joinResolved(s.menus.Menu));
  return 0;
}

int cmdConfigName(std::ostream& out, std::ostream& err, app::Engine& eng, const std::vector<std::string>& args,
                  bool json) {
  if (args.size() > 1) {
    err << "zar: usage: zar config name [NAME]\n";
    return 2;
  }
  std::string name;
  if (args.empty()) {
    name = eng.ConfigSnapshot().Project.Name;
  } else {
    auto info = eng.Shell().SetProjectName(args[0]);
    if (!info) return engineFailure(err, info.error());
    name = info->Name;
  }
  if (json) return writeJSON(out, err, nameOnly{name});
  out << (args.empty() ? name : fmt::format("name is {}.", name)) << "\n";
  return 0;
}

int cmdConfigKeys(std::ostream& out, std::ostream& err, app::Engine& eng, const std::vector<std::string>& args,
                  bool json) {
  if (!args.empty() && args[0] != "layoutCycle" && args[0] != "screenshot") {
    err << "zar: unknown key " << base::Quote(args[0]) << "\n";
    return 2;
  }
  if (args.size() > 2) {
    err << "zar: usage: zar config keys [ID [CHORD]]\n";
    return 2;
  }
  if (args.empty()) {
    config::Keys keys = resolvedKeys(eng.ConfigSnapshot().Keys);
    if (json) return writeJSON(out, err, keys);
    out << fmt::format("{:<14} {}\n", "layoutCycle", keys.LayoutCycle);
    out << fmt::format("{:<14} {}\n", "screenshot", keys.Screenshot);
    return 0;
  }
  const std::string& id = args[0];
  std::string chord;
  if (args.size() == 1) {
    chord = eng.ConfigSnapshot().Keys.Get(id);
  } else {
    auto info = eng.Reads().SetKey(id, args[1]);
    if (!info) return engineFailure(err, info.error());
    chord = info->Keys.Get(id);
  }
  if (json) return writeJSON(out, err, std::map<std::string, std::string>{{id, chord}});
  out << (args.size() == 1 ? chord : fmt::format("keys.{} is {}.", id, chord)) << "\n";
  return 0;
}

int cmdConfigMaps(std::ostream& out, std::ostream& err, app::Engine& eng, const std::vector<std::string>& args,
                  bool json) {
  if (args.size() > 1) {
    err << "zar: usage: zar config maps [MODE]\n";
    return 2;
  }
  auto view = args.empty() ? basemapAccess().Read(eng) : basemapAccess().SetMode(eng, args[0]);
  if (!view) return engineFailure(err, view.error());
  if (json) return writeJSON(out, err, *view);
  out << (args.empty() ? view->Mode : fmt::format("maps.mode is {}.", view->Mode)) << "\n";
  return 0;
}

int cmdConfigMenus(std::ostream& out, std::ostream& err, app::Engine& eng, const std::vector<std::string>& args,
                   bool json) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "reset")) {
    err << "zar: usage: zar config menus [reset] [--json]\n";
    return 2;
  }
  const bool reset = args.size() == 1;
  auto view = reset ? eng.Menus().ResetMenus({true, true}) : eng.Menus().Menus({true, true});
  if (!view) return engineFailure(err, view.error());
  if (json) return writeJSON(out, err, *view);
  if (reset) {
    out << "menus reset.\n";
    return 0;
  }
  out << fmt::format("{:<8} {}\n", "bar", joinResolved(view->Bar));
  out << fmt::format("{:<8} {}\n", "menu", joinResolved(view->Menu));
  if (!view->Hidden.empty()) {
    std::vector<std::string> ids;
    for (const auto& item : view->Hidden) ids.push_back(item.ID);
    out << fmt::format("{:<8} {}\n", "hidden", base::JoinStrings(ids, " "));
  }
  return 0;
}

}  // namespace

void setBasemapAccess(BasemapAccess access) {
  BasemapAccess& slot = basemapAccess();
  slot.Read = access.Read ? std::move(access.Read) : engineBasemap;
  slot.SetMode = access.SetMode ? std::move(access.SetMode) : setEngineBasemapMode;
}

int cmdConfig(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> pos;
  if (!jsonAndWords(err, args, json, pos)) return 2;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (pos.empty()) return writeConfig(out, err, *eng, json);
  const std::string key = pos[0];
  pos.erase(pos.begin());
  if (key == "name") return cmdConfigName(out, err, *eng, pos, json);
  if (key == "keys") return cmdConfigKeys(out, err, *eng, pos, json);
  if (key == "maps") return cmdConfigMaps(out, err, *eng, pos, json);
  if (key == "menus") return cmdConfigMenus(out, err, *eng, pos, json);
  err << "zar: unknown config key " << base::Quote(key) << "\n";
  return 2;
}

int runConfig(const Invocation& inv) { return cmdConfig(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
