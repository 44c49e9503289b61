// The plugin list, the detail of one plugin and the two SVG icon routes, with the
// shaping of summaries, details and inspection reports they share with the install
// route. The handlers only read, through the engine's plugin facade; every failure is a
// plugin problem. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/inspect.h"

namespace zar::app {
class Engine;
}

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

namespace plug = ::zar::plugins;

// "sha256:" and 64 zeros: the digest shown for a record that has none.
inline constexpr std::string_view kZeroDigest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

struct pluginSummaryJSON {
  std::string ID;
  std::string Version;
  std::string ContentDigest;
  std::string DurableState;
  bool Enabled = false;
  bool Approved = false;
  std::string RuntimeState;
  std::string ReleaseTrust;
  bool Quarantined = false;
  std::string Name;
  std::string Tagline;
  std::string PublisherName;
  std::string IconPath;

  static constexpr auto JsonFields() {
    using S = pluginSummaryJSON;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("id", &S::ID), Field("version", &S::Version), Field("content_digest", &S::ContentDigest),
                        Field("durable_state", &S::DurableState), Field("enabled", &S::Enabled),
                        Field("approved", &S::Approved, OmitEmpty), Field("runtime_state", &S::RuntimeState, OmitEmpty),
                        Field("release_trust", &S::ReleaseTrust, OmitEmpty),
                        Field("quarantined", &S::Quarantined, OmitEmpty), Field("name", &S::Name, OmitEmpty),
                        Field("tagline", &S::Tagline, OmitEmpty), Field("publisher_name", &S::PublisherName, OmitEmpty),
                        Field("icon_path", &S::IconPath, OmitEmpty));
  }
};

struct pluginListBody {
  std::string Schema = "zar.plugin.http.plugins-list/v1";
  std::string ETag;
  std::vector<pluginSummaryJSON> Plugins;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginListBody::Schema), json::Field("etag", &pluginListBody::ETag),
                        json::Field("plugins", &pluginListBody::Plugins));
  }
};

struct pluginReleaseJSON {
  std::string ContentDigest;
  std::string Version;
  std::string ReleaseTrust;
  bool VersionRepacked = false;

  static constexpr auto JsonFields() {
    using R = pluginReleaseJSON;
    return json::Fields(json::Field("content_digest", &R::ContentDigest), json::Field("version", &R::Version),
                        json::Field("release_trust", &R::ReleaseTrust),
                        json::Field("version_repacked", &R::VersionRepacked, json::OmitEmpty));
  }
};

struct pluginApprovalJSON {
  std::string ContentDigest;
  std::string ApprovedAt;
  std::string ApprovedBy;
  std::string Note;

  static constexpr auto JsonFields() {
    using A = pluginApprovalJSON;
    return json::Fields(json::Field("content_digest", &A::ContentDigest), json::Field("approved_at", &A::ApprovedAt),
                        json::Field("approved_by", &A::ApprovedBy), json::Field("note", &A::Note, json::OmitEmpty));
  }
};

struct pluginQuarantineJSON {
  std::string ContentDigest;
  std::string Reason;
  std::string QuarantinedAt;
  std::string QuarantinedBy;

  static constexpr auto JsonFields() {
    using Q = pluginQuarantineJSON;
    return json::Fields(json::Field("content_digest", &Q::ContentDigest), json::Field("reason", &Q::Reason),
                        json::Field("quarantined_at", &Q::QuarantinedAt),
                        json::Field("quarantined_by", &Q::QuarantinedBy));
  }
};

struct pluginGetJSON {
  std::string ID;
  std::string Version;
  std::string ContentDigest;
  std::string DurableState;
  bool Enabled = false;
  std::string RuntimeState;
  std::vector<pluginReleaseJSON> Releases;
  std::optional<pluginApprovalJSON> Approval;
  std::optional<pluginQuarantineJSON> Quarantine;
  plug::InspectReport Report;
  // What the plugin's page shows beside the report: the grants held by the active
  // release with their scopes, and the release changes in the order they were made.
  std::vector<plug::RegistryGrant> Grants;
  std::vector<plug::RegistryHistoryEntry> UpdateHistory;
  // Present for a development build, which the page marks as such.
  std::optional<plug::RegistryDevProfile> DevProfile;

  static constexpr auto JsonFields() {
    using G = pluginGetJSON;
    using json::Field;
    return json::Fields(Field("id", &G::ID), Field("version", &G::Version), Field("content_digest", &G::ContentDigest),
                        Field("durable_state", &G::DurableState), Field("enabled", &G::Enabled),
                        Field("runtime_state", &G::RuntimeState, json::OmitEmpty), Field("releases", &G::Releases),
                        Field("approval", &G::Approval, json::OmitEmpty),
                        Field("quarantine", &G::Quarantine, json::OmitEmpty), Field("report", &G::Report),
                        Field("grants", &G::Grants, json::OmitEmpty),
                        Field("update_history", &G::UpdateHistory, json::OmitEmpty),
                        Field("dev_profile", &G::DevProfile, json::OmitEmpty));
  }
};

struct pluginGetBody {
  std::string Schema = "zar.plugin.http.plugins-get/v1";
  std::string ETag;
  pluginGetJSON Plugin;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginGetBody::Schema), json::Field("etag", &pluginGetBody::ETag),
                        json::Field("plugin", &pluginGetBody::Plugin));
  }
};

// The record's content digest when it begins "sha256:", else its archive digest when
// that does, else kZeroDigest.
std::string pluginShownDigest(std::string_view content_digest, std::string_view archive_digest);
pluginSummaryJSON pluginSummaryFrom(const plug::Record& rec);
std::vector<pluginReleaseJSON> pluginReleasesFrom(const plug::RegistryPlugin& entry);
// Empty lists stay lists; a blank licence expression, name, version or release trust
// becomes "NOASSERTION", the id, "0.0.0" or "unsigned".
plug::InspectReport coerceInspectReport(plug::InspectReport report);
// The report of a record alone, for a package whose installed report cannot be read.
plug::InspectReport pluginHTTPReportFallback(const plug::Record& rec);
pluginGetJSON pluginGetFrom(const plug::RegistryFile& reg, const plug::Record& rec, const plug::host::Status& status,
                            plug::InspectReport report);
// The engine's installed report of rec's id, shaped; the fallback of rec when it fails.
plug::InspectReport pluginInstalledReport(app::Engine& e, const plug::Record& rec);
// "image/svg+xml", nosniff, "no-cache", 200 and the bytes unchanged.
void writePluginSVG(net::ResponseWriter& w, std::string_view bytes);

// GET /api/v1/plugins
void handlePluginsList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/{id}
void handlePluginsGet(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/{id}/icons/current
void handlePluginsIcon(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/stages/{token}/icon
void handlePluginsStageIcon(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
