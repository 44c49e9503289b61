// The project information, brand, statistics, scan, cache and shell status routes.
#include "server/api/project/info.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "app/activity/project_activity.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/reads.h"
#include "app/reads/project_reads.h"
#include "app/shell/project_shell.h"
#include "app/stats/project_stats.h"
#include "base/context.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/errors.h"
#include "project/init.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/server.h"

namespace zar::server::api::project {

namespace {

struct PluginsPatch {
  std::optional<std::string> Catalog;
  static constexpr auto JsonFields() { return json::Fields(json::Field("catalog", &PluginsPatch::Catalog)); }
};

struct ProjectPatch {
  std::optional<std::string> Name;
  std::optional<std::map<std::string, std::optional<std::string>>> Keys;
  std::optional<PluginsPatch> Plugins;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &ProjectPatch::Name), Field("keys", &ProjectPatch::Keys),
                        Field("plugins", &ProjectPatch::Plugins));
  }
};

struct FlushRequest {
  bool Stats = false;
  bool Inspect = false;
  bool Types = false;
  bool All = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("stats", &FlushRequest::Stats), Field("inspect", &FlushRequest::Inspect),
                        Field("types", &FlushRequest::Types), Field("all", &FlushRequest::All));
  }
};

// The members of the project record that its PATCH writes.
struct SettingsView {
  std::string Name;
  config::Keys Keys;
  app::ProjectPluginsInfo Plugins;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &SettingsView::Name), Field("keys", &SettingsView::Keys),
                        Field("plugins", &SettingsView::Plugins));
  }
};

struct StatusOK {
  std::string Status = "ok";
  static constexpr auto JsonFields() { return json::Fields(json::Field("status", &StatusOK::Status)); }
};

void serveBrand(net::ResponseWriter& w, const Result<std::string>& data, std::string_view type) {
  if (!data) {
    if (data.error().Is(files::ErrPathEscapes)) return writeText(w, 400, data.error().Message());
    return writeErr(w, data.error());
  }
  w.Headers().Set("Content-Type", type);
  w.Headers().Set("Cache-Control", "private, no-cache");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

}  // namespace

std::string SettingsVersion(const app::Info& info) {
  auto tagged = jsonETag(SettingsView{info.Name, info.Keys, info.Plugins});
  return tagged ? tagged->Tag : std::string();
}

void handlePatchProject(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  ProjectPatch patch;
  if (auto st = decodeJSON(r, patch); !st) return writeText(w, 400, st.error().Message());
  if (!patch.Name && (!patch.Keys || patch.Keys->empty()) && !patch.Plugins) {
    return writeText(w, 400, "name, keys, or plugins is required");
  }
  // The version check and the writes are one step for this server's clients, so two
  // saves made from the same version cannot both pass the check.
  static std::mutex patch_mu;
  std::lock_guard lock(patch_mu);
  if (std::string want = std::string(base::TrimSpace(r.Headers.Get("If-Match"))); !want.empty()) {
    auto now = e.Reads().Info();
    if (!now) return writeErr(w, now.error());
    if (!matchesTag(want, SettingsVersion(*now))) {
      return writeText(w, 409, "project settings changed since they were read");
    }
  }
  std::optional<app::Info> last;
  if (patch.Name) {
    auto info = e.Shell().SetProjectName(*patch.Name);
    if (!info) return writeErr(w, info.error());
    last = std::move(*info);
  }
  if (patch.Keys) {
    for (const auto& [id, chord] : *patch.Keys) {
      if (!chord) continue;
      auto info = e.Reads().SetKey(id, *chord);
      if (!info) {
        const std::string& msg = info.error().Message();
        if (base::HasPrefix(msg, "config: shortcut") || base::HasPrefix(msg, "config: unknown key") ||
            base::HasPrefix(msg, "config: empty token")) {
          return writeText(w, 400, msg);
        }
        return writeErr(w, info.error());
      }
      last = std::move(*info);
    }
  }
  if (patch.Plugins) {
    auto info = e.Shell().SetPluginCatalog(patch.Plugins->Catalog.value_or(""));
    if (!info) {
      const std::string& msg = info.error().Message();
      if (base::HasPrefix(msg, "config: plugin catalog URL")) return writeText(w, 400, msg);
      return writeErr(w, info.error());
    }
    last = std::move(*info);
  }
  // Keys that were all null change nothing: answer the record as it stands.
  if (!last) {
    auto info = e.Reads().Info();
    if (!info) return writeErr(w, info.error());
    last = std::move(*info);
  }
  s.projectInfo(*last, r);
  w.Headers().Set("X-Zar-Version", SettingsVersion(*last));
  writeJSON(w, *last);
}

