// Staging a package (an upload, or a release fetched from its address), the stage's
// status and its refresh against the current trust store, the remote catalogue, and the
// install of a staged package under its plugin id. The handlers keep no state; the
// stages live in the plugin host and every failure is a plugin problem.
#pragma once

#include <string>

#include "base/json.h"
#include "net/http.h"
#include "plugins/lifecycle/inspect.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/remote/catalog.h"

namespace zar::app {
class Engine;
}

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

// The only media type a stage upload may carry.
inline constexpr std::string_view kPluginPackageMediaType = "application/vnd.zar.plugin+zip";
// The most bytes a stage upload may carry, declared or read.
inline constexpr int64_t kPluginStageUploadBytes = 67108864;

struct pluginStageRemoteRequest {
  std::string ReleaseURL;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("release_url", &pluginStageRemoteRequest::ReleaseURL));
  }
};

struct pluginInstallRequest {
  std::string StageToken;
  std::string ArchiveDigest;
  std::string ContentDigest;
  static constexpr auto JsonFields() {
    using R = pluginInstallRequest;
    return json::Fields(json::Field("stage_token", &R::StageToken), json::Field("archive_digest", &R::ArchiveDigest),
                        json::Field("content_digest", &R::ContentDigest));
  }
};

struct pluginStageBody {
  std::string Schema = "zar.plugin.http.plugins-stage/v1";
  std::string StageToken;
  std::string ArchiveDigest;
  std::string ContentDigest;
  std::string ExpiresAt;
  ::zar::plugins::InspectReport Report;
  static constexpr auto JsonFields() {
    using B = pluginStageBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("stage_token", &B::StageToken),
                        json::Field("archive_digest", &B::ArchiveDigest),
                        json::Field("content_digest", &B::ContentDigest),
                        json::Field("expires_at", &B::ExpiresAt, json::OmitEmpty), json::Field("report", &B::Report));
  }
};

// The stage status, and with another schema the refresh answer.
struct pluginStageGetBody {
  std::string Schema = "zar.plugin.http.plugins-stage-get/v1";
  std::string StageToken;
  std::string State;
  std::string ArchiveDigest;
  std::string ContentDigest;
  std::string ExpiresAt;
  ::zar::plugins::InspectReport Report;
  static constexpr auto JsonFields() {
    using B = pluginStageGetBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("stage_token", &B::StageToken),
                        json::Field("state", &B::State), json::Field("archive_digest", &B::ArchiveDigest),
                        json::Field("content_digest", &B::ContentDigest),
                        json::Field("expires_at", &B::ExpiresAt, json::OmitEmpty), json::Field("report", &B::Report));
  }
};

struct pluginCatalogBody {
  std::string Schema = "zar.plugin.http.plugins-catalog/v1";
  std::string CatalogURL;
  ::zar::plugins::remote::Catalog Catalog;
  static constexpr auto JsonFields() {
    using B = pluginCatalogBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("catalog_url", &B::CatalogURL),
                        json::Field("catalog", &B::Catalog));
  }
};

struct pluginInstallBody {
  std::string Schema = "zar.plugin.http.plugins-install/v1";
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string DurableState;
  bool Enabled = false;
  std::string Version;
  ::zar::plugins::InspectReport Report;
  static constexpr auto JsonFields() {
    using B = pluginInstallBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("durable_state", &B::DurableState), json::Field("enabled", &B::Enabled),
                        json::Field("version", &B::Version), json::Field("report", &B::Report));
  }
};

// An upload's refusal by its size limit as "plugin.archive_too_large" "compressed
// upload exceeds host limit" (413); any other error through writePluginErr.
void writePluginStageErr(net::ResponseWriter& w, const Error& err);

// POST /api/v1/plugins/stages
void handlePluginsStage(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/stages/remote
void handlePluginsStageRemote(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/stages/{token}
void handlePluginsStageGet(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/stages/{token}/refresh
void handlePluginsStageRefresh(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// DELETE /api/v1/plugin-stages/{token}: removes the stage; 204, or "plugin.stage_not_found".
void handlePluginsStageDelete(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/catalog
void handlePluginsCatalog(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/install
void handlePluginsInstall(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
