#include "server/api/plugins/plugins.h"

#include "base/strings.h"
#include "server/api/plugins/jobs.h"
#include "server/api/plugins/lifecycle.h"
#include "server/api/plugins/listing.h"
#include "server/api/plugins/runtime_files.h"
#include "server/api/plugins/settings.h"
#include "server/api/plugins/staging.h"
#include "server/api/plugins/trust.h"
#include "server/api/plugins/ui_runtime.h"
#include "server/api/project/conventions.h"

namespace zar::server::api::plugins {
namespace {

constexpr std::string_view kStagePrefix = "/api/v1/plugins/stages/";
constexpr std::string_view kRefreshSuffix = "/refresh";

// As a pattern the stage refresh would overlap "POST /api/v1/plugins/{id}/actions/{action}"
// with neither more specific, so it is never registered and its raw path is claimed.
std::optional<ClaimedValue> takeStageRefresh(const net::Request& r) {
  if (r.Method != "POST") return std::nullopt;
  auto token = StageRefreshToken(r.Path);
  if (token.empty()) return std::nullopt;
  return ClaimedValue{"token", std::string(token)};
}

}  // namespace

std::string_view StageRefreshToken(std::string_view path) {
  if (path.size() <= kStagePrefix.size() + kRefreshSuffix.size()) return {};
  if (!base::HasPrefix(path, kStagePrefix) || !base::HasSuffix(path, kRefreshSuffix)) return {};
  auto token = path.substr(kStagePrefix.size(), path.size() - kStagePrefix.size() - kRefreshSuffix.size());
  if (token.find('/') != std::string_view::npos) return {};
  // The path is tested before the multiplexer cleans it, so a dot segment would
  // otherwise reach the handler as a token; it goes to the multiplexer's redirect.
  if (token == "." || token == "..") return {};
  return token;
}

const Family& Table() {
  static const Family family{.Id = RouteFamily::kPlugins, .Rows = {
    {"GET", "/api/v1/plugins", "handlePluginsList", {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugins/catalog", "handlePluginsCatalog", {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugins/contributions", "handlePluginsContributions",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/runtime/plugin-admin/{id}/{digest}/{path...}", "handlePluginAdminAsset",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugins/contributions/viewers", "handlePluginsContributionsViewers",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugins/bridge/info", "handlePluginBridgeInfo",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"POST", "/api/v1/plugins/bridge/sessions", "handlePluginBridgeSessionCreate",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kBridgeMutate)}},
    {"DELETE", "/api/v1/plugins/bridge/sessions/{session}", "handlePluginBridgeSessionDelete",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kBridgeMutate)}},
    // Above the 1 MiB default, so that a message over the bridge's own 1 MiB is the
    // handler's to refuse in the bridge's terms.
    {"POST", "/api/v1/plugins/bridge/sessions/{session}/messages", "handlePluginBridgeMessage",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kBridgeMutate)}, BodyLimit::kContent},
    {"GET", "/runtime/plugin-bootstrap/v1/bootstrap.js", "handlePluginBootstrap", {}},
    {"GET", "/runtime/plugin-bootstrap/v1/{digest}/bootstrap.js", "handlePluginBootstrap", {}},
    {"GET", "/runtime/plugin-bootstrap/v1/plugin-chrome.css", "handlePluginBootstrapChrome", {}},
    {"GET", "/runtime/plugin-bootstrap/v1/occupancy-theme.js", "handlePluginOccupancyTheme", {}},
    {"GET", "/runtime/plugin-bootstrap/v1/frame.html", "handlePluginBootstrapFrame", {}},
    {"GET", "/runtime/plugin-bootstrap/v1/{digest}/frame.html", "handlePluginBootstrapFrame", {}},
    {"GET", "/api/v1/plugins/trust-store", "handlePluginsTrustStore",
     {Feature("plugins"), PluginProtect("plugins.manage")}},
    {"POST", "/api/v1/plugins/trust-store/keys", "handlePluginsTrustStoreAddKey",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"POST", "/api/v1/plugins/trust-store/keys/{key_id}/revoke", "handlePluginsTrustStoreRevokeKey",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"GET", "/api/v1/plugins/stages/{token}/icon", "handlePluginsStageIcon",
     {Feature("plugins"), PluginProtect("plugins.manage")}},
    {"GET", "/api/v1/plugins/stages/{token}", "handlePluginsStageGet",
     {Feature("plugins"), PluginProtect("plugins.manage")}},
    {"POST", "/api/v1/plugins/stages", "handlePluginsStage",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)},
     BodyLimit::kPluginStage, OversizeReply::kPluginArchiveTooLarge},
    {"POST", "/api/v1/plugins/stages/remote", "handlePluginsStageRemote",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    // Dropping a stage lives beside the plugin-jobs and plugin-settings families, not under
    // "/api/v1/plugins/stages/": "DELETE /api/v1/plugins/stages/{token}" would overlap
    // "DELETE /api/v1/plugins/{id}/state" with neither more specific, and the server would
    // refuse its table at start.
    {"DELETE", "/api/v1/plugin-stages/{token}", "handlePluginsStageDelete",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"GET", "/api/v1/plugins/{id}/icons/current", "handlePluginsIcon",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugin-capabilities", "handlePluginCapabilitiesLookup",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"PUT", "/api/v1/plugin-capabilities/selection", "handlePluginCapabilitiesSelect",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"GET", "/api/v1/plugin-jobs", "handlePluginsJobsList", {Feature("plugins"), PluginProtect("plugins.run")}},
    {"POST", "/api/v1/plugin-jobs", "handlePluginsJobSubmit",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kPluginRunMutate)}},
    {"GET", "/api/v1/plugin-jobs/{job_id}/events", "handlePluginsJobEvents",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"GET", "/api/v1/plugin-jobs/{job_id}", "handlePluginsJobStatus",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"POST", "/api/v1/plugin-jobs/{job_id}/cancel", "handlePluginsJobCancel",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kPluginRunMutate)}},
    {"GET", "/api/v1/plugins/{id}", "handlePluginsGet", {Feature("plugins"), PluginProtect("plugins.run")}},
    {"POST", "/api/v1/plugins/{id}/install", "handlePluginsInstall",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/{id}/approve", "handlePluginsApprove",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"PUT", "/api/v1/plugins/{id}/grants", "handlePluginsGrants",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"POST", "/api/v1/plugins/{id}/enable", "handlePluginsEnable",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/{id}/disable", "handlePluginsDisable",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/{id}/update", "handlePluginsUpdate",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/{id}/rollback", "handlePluginsRollback",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/{id}/quarantine", "handlePluginsQuarantine",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"DELETE", "/api/v1/plugins/{id}/releases/{digest}", "handlePluginsReleaseDelete",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"DELETE", "/api/v1/plugins/{id}/state", "handlePluginsStateDelete",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"GET", "/api/v1/plugin-settings/{id}", "handlePluginsSettingsGet",
     {Feature("plugins"), PluginProtect("plugins.manage")}},
    {"PUT", "/api/v1/plugin-settings/{id}", "handlePluginsSettingsPut",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
    {"POST", "/api/v1/plugins/{id}/actions/{action}", "handlePluginsAction",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kPluginRunMutate)}},
    {"GET", "/api/v1/plugins/{id}/inspectors/{inspector}/results", "handlePluginsInspectorResults",
     {Feature("plugins"), PluginProtect("plugins.run")}},
    {"POST", "/api/v1/plugins/{id}/inspectors/{inspector}/rebuild", "handlePluginsInspectorRebuild",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kPluginRunMutate)}},
    // Any method, so that the handlers answer every one but GET and HEAD themselves. A
    // player's files are project content (the operator's own player and dumps under
    // _zar/players), so they keep the read sign-in of every other project read although
    // a sandboxed player frame would be simpler without one; a package runtime is
    // addressed by its digest and holds only what a signed package carries, so it has none.
    {"", "/runtime/players/{id}/{path...}", "handleOperatorPlayerRuntime", {Protect("read")}},
    {"", "/runtime/plugins/{digest}/{path...}", "handlePackageRuntime", {}},
    // Like a package runtime, a static player is addressed by its release's digest and
    // serves only files its signed package declares, to a frame that carries no sign-in.
    {"", "/runtime/static-players/{digest}/embed", "handleStaticPlayerEmbed", {}},
    {"", "/runtime/static-players/{digest}/files/{path...}", "handleStaticPlayerFile", {}},
  }, .Handlers = {
    {"handlePluginsList", project::OnEngine<handlePluginsList>},
    {"handlePluginsGet", project::OnEngine<handlePluginsGet>},
    {"handlePluginsIcon", project::OnEngine<handlePluginsIcon>},
    {"handlePluginsStageIcon", project::OnEngine<handlePluginsStageIcon>},
    {"handlePluginsCatalog", project::OnEngine<handlePluginsCatalog>},
    {"handlePluginsStageGet", project::OnEngine<handlePluginsStageGet>},
    {"handlePluginsStage", project::OnEngine<handlePluginsStage>},
    {"handlePluginsStageRemote", project::OnEngine<handlePluginsStageRemote>},
    {"handlePluginsStageRefresh", project::OnEngine<handlePluginsStageRefresh>},
    {"handlePluginsStageDelete", project::OnEngine<handlePluginsStageDelete>},
    {"handlePluginsInstall", project::OnEngine<handlePluginsInstall>},
    {"handlePluginsApprove", project::OnEngine<handlePluginsApprove>},
    {"handlePluginsGrants", project::OnEngine<handlePluginsGrants>},
    {"handlePluginsEnable", project::OnEngine<handlePluginsEnable>},
    {"handlePluginsDisable", project::OnEngine<handlePluginsDisable>},
    {"handlePluginsUpdate", project::OnEngine<handlePluginsUpdate>},
    {"handlePluginsRollback", project::OnEngine<handlePluginsRollback>},
    {"handlePluginsQuarantine", project::OnEngine<handlePluginsQuarantine>},
    {"handlePluginsReleaseDelete", project::OnEngine<handlePluginsReleaseDelete>},
    {"handlePluginsTrustStore", project::OnEngine<handlePluginsTrustStore>},
    {"handlePluginsTrustStoreAddKey", project::OnEngine<handlePluginsTrustStoreAddKey>},
    {"handlePluginsTrustStoreRevokeKey", project::OnEngine<handlePluginsTrustStoreRevokeKey>},
    {"handlePluginsSettingsGet", project::OnEngine<handlePluginsSettingsGet>},
    {"handlePluginsSettingsPut", project::OnEngine<handlePluginsSettingsPut>},
    {"handlePluginsStateDelete", project::OnEngine<handlePluginsStateDelete>},
    {"handlePluginsJobsList", project::OnEngine<handlePluginsJobsList>},
    {"handlePluginsJobSubmit", project::OnEngine<handlePluginsJobSubmit>},
    {"handlePluginsJobStatus", project::OnEngine<handlePluginsJobStatus>},
    {"handlePluginsJobEvents", project::OnEngine<handlePluginsJobEvents>},
    {"handlePluginsJobCancel", project::OnEngine<handlePluginsJobCancel>},
    {"handlePluginCapabilitiesLookup", project::OnEngine<handlePluginCapabilitiesLookup>},
    {"handlePluginCapabilitiesSelect", project::OnEngine<handlePluginCapabilitiesSelect>},
    {"handlePackageRuntime", bindPackageRuntime},
    {"handlePluginsContributions", project::OnEngine<handlePluginsContributions>},
    {"handlePluginsContributionsViewers", project::OnEngine<handlePluginsContributionsViewers>},
    {"handlePluginAdminAsset", project::OnEngine<handlePluginAdminAsset>},
    {"handlePluginBridgeInfo", project::OnEngine<handlePluginBridgeInfo>},
    {"handlePluginBridgeSessionCreate", project::OnEngine<handlePluginBridgeSessionCreate>},
    {"handlePluginBridgeSessionDelete", project::OnEngine<handlePluginBridgeSessionDelete>},
    {"handlePluginBridgeMessage", project::OnEngine<handlePluginBridgeMessage>},
    {"handlePluginsAction", project::OnEngine<handlePluginsAction>},
    {"handlePluginsInspectorResults", project::OnEngine<handlePluginsInspectorResults>},
    {"handlePluginsInspectorRebuild", project::OnEngine<handlePluginsInspectorRebuild>},
    {"handlePluginBootstrap", bindPluginBootstrap},
    {"handlePluginBootstrapChrome", bindPluginBootstrapChrome},
    {"handlePluginOccupancyTheme", bindPluginOccupancyTheme},
    {"handlePluginBootstrapFrame", bindPluginBootstrapFrame},
    {"handleOperatorPlayerRuntime", bindOperatorPlayerRuntime},
    {"handleStaticPlayerEmbed", bindStaticPlayerEmbed},
    {"handleStaticPlayerFile", bindStaticPlayerFile},
  },
  .Errors = ErrorWriter::kPluginProblem,
  .Trailing = {{.Method = "POST",
                .Path = "/api/v1/plugins/stages/{token}/refresh",
                .Handler = "handlePluginsStageRefresh",
                .Guards = {Feature("plugins"), Plain(GuardKind::kPluginMutate)},
                .Registered = false}},
  .Claims = {{"POST", "/api/v1/plugins/stages/{token}/refresh", takeStageRefresh}}};
  return family;
}

}  // namespace zar::server::api::plugins
