#include "server/api/plugins/staging.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "server/api/plugins/guards.h"
#include "server/api/plugins/listing.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::plugins {
namespace {

std::string expiresAt(const base::Time& t) { return t == base::Time{} ? std::string() : base::FormatRfc3339(t); }

pluginStageBody stageBodyFrom(const ::zar::plugins::Stage& st) {
  pluginStageBody b;
  b.StageToken = st.Token;
  b.ArchiveDigest = st.ArchiveDigest;
  b.ContentDigest = st.ContentDigest;
  b.ExpiresAt = expiresAt(st.ExpiresAt);
  b.Report = coerceInspectReport(st.Report);
  return b;
}

pluginStageGetBody stageGetBodyFrom(const ::zar::plugins::Stage& st, std::string schema) {
  pluginStageGetBody b;
  b.Schema = std::move(schema);
  b.StageToken = st.Token;
  b.State = st.State;
  b.ArchiveDigest = st.ArchiveDigest;
  b.ContentDigest = st.ContentDigest;
  b.ExpiresAt = expiresAt(st.ExpiresAt);
  b.Report = coerceInspectReport(st.Report);
  return b;
}

}  // namespace

void writePluginStageErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(net::ErrBodyTooLarge)) {
    return writePluginProblemCode(w, "plugin.archive_too_large", "compressed upload exceeds host limit");
  }
  writePluginErr(w, err);
}

void handlePluginsStage(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto type = mediaTypeOf(r.Headers.Get("Content-Type"));
  if (!type || *type != kPluginPackageMediaType) {
    return writePluginProblemCode(w, "plugin.invalid_input",
                                  "Content-Type must be " + std::string(kPluginPackageMediaType));
  }
  if (r.ContentLength > kPluginStageUploadBytes) {
    return writePluginProblemCode(w, "plugin.archive_too_large", "compressed upload exceeds host limit");
  }
  project::extendBinaryDeadline(w, /*read=*/true);
  auto upload = std::make_shared<project::boundedBody>(r, kPluginStageUploadBytes);
  auto stage = e.Plugins().PluginStage([upload](char* buf, size_t n) { return upload->Read(buf, n); });
  if (!stage) return writePluginStageErr(w, stage.error());
  writeJSON(w, stageBodyFrom(*stage));
}

void handlePluginsStageRemote(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginStageRemoteRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  std::string url(base::TrimSpace(req.ReleaseURL));
  if (url.empty()) return writePluginProblemCode(w, "plugin.invalid_input", "missing release_url");
  auto stage = e.Plugins().PluginStageReleaseURL(url);
  if (!stage) return writePluginStageErr(w, stage.error());
  writeJSON(w, stageBodyFrom(*stage));
}

void handlePluginsStageGet(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto stage = e.Plugins().PluginInspect(r.PathValue("token"));
  if (!stage) return writePluginErr(w, stage.error());
  writeJSON(w, stageGetBodyFrom(*stage, "zar.plugin.http.plugins-stage-get/v1"));
}

void handlePluginsStageRefresh(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto stage = e.Plugins().PluginRefreshStageInspect(r.PathValue("token"));
  if (!stage) return writePluginErr(w, stage.error());
  writeJSON(w, stageGetBodyFrom(*stage, "zar.plugin.http.plugins-stage-refresh/v1"));
}

void handlePluginsStageDelete(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (auto st = e.Plugins().PluginDropStage(r.PathValue("token")); !st) return writePluginErr(w, st.error());
  w.WriteHeader(204);
}

void handlePluginsCatalog(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto catalog = e.Plugins().PluginCatalog();
  if (!catalog) return writePluginErr(w, catalog.error());
  pluginCatalogBody body;
  body.CatalogURL = e.Plugins().PluginCatalogURL();
  body.Catalog = std::move(*catalog);
  writeJSON(w, body);
}

void handlePluginsInstall(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginInstallRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  auto& plugins = e.Plugins();
  auto stage = plugins.PluginInspect(req.StageToken);
  if (!stage) return writePluginErr(w, stage.error());
  if (stage->Report.ID != r.PathValue("id")) {
    return writePluginProblemCode(w, "plugin.conflict", "path id does not match staged package id");
  }
  auto rec = plugins.PluginInstall(req.StageToken, req.ArchiveDigest, req.ContentDigest);
  if (!rec) return writePluginErr(w, rec.error());
  pluginInstallBody body;
  body.ETag = plugins.PluginRegistry().ETag;
  body.PluginID = rec->ID;
  body.ContentDigest = pluginShownDigest(rec->ContentDigest, rec->ArchiveDigest);
  body.DurableState = rec->DurableState.empty() ? "installed-disabled" : rec->DurableState;
  body.Enabled = rec->Enabled;
  body.Version = rec->Version.empty() ? "0.0.0" : rec->Version;
  body.Report = pluginInstalledReport(e, *rec);
  w.Headers().Set("ETag", body.ETag);
  writeJSON(w, body);
}

}  // namespace zar::server::api::plugins
