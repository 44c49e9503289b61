// The engine's plugin operations: one method for each operation of the project's plugin
// host, so that the HTTP handlers, the `plugin` commands and the provisioning of plugin
// sets never hold the host itself. Most only forward; after a successful lifecycle change
// some also bring the engine in line (the index rows of the plugin's virtual volumes
// purged, the document types reloaded for the plugin widgets they name).
//
// Every method of an engine without a host answers "plugin.not_found" "plugins not loaded"
// with an empty result (the methods without an error give an empty result alone). A host
// refusal comes back unchanged and does no engine work; an error of the engine work after
// a committed change comes back with the host's record, the change left in place.
//
// Safe from any thread. The facade keeps no state but the host, set once while the engine
// opens, and never holds the main lock across a host call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugincontract/legacy/commandv0.h"
#include "plugins/contrib/actions.h"
#include "plugins/contrib/bridge.h"
#include "plugins/contrib/contributions.h"
#include "plugins/contrib/executables.h"
#include "plugins/contrib/inspector_results.h"
#include "plugins/contrib/static_player.h"
#include "plugins/host/hooks.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/inspect.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/remote/catalog.h"
#include "plugins/state/settings.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
class Host;
}  // namespace zar::plugins

namespace zar::app {

class Core;
class ProjectReads;

// The engine work that follows a lifecycle change, handed in by the engine.
struct PluginFollowUps {
  // Drops the index rows of the virtual volumes the plugin serves.
  std::function<Status(std::string_view plugin_id)> purge;
  // Reads the document types again, so they see the enabled plugins' widgets.
  std::function<Status()> reloadTypes;
};

// The error of the engine work after a committed lifecycle change: it wraps that work's
// error (its text and identity) and carries the record the host returned, for a caller
// that shows it: `err.As<CommittedPluginChange>()->Record`.
struct CommittedPluginChange {
  plugins::Record Record;
  std::string Text;
  std::string Message() const { return Text; }
};

// "plugin.precondition_failed" when no catalogue address is configured.
inline constexpr std::string_view kCatalogNotConfigured =
    "plugin catalog URL not configured; set [plugins].catalog in config or the Plugins page";

class ProjectPlugins {
 public:
  ProjectPlugins(Core& core, ProjectReads& reads, PluginFollowUps follow_ups)
      : core_(core), reads_(reads), follow_(std::move(follow_ups)) {}
  ProjectPlugins(const ProjectPlugins&) = delete;
  ProjectPlugins& operator=(const ProjectPlugins&) = delete;

  // The host, set once while the engine opens, before the engine is shared; kept until
  // the engine goes, so a call during close still finds it.
  void useHost(std::shared_ptr<plugins::Host> host) { plug_ = std::move(host); }
  // The host itself, for the few callers that reach it directly (runtime files, bridge
  // sessions, the serve run's service scheduler); null without one.
  // The host follows the registry files first, as every operation here does.
  const std::shared_ptr<plugins::Host>& host() const {
    (void)followed();
    return plug_;
  }
  bool hostLoaded() const { return plug_ != nullptr; }

  // ---- Contributions and the browser bridge ----
  Result<plugins::contrib::ContributionsView> PluginContributions();
  Result<std::vector<plugins::contrib::PanelContribution>> PluginPanels();
  // The file's record first (its error unchanged), then the viewers that apply to it.
  Result<std::vector<plugins::contrib::ViewerContribution>> PluginContributionsForFile(const base::Context& ctx,
                                                                                       std::string_view path);
  // The file's record first (its error unchanged), then the actions offered for it.
  Result<std::vector<plugins::contrib::FileActionOffer>> PluginActionsForFile(const base::Context& ctx,
                                                                              std::string_view path);
  Result<std::string> PluginReadAdminMember(std::string_view id, std::string_view content_digest,
                                            std::string_view member);
  Result<plugins::contrib::BridgeBootstrap> PluginBridgeBootstrap();
  Result<plugins::contrib::BridgeSessionOpened> PluginBridgeCreateSession(std::string_view plugin_id,
                                                                          std::string_view content_digest,
                                                                          std::string_view contribution_id,
                                                                          std::string_view file_path,
                                                                          std::vector<std::string> allowed_ops);
  Result<json::Value> PluginBridgeHandleMessage(const base::Context& ctx, std::string_view session_id,
                                                std::string_view message);
  void PluginBridgeDestroySession(std::string_view session_id);

