#include "cli/commands/maps.h"

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/engine.h"
#include "app/maps/project_maps.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kPlaceUsage = "usage: zar maps place --lon LON --lat LAT [--hint TEXT] [--dir DIR]";
constexpr std::string_view kMoveUsage = "usage: zar maps move PATH --lon LON --lat LAT [--hint TEXT]";

// What place and move share: the coordinate and hint flags, and the one flag or word
// each has of its own.
struct pointFlags {
  std::string Hint;
  std::optional<double> Lon, Lat;
  std::string Dir;                  // place: --dir
  std::optional<std::string> Path;  // move: the one positional word
};

Result<pointFlags> readPointFlags(std::span<const std::string> args, bool place) {
  const std::string_view usage = place ? kPlaceUsage : kMoveUsage;
  pointFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!base::HasPrefix(a, "-")) {
      if (place || f.Path) return Fail(Error(std::string(usage)));
      f.Path = a;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string> value;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = std::string_view(a).substr(0, eq);
      value = a.substr(eq + 1);
    }
    const bool known = name == "--lon" || name == "--lat" || name == "--hint" || (place && name == "--dir");
    if (!known) return Fail(Error(std::string(usage)));
    if (!value) {
      if (i + 1 >= args.size()) return Fail(Error(std::string(usage)));
      value = args[++i];
    }
    if (name == "--lon" || name == "--lat") {
      app::parsedCoord c = app::parseExactNumber(*value);
      if (!c.OK) return Fail(Error("maps: bad " + std::string(name)));
      (name == "--lon" ? f.Lon : f.Lat) = c.Value;
    } else if (name == "--hint") {
      f.Hint = *value;
    } else {
      f.Dir = *value;
    }
  }
  if (!f.Lon || !f.Lat || (!place && !f.Path)) return Fail(Error(std::string(usage)));
  return f;
}

}  // namespace

Result<placeFlags> parsePlaceFlags(std::span<const std::string> args) {
  pointFlags f = ZAR_TRY(readPointFlags(args, true));
  return placeFlags{f.Dir, f.Hint, *f.Lon, *f.Lat};
}

Result<moveFlags> parseMoveFlags(std::span<const std::string> args) {
  pointFlags f = ZAR_TRY(readPointFlags(args, false));
  return moveFlags{*f.Path, f.Hint, *f.Lon, *f.Lat};
}

int cmdMaps(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  const std::vector<std::string> words = withoutJSONSwitch(args, json);
  if (words.empty()) {
    err << "zar: usage: zar maps list|add|rm|place|move\n";
    return 2;
  }
  const std::string sub = words.front();
  if (sub != "list" && sub != "add" && sub != "rm" && sub != "place" && sub != "move") {
    err << "zar: unknown maps command " << base::Quote(sub) << "\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  app::ProjectMaps& maps = eng->Maps();
  const std::span<const std::string> rest = std::span<const std::string>(words).subspan(1);

  if (sub == "list") {
    std::vector<::zar::maps::Info> packs = maps.Packs();
    if (json) return writeJSON(out, err, packs);
    for (const auto& p : packs) {
      out << p.Name << "  " << (p.Present ? "on disk" : p.Download ? "downloadable" : "catalogue") << "\n";
    }
    return 0;
  }
  if (sub == "add" || sub == "rm") {
    if (rest.size() != 1) {
      err << "zar: usage: zar maps " << sub << " NAME\n";
      return 2;
    }
    if (sub == "rm") {
      if (auto st = maps.RemoveMap(rest[0]); !st) return failWith(err, st.error());
      return 0;
    }
    auto info = maps.AddMap(rest[0]);
    if (!info) return failWith(err, info.error());
    if (json) return writeJSON(out, err, *info);
    out << info->Name << "  " << info->Source << "\n";
    return 0;
  }

  auto finish = [&](const Result<app::PlacedLocation>& placed) {
    if (!placed) return failWith(err, placed.error());
    if (json) return writeJSON(out, err, *placed);
    out << placed->Path << "  " << placed->Title << "\n";
    return 0;
  };
  if (sub == "place") {
    auto f = parsePlaceFlags(rest);
    if (!f) return failWith(err, f.error(), 2);
    return finish(maps.PlaceLocation(base::Context::Background(), f->Dir, f->Hint, f->Lon, f->Lat));
  }
  auto f = parseMoveFlags(rest);
  if (!f) return failWith(err, f.error(), 2);
  return finish(maps.MoveLocation(base::Context::Background(), f->Path, f->Hint, f->Lon, f->Lat));
}

int runMaps(const Invocation& inv) { return cmdMaps(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
