// The routes behind plugin iframes in the browser interface: the contributions view and
// the viewers of one file, the admin page assets, the browser bridge (its information,
// sessions and messages), the bootstrap files every plugin iframe loads first (served
// without any guard, so that a sandboxed frame reaches them), plugin actions, and the
// rows that plugin inspectors derived from project files. The handlers hold no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/http.h"
#include "server/api/family.h"
#include "plugins/contrib/contributions.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

namespace plug = ::zar::plugins;

// The most bytes of one bridge message.
inline constexpr size_t kPluginBridgeMessageBytes = 1048576;

struct pluginBridgeSessionRequest {
  std::string PluginID;
  std::string ContentDigest;
  std::string ContributionID;
  std::string FilePath;
  std::vector<std::string> BridgeOperations;
  static constexpr auto JsonFields() {
    using R = pluginBridgeSessionRequest;
    return json::Fields(json::Field("plugin_id", &R::PluginID), json::Field("content_digest", &R::ContentDigest),
                        json::Field("contribution_id", &R::ContributionID), json::Field("file_path", &R::FilePath),
                        json::Field("bridge_operations", &R::BridgeOperations));
  }
};

struct pluginActionRequest {
  json::Raw Input;
  static constexpr auto JsonFields() { return json::Fields(json::Field("input", &pluginActionRequest::Input)); }
};

struct pluginInspectorRebuildRequest {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("paths", &pluginInspectorRebuildRequest::Paths));
  }
};

struct pluginContributionsBody {
  std::string Schema = "zar.plugin.http.plugins-contributions/v1";
  static constexpr auto JsonFields() {
    using B = pluginContributionsBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("viewers", &B::viewers),
                        json::Field("panels", &B::panels), json::Field("admins", &B::admins),
                        json::Field("widgets", &B::widgets), json::Field("new_files", &B::newFiles, json::OmitEmpty));
  }
  // The view's lists, as the JSON fields name them.
  std::vector<plug::contrib::ViewerContribution> viewers;
  std::vector<plug::contrib::PanelContribution> panels;
  std::vector<plug::contrib::AdminContribution> admins;
  std::vector<plug::contrib::WidgetContribution> widgets;
  std::vector<plug::contrib::NewFileContribution> newFiles;
};

// A static player that plays the file, with the addresses its frame loads: the page
// that embeds the player and the folder of the files it declares.
struct pluginStaticPlayerOffer {
  std::string PluginID;
  std::string ContentDigest;
  std::string PlayerID;
  std::string Title;
  std::string Version;
  std::vector<std::string> Extensions;
  std::string EmbedURL;
  std::string FilesURL;
  static constexpr auto JsonFields() {
    using O = pluginStaticPlayerOffer;
    return json::Fields(json::Field("plugin_id", &O::PluginID), json::Field("content_digest", &O::ContentDigest),
                        json::Field("player_id", &O::PlayerID), json::Field("title", &O::Title),
                        json::Field("version", &O::Version), json::Field("extensions", &O::Extensions),
                        json::Field("embed_url", &O::EmbedURL), json::Field("files_url", &O::FilesURL));
  }
};

struct pluginContributionsViewersBody {
  std::string Schema = "zar.plugin.http.plugins-contributions/v1";
  std::string Path;
  std::vector<plug::contrib::ViewerContribution> Viewers;
  // The actions the file's page offers; the interface's file menu reads them here.
  std::vector<plug::contrib::FileActionOffer> Actions;
  // The static players the file's page plays it with.
  std::vector<pluginStaticPlayerOffer> StaticPlayers;
  static constexpr auto JsonFields() {
    using B = pluginContributionsViewersBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("path", &B::Path),
                        json::Field("viewers", &B::Viewers), json::Field("actions", &B::Actions, json::OmitEmpty),
                        json::Field("static_players", &B::StaticPlayers, json::OmitEmpty));
  }
};

struct pluginBridgeSessionBody {
  std::string Schema = "zar.plugin.http.plugins-bridge-session/v1";
  std::string SessionID;
  std::string Nonce;
  static constexpr auto JsonFields() {
    using B = pluginBridgeSessionBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("session_id", &B::SessionID),
                        json::Field("nonce", &B::Nonce));
  }
};

struct pluginBridgeMessageBody {
  std::string Schema = "zar.plugin.http.plugins-bridge-message/v1";
  json::Value Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &pluginBridgeMessageBody::Schema),
                        json::Field("message", &pluginBridgeMessageBody::Message));
  }
};