  // ---- Records, registry and trust store ----
  Result<plugins::Record> PluginGet(std::string_view id);
  Result<plugins::InspectReport> PluginInstalledReport(std::string_view id);
  Result<std::string> PluginIcon(std::string_view id);
  Result<std::string> PluginStageIcon(std::string_view token);
  // A deep copy of the host's registry; without a host the empty registry (W/"0").
  plugins::RegistryFile PluginRegistry();
  std::vector<plugins::Record> PluginList();
  // The folders of `_zar/plugins` the command-v0 scan refuses, in folder-name order,
  // each with its code and detail; none without a host.
  Result<std::vector<plugincontract::legacy::CommandV0Issue>> PluginRefusedFolders();
  // The records with the registry they were built from, taken together (the listing
  // sends the registry's etag with them); an empty registry and no records without a host.
  Result<std::pair<std::vector<plugins::Record>, plugins::RegistryFile>> PluginListing();
  plugins::TrustStoreFile PluginTrustStore();

  // ---- Staging and the release lifecycle ----
  Result<plugins::Stage> PluginStage(const plugins::StageReader& archive);
  Result<plugins::Stage> PluginInspect(std::string_view token);
  Status PluginDropStage(std::string_view token);
  Result<plugins::Stage> PluginRefreshStageInspect(std::string_view token);
  Result<plugins::Stage> PluginStageReleaseURL(std::string_view url);
  Result<plugins::Record> PluginInstall(std::string_view token, std::string_view archive_digest,
                                        std::string_view content_digest);
  Result<plugins::Record> PluginApprove(std::string_view id, std::string_view content_digest, std::string_view actor,
                                        std::string_view note);
  Result<plugins::Record> PluginSetGrants(std::string_view id, std::string_view content_digest, std::string_view actor,
                                          const std::vector<plugins::Grant>& grants);
  Result<plugins::Record> PluginEnable(std::string_view id, std::string_view content_digest, std::string_view actor,
                                       bool acknowledge_version_repacked);
  Result<plugins::Record> PluginDisable(std::string_view id, std::string_view content_digest, std::string_view actor);
  Result<plugins::Record> PluginUpdate(std::string_view id, std::string_view token, std::string_view archive_digest,
                                       std::string_view content_digest, std::string_view actor,
                                       bool acknowledge_version_repacked);
  Result<plugins::Record> PluginDev(std::string_view token, std::string_view archive_digest,
                                    std::string_view content_digest, std::string_view actor);
  Result<plugins::Record> PluginRollback(std::string_view id, std::string_view content_digest, std::string_view actor);
  Result<plugins::Record> PluginQuarantineRelease(std::string_view id, std::string_view content_digest,
                                                  std::string_view reason, std::string_view actor);
  Result<plugins::Record> PluginRemove(std::string_view id, std::string_view content_digest, std::string_view actor);
  Result<plugins::Record> PluginPurgeState(std::string_view id, bool confirm, std::string_view actor);
  Result<plugins::Record> PluginMigrateState(std::string_view id, std::string_view content_digest,
                                             std::string_view actor);

  // ---- Settings and status ----
  Result<plugins::state::PluginSettings> PluginGetSettings(std::string_view id, std::string_view content_digest);
  // The actor is not recorded.
  Result<plugins::state::PluginSettings> PluginPutSettings(std::string_view id, std::string_view content_digest,
                                                           const json::Value& values, std::string_view expected_etag,
                                                           std::string_view actor);
  // The status of a plugin; a refused command-v0 folder of that name answers its
  // refusal rather than an unknown plugin.
  Result<plugins::host::Status> PluginStatus(std::string_view id);

