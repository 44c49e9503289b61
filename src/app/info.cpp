// Project information and health, the keyboard shortcut setting and the per-volume
// figures of the statistics. The configuration copy is read under mu_, the scan state
// under its own lock, never both at once.
#include <string>
#include <utility>

#include "app/engine.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/chords.h"
#include "config/writer.h"
#include "files/index/store.h"
#include "project/project.h"
#include "users/users.h"
#include "version/version.h"

namespace zar::app {

namespace {

// The build facts of the version record: program version, revision, build time,
// compiler and "<os>/<arch>", one per line.
struct BuildFacts {
  std::string version, commit, built, toolchain, os, arch;
};

BuildFacts buildFacts() {
  BuildFacts f;
  std::vector<std::string> lines = base::Split(version::String(), "\n");
  auto after = [&](size_t i, std::string_view prefix) -> std::string {
    if (i >= lines.size()) return {};
    std::string_view line = lines[i];
    if (base::HasPrefix(line, prefix)) line.remove_prefix(prefix.size());
    return std::string(base::TrimSpace(line));
  };
  f.version = after(0, "zar ");
  f.commit = after(1, "commit ");
  f.built = after(2, "built ");
  f.toolchain = after(3, "");
  std::string platform = after(4, "");
  auto slash = platform.find('/');
  f.os = platform.substr(0, slash);
  if (slash != std::string::npos) f.arch = platform.substr(slash + 1);
  return f;
}

bool authEnabled(const std::string& root) {
  std::optional<Error> err;
  bool on = users::Enabled(root, &err);
  return on && !err;
}

}  // namespace

std::pair<int, bool> Engine::workerInfo() const {
  // The job runner is always the in-process one until the worker pool lands.
  return {0, true};
}

Result<app::Info> Engine::Info() {
  static const BuildFacts facts = buildFacts();
  app::Info out;
  out.Root = Root;
  out.Config = base::Join(project::Dir(Root), "config.toml");
  out.Store = storePath();
  out.Version = facts.version;
  out.Commit = facts.commit;
  out.Built = facts.built;
  out.Go = facts.toolchain;
  out.OS = facts.os;
  out.Arch = facts.arch;
  {
    std::lock_guard lk(mu_);
    out.Name = cfg_.Project.Name;
    out.ReadOnly = cfg_.Server.ReadOnly;
    out.Features = {{"tags", cfg_.Features.Tags},
                    {"canvases", cfg_.Features.Canvases},
                    {"convert", cfg_.Features.Convert},
                    {"plugins", cfg_.Features.Plugins}};
    auto [layout, shot] = cfg_.Keys.Resolved();
    out.Keys.LayoutCycle = std::move(layout);
    out.Keys.Screenshot = std::move(shot);
    out.Plugins.Catalog = std::string(base::TrimSpace(cfg_.Plugins.Catalog));
  }
  out.Scan = GetScanStatus();
  out.Auth = authEnabled(Root);
  std::tie(out.Workers, out.WorkersLocal) = workerInfo();

  std::shared_ptr<files::Store> st;
  {
    std::lock_guard lk(mu_);
    auto opened = ensureStore(false);
    if (!opened) return Fail(opened.error());
    st = std::move(*opened);
  }
  if (st) {
    auto meta = st->MetaVolume("home");
    if (!meta) return Fail(meta.error());
    if (*meta) out.ScannedAt = (*meta)->ScannedAt;
  }
  return out;
}

app::Health Engine::Health() {
  app::Health h;
  {
    std::lock_guard lk(mu_);
    h.Name = cfg_.Project.Name;
    h.ReadOnly = cfg_.Server.ReadOnly;
  }
  h.Auth = authEnabled(Root);
  h.Scan = GetScanStatus();
  std::tie(h.Workers, h.WorkersLocal) = workerInfo();
  return h;
}

app::Health HealthOf(Engine* e) {
  if (!e) return app::Health{};
  return e->Health();
}

Result<app::Info> Engine::SetKey(std::string_view name, std::string_view chord) {
  std::string key(base::TrimSpace(name));
  if (key != "layoutCycle" && key != "screenshot") return Fail(Errorf("config: unknown key %q", key));
  auto normal = config::NormalizeChord(chord);
  if (!normal) return Fail(normal.error());
  ZAR_CHECK(config::SetString(Root, "keys", key, *normal));
  {
    std::lock_guard lk(mu_);
    std::string value = *normal;
    if (value.empty()) value = key == "layoutCycle" ? "mod+\\" : "mod+shift+s";
    (key == "layoutCycle" ? cfg_.Keys.LayoutCycle : cfg_.Keys.Screenshot) = std::move(value);
  }
  return Info();
}

Result<std::vector<VolumeMeta>> Engine::statsVolumeMetaLocked() {
  auto list = listVolumesLocked();
  if (!list) return Fail(list.error());
  std::vector<VolumeMeta> out;
  out.reserve(list->size());
  for (const auto& v : *list) {
    VolumeMeta m;
    m.ID = v.ID;
    m.Name = v.Name;
    m.Home = v.Home;
    m.ScannedAt = v.ScannedAt;
    auto st = ensureVolumeIndexLocked(v.ID, false);
    if (!st) return Fail(st.error());
    if (*st) {
      auto meta = (*st)->MetaVolume(v.ID);
      if (!meta) return Fail(meta.error());
      if (*meta) {
        m.Directories = (*meta)->Directories;
        m.ScannedAt = (*meta)->ScannedAt;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zar::app