void handleIcon(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  serveBrand(w, zar::project::ReadIcon(e.Root), "image/svg+xml");
}

void handleAbout(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  serveBrand(w, zar::project::ReadAbout(e.Root), "text/markdown; charset=utf-8");
}

void handleTheme(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  serveBrand(w, zar::project::ReadTheme(e.Root), "text/css; charset=utf-8");
}

void handleRecent(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  // The engine takes 0 or less as its default and caps the rest.
  int64_t limit = std::clamp<int64_t>(queryInt64(r.Query().Get("limit")), -1, 1 << 20);
  auto recs = e.Activity().Recent(r.Context(), static_cast<int>(limit));
  if (!recs) return writeErr(w, recs.error());
  writeJSON(w, *recs);
}

void handleActivity(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto a = e.Activity().Activity(r.Context());
  if (!a) return writeErr(w, a.error());
  writeJSON(w, *a);
}

void handleStats(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> exclude = volumeQueryIDs(r, "excludeVolumes");
  auto st = e.Stats().stats(r.Context(), exclude, true);
  if (!st) return writeErr(w, st.error());
  std::string tag = e.Stats().StatsETag(exclude);
  if (!tag.empty() && answeredNotModified(w, r, tag)) return;
  writeJSON(w, *st);
}

void handleScan(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  (void)readBodyPrefix(r, kJSONBodyCap);
  // The scan outlives the request, so it keeps the request's values but not its end.
  bool started = e.Index().StartScanVolume(base::WithoutCancel(r.Context()), "home");
  app::ScanStatus status = e.Index().GetScanStatus();
  w.WriteHeader(started ? 202 : 409);
  writeJSON(w, status);
}

void handleScanStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Index().GetScanStatus());
}

void handleCacheFlush(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  FlushRequest req;
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  if (!base::TrimSpace(body).empty()) {
    // A body the client got wrong is its mistake, not the server's: 400, not 500.
    if (auto st = json::Decode(firstJSONValue(body), req, {.strict = true}); !st) {
      return writeText(w, 400, st.error().Message());
    }
  }
  if (auto st = e.Index().FlushCache(req.Stats, req.Inspect, req.Types, req.All); !st) {
    return writeErr(w, st.error());
  }
  writeJSON(w, StatusOK{});
}

void handleShellStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Shell().ShellStatus());
}

const RowTable& InfoRoutes() {
  static const RowTable table{{
    {.Method = "GET", .Path = "/healthz", .Handler = "handleHealth", .WritesNothing = true},
    {"GET", "/api/v1/project", "handleProject", {Protect("read")}},
    {"PATCH", "/api/v1/project", "handlePatchProject", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/icon", "handleIcon", {}},
    {"GET", "/api/v1/about", "handleAbout", {Protect("read")}},
    {"GET", "/api/v1/theme.css", "handleTheme", {}},
    {"GET", "/api/v1/stats", "handleStats", {Protect("read")}},
    {"POST", "/api/v1/cache/flush", "handleCacheFlush", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/status/summary", "handleShellStatus", {Protect("read")}},
    {"GET", "/api/v1/recent", "handleRecent", {Protect("read")}},
    {"GET", "/api/v1/activity", "handleActivity", {Protect("read")}},
    {"POST", "/api/v1/scan", "handleScan", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/scan", "handleScanStatus", {Protect("read")}},
  }, {
    {"handleHealth", OnServer<&Server::handleHealth>},
    {"handleProject", OnServer<&Server::handleProject>},
    {"handlePatchProject", OnEngine<&handlePatchProject>},
    {"handleIcon", OnEngine<&handleIcon>},
    {"handleAbout", OnEngine<&handleAbout>},
    {"handleTheme", OnEngine<&handleTheme>},
    {"handleRecent", OnEngine<&handleRecent>},
    {"handleActivity", OnEngine<&handleActivity>},
    {"handleStats", OnEngine<&handleStats>},
    {"handleScan", OnEngine<&handleScan>},
    {"handleScanStatus", OnEngine<&handleScanStatus>},
    {"handleCacheFlush", OnEngine<&handleCacheFlush>},
    {"handleShellStatus", OnEngine<&handleShellStatus>},
  }};
  return table;
}

}  // namespace zar::server::api::project