  // ---- Inspectors and actions ----
  // The counts reached come with an error too.
  std::pair<plugins::contrib::PluginRebuildReport, Status> PluginRebuildInspector(
      const base::Context& ctx, std::string_view plugin_id, std::string_view inspector_id,
      const std::vector<std::string>& paths);
  Result<plugins::contrib::PluginInspectorResult> PluginInspectorResult(std::string_view plugin_id,
                                                                        std::string_view inspector_id,
                                                                        std::string_view path);
  Result<std::vector<plugins::contrib::PluginInspectorResult>> PluginInspectorQuery(std::string_view plugin_id,
                                                                                    std::string_view inspector_id,
                                                                                    std::string_view prefix,
                                                                                    int limit);
  // Input none: "{}".
  Result<plugins::contrib::ActionInvocation> PluginInvokeAction(const base::Context& ctx, std::string_view plugin_id,
                                                                std::string_view action_id,
                                                                std::optional<std::string_view> input);
  // An input its receiver parsed already (plugins::contrib::ParseActionInput).
  Result<plugins::contrib::ActionInvocation> PluginInvokeAction(const base::Context& ctx, std::string_view plugin_id,
                                                                std::string_view action_id,
                                                                const plugins::contrib::ActionInput& input);

  // ---- Trust store changes (the expected version first when adding, last when revoking) ----
  Result<plugins::TrustStoreFile> PluginTrustAddKey(std::string_view expected_updated_at, std::string_view key_id,
                                                    std::string_view public_key, std::string_view display_name,
                                                    const std::vector<std::string>& allowed_plugin_ids,
                                                    std::string_view actor);
  Result<plugins::TrustStoreFile> PluginTrustRevokeKey(std::string_view key_id, std::string_view actor,
                                                       std::string_view expected_updated_at);

  // ---- The catalogue ----
  // The configured [plugins] catalog, trimmed; needs no host.
  std::string PluginCatalogURL();
  // The catalogue at the configured address, fetched without any engine lock.
  Result<plugins::remote::Catalog> PluginCatalog();

  // ---- Executables ----
  Result<plugins::contrib::StaticPlayerInspectReport> PluginStaticPlayerInspect(std::string_view plugin_id,
                                                                                std::string_view content_digest);
  // An invalid id, or no host, is "plugin.not_found" "unknown player" without asking
  // the host.
  Result<plugins::contrib::OperatorPlayerResolution> ResolveOperatorPlayer(std::string_view player_id);
  Result<plugins::PackageRuntimeSlot> ResolvePackageRuntime(std::string_view url_digest);
  // The file's record first (its error unchanged), then the static players that play it.
  Result<std::vector<plugins::contrib::StaticPlayerOffer>> PluginStaticPlayersForFile(const base::Context& ctx,
                                                                                      std::string_view path);
  Result<plugins::contrib::StaticPlayerOffer> ResolveStaticPlayer(std::string_view url_digest);
  Result<std::string> ReadStaticPlayerFile(std::string_view url_digest, std::string_view member);

 private:
  // The host's record, then the follow-up's first error (the record kept).
  Result<plugins::Record> afterPurge(Result<plugins::Record> done, std::string_view id);
  // Whether there is a host, once it has followed what other processes wrote to the
  // registry and trust store (a registry that cannot be read is logged, and the copy
  // it had kept).
  bool followed() const;
  // done, after logging a failure that is no plugin problem with op and the plugin id.
  template <class T>
  Result<T> logUnexpected(Result<T> done, std::string_view op, std::string_view id);

  Core& core_;
  ProjectReads& reads_;
  PluginFollowUps follow_;
  std::shared_ptr<plugins::Host> plug_;
};

}  // namespace zar::app