struct pluginActionBody {
  std::string Schema = "zar.plugin.http.plugins-action/v1";
  std::string PluginID;
  std::string Action;
  std::string CallID;
  std::string ContentDigest;
  json::Value Result;
  static constexpr auto JsonFields() {
    using B = pluginActionBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("plugin_id", &B::PluginID),
                        json::Field("action", &B::Action), json::Field("call_id", &B::CallID),
                        json::Field("content_digest", &B::ContentDigest, json::OmitEmpty),
                        json::Field("result", &B::Result));
  }
};

struct pluginInspectorRowHTTP {
  std::string PluginID;
  std::string InspectorID;
  std::string ContentDigest;
  std::string FilePath;
  int64_t Size = 0;
  base::Time Modified;
  std::map<std::string, json::Value> Fields;
  std::string SearchText;
  bool Complete = false;
  base::Time ObservedAt;
  static constexpr auto JsonFields() {
    using R = pluginInspectorRowHTTP;
    using json::Field;
    return json::Fields(Field("plugin_id", &R::PluginID), Field("inspector_id", &R::InspectorID),
                        Field("content_digest", &R::ContentDigest), Field("file_path", &R::FilePath),
                        Field("size", &R::Size), Field("modified", &R::Modified), Field("fields", &R::Fields),
                        Field("search_text", &R::SearchText, json::OmitEmpty), Field("complete", &R::Complete),
                        Field("observed_at", &R::ObservedAt));
  }
};

struct pluginInspectorResultsBody {
  std::string Schema = "zar.plugin.http.plugins-inspector-results/v1";
  std::string PluginID;
  std::string InspectorID;
  std::string ContentDigest;
  std::vector<pluginInspectorRowHTTP> Results;
  static constexpr auto JsonFields() {
    using B = pluginInspectorResultsBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("plugin_id", &B::PluginID),
                        json::Field("inspector_id", &B::InspectorID),
                        json::Field("content_digest", &B::ContentDigest, json::OmitEmpty),
                        json::Field("results", &B::Results));
  }
};

struct pluginInspectorRebuildBody {
  std::string Schema = "zar.plugin.http.plugins-inspector-rebuild/v1";
  std::string PluginID;
  std::string InspectorID;
  std::string ContentDigest;
  int64_t Purged = 0;
  int64_t Built = 0;
  int64_t Failed = 0;
  static constexpr auto JsonFields() {
    using B = pluginInspectorRebuildBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("plugin_id", &B::PluginID),
                        json::Field("inspector_id", &B::InspectorID),
                        json::Field("content_digest", &B::ContentDigest, json::OmitEmpty),
                        json::Field("purged", &B::Purged), json::Field("built", &B::Built),
                        json::Field("failed", &B::Failed));
  }
};

// GET /api/v1/plugins/contributions
void handlePluginsContributions(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/contributions/viewers
void handlePluginsContributionsViewers(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /runtime/plugin-admin/{id}/{digest}/{path...}
void handlePluginAdminAsset(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/bridge/info
void handlePluginBridgeInfo(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/bridge/sessions
void handlePluginBridgeSessionCreate(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// DELETE /api/v1/plugins/bridge/sessions/{session}
void handlePluginBridgeSessionDelete(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/bridge/sessions/{session}/messages
void handlePluginBridgeMessage(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/actions/{action}
void handlePluginsAction(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET /api/v1/plugins/{id}/inspectors/{inspector}/results
void handlePluginsInspectorResults(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/{id}/inspectors/{inspector}/rebuild
void handlePluginsInspectorRebuild(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// The bootstrap files; they need no engine. GET /runtime/plugin-bootstrap/v1/bootstrap.js
// and /runtime/plugin-bootstrap/v1/{digest}/bootstrap.js
void handlePluginBootstrap(net::ResponseWriter& w, net::Request& r);
// GET /runtime/plugin-bootstrap/v1/plugin-chrome.css
void handlePluginBootstrapChrome(net::ResponseWriter& w, net::Request& r);
// GET /runtime/plugin-bootstrap/v1/occupancy-theme.js
void handlePluginOccupancyTheme(net::ResponseWriter& w, net::Request& r);
// GET /runtime/plugin-bootstrap/v1/frame.html and /runtime/plugin-bootstrap/v1/{digest}/frame.html
void handlePluginBootstrapFrame(net::ResponseWriter& w, net::Request& r);
// The four bound for the route table.
net::Handler bindPluginBootstrap(const Targets& t);
net::Handler bindPluginBootstrapChrome(const Targets& t);
net::Handler bindPluginOccupancyTheme(const Targets& t);
net::Handler bindPluginBootstrapFrame(const Targets& t);

}  // namespace zar::server::api::plugins
