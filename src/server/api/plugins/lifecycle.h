// The release lifecycle of an installed plugin: approve, grants, enable, disable, update,
// rollback, quarantine and the delete of one kept release. Each handler decodes its
// request, refuses blank members, checks the registry entity tag in If-Match (disable
// excepted), calls the one facade operation with the acting user and answers from the
// returned record and a second registry read, whose tag is the ETag. The lifecycle rules
// and their refusals live in the host; the handlers keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/grants.h"
#include "server/api/plugins/listing.h"

namespace zar::app {
class Engine;
}

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

// --- requests ---

struct pluginDigestRequest {
  std::string ContentDigest;
  std::string Note;
  static constexpr auto JsonFields() {
    using R = pluginDigestRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest), json::Field("note", &R::Note));
  }
};

struct pluginGrantJSON {
  std::string Capability;
  plug::AnyMap Scope;
  static constexpr auto JsonFields() {
    using G = pluginGrantJSON;
    return json::Fields(json::Field("capability", &G::Capability),
                        json::Field("scope", &G::Scope, json::OmitEmpty));
  }
};

struct pluginGrantsRequest {
  std::string ContentDigest;
  std::optional<std::vector<pluginGrantJSON>> Grants;  // absent and null alike stay unset
  static constexpr auto JsonFields() {
    using R = pluginGrantsRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest), json::Field("grants", &R::Grants));
  }
};

struct pluginEnableRequest {
  std::string ContentDigest;
  bool AcknowledgeVersionRepacked = false;
  static constexpr auto JsonFields() {
    using R = pluginEnableRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest),
                        json::Field("acknowledge_version_repacked", &R::AcknowledgeVersionRepacked));
  }
};

// The drain timeout is read so that a malformed one is refused; nothing waits on it.
struct pluginDisableRequest {
  std::string ContentDigest;
  std::optional<int64_t> DrainTimeoutSeconds;
  static constexpr auto JsonFields() {
    using R = pluginDisableRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest),
                        json::Field("drain_timeout_seconds", &R::DrainTimeoutSeconds));
  }
};

struct pluginUpdateRequest {
  std::string StageToken;
  std::string ArchiveDigest;
  std::string ContentDigest;
  bool AcknowledgeVersionRepacked = false;
  std::optional<int64_t> DrainTimeoutSeconds;
  static constexpr auto JsonFields() {
    using R = pluginUpdateRequest;
    return json::Fields(json::Field("stage_token", &R::StageToken), json::Field("archive_digest", &R::ArchiveDigest),
                        json::Field("content_digest", &R::ContentDigest),
                        json::Field("acknowledge_version_repacked", &R::AcknowledgeVersionRepacked),
                        json::Field("drain_timeout_seconds", &R::DrainTimeoutSeconds));
  }
};

struct pluginQuarantineRequest {
  std::string ContentDigest;
  std::string Reason;
  static constexpr auto JsonFields() {
    using R = pluginQuarantineRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest), json::Field("reason", &R::Reason));
  }
};

// --- answers ---

struct pluginApproveBody {
  std::string Schema = "zar.plugin.http.plugins-approve/v1";
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string DurableState = "approved";
  bool Enabled = false;
  pluginApprovalJSON Approval;
  static constexpr auto JsonFields() {
    using B = pluginApproveBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("durable_state", &B::DurableState), json::Field("enabled", &B::Enabled),
                        json::Field("approval", &B::Approval));
  }
};

struct pluginGrantsBody {
  std::string Schema = "zar.plugin.http.plugins-grants/v1";
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string GrantDigest;
  std::string UpdatedAt;
  std::string UpdatedBy;
  std::vector<pluginGrantJSON> Grants;
  static constexpr auto JsonFields() {
    using B = pluginGrantsBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("grant_digest", &B::GrantDigest),
                        json::Field("updated_at", &B::UpdatedAt, json::OmitEmpty),
                        json::Field("updated_by", &B::UpdatedBy), json::Field("grants", &B::Grants));
  }
};

// Enable and disable: the two constant states, the runtime state only on enable.
struct pluginToggleBody {
  std::string Schema;
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string DurableState;
  bool Enabled = false;
  std::string RuntimeState;
  static constexpr auto JsonFields() {
    using B = pluginToggleBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("durable_state", &B::DurableState), json::Field("enabled", &B::Enabled),
                        json::Field("runtime_state", &B::RuntimeState, json::OmitEmpty));
  }
};

// Update and rollback: the version only on update.
struct pluginReleaseChangeBody {
  std::string Schema;
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string PreviousContentDigest;
  std::string DurableState;
  bool Enabled = false;
  std::string Version;
  static constexpr auto JsonFields() {
    using B = pluginReleaseChangeBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("previous_content_digest", &B::PreviousContentDigest),
                        json::Field("durable_state", &B::DurableState), json::Field("enabled", &B::Enabled),
                        json::Field("version", &B::Version, json::OmitEmpty));
  }
};

struct pluginQuarantineBody {
  std::string Schema = "zar.plugin.http.plugins-quarantine/v1";
  std::string ETag;
  std::string PluginID;
  std::string ContentDigest;
  std::string DurableState = "quarantined";
  bool Enabled = false;
  pluginQuarantineJSON Quarantine;
  static constexpr auto JsonFields() {
    using B = pluginQuarantineBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("content_digest", &B::ContentDigest),
                        json::Field("durable_state", &B::DurableState), json::Field("enabled", &B::Enabled),
                        json::Field("quarantine", &B::Quarantine));
  }
};

struct pluginReleaseDeleteBody {
  std::string Schema = "zar.plugin.http.plugins-release-delete/v1";
  std::string ETag;
  std::string PluginID;
  std::string RemovedContentDigest;
  std::string ActiveContentDigest;
  static constexpr auto JsonFields() {
    using B = pluginReleaseDeleteBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID),
                        json::Field("removed_content_digest", &B::RemovedContentDigest),
                        json::Field("active_content_digest", &B::ActiveContentDigest, json::OmitEmpty));
  }
};

// The from digest of the entry's last history element; "" without history.
std::string lastHistoryFromDigest(const plug::RegistryPlugin& entry);

// POST /api/v1/plugins/{id}/approve
void handlePluginsApprove(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// PUT /api/v1/plugins/{id}/grants
void handlePluginsGrants(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/enable
void handlePluginsEnable(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/disable
void handlePluginsDisable(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/update
void handlePluginsUpdate(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/rollback
void handlePluginsRollback(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/quarantine
void handlePluginsQuarantine(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// DELETE /api/v1/plugins/{id}/releases/{digest}
void handlePluginsReleaseDelete(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
