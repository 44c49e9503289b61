// The engine's plugin operations over the host (project_plugins.h).
#include "app/plugins/project_plugins.h"

#include <typeinfo>

#include "app/core/core.h"
#include "app/reads/project_reads.h"
#include "base/strings.h"
#include "config/config.h"
#include "executable/player_slot.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/host/host.h"
#include "plugins/lifecycle/dev.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/icons.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/installed_report.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/lifecycle/update.h"
#include "plugins/lifecycle/withdraw.h"
#include "plugins/remote/stage_url.h"
#include "plugins/state/migrate.h"

namespace zar::app {

namespace pl = plugins;
namespace contrib = plugins::contrib;

namespace {

std::unexpected<Error> notLoaded() { return Fail(pl::PluginsNotLoaded()); }

Error committedChange(pl::Record record, const Error& cause) {
  auto payload = std::make_shared<const CommittedPluginChange>(
      CommittedPluginChange{.Record = std::move(record), .Text = cause.Message()});
  std::string text = payload->Text;
  return Error(std::move(text), {cause}, std::shared_ptr<const void>(payload, payload.get()),
               &typeid(CommittedPluginChange));
}

}  // namespace

// A failure that is no plugin problem (a worker that did not start, a file that could
// not be read) reaches the caller only as "internal error": the project log keeps why.
template <class T>
Result<T> ProjectPlugins::logUnexpected(Result<T> done, std::string_view op, std::string_view id) {
  if (!done && !done.error().template As<plugincontract::PackageIssue>()) {
    core_.logEvent("error", "plugin", {"op", op, "id", id, "err", done.error().Message()});
  }
  return done;
}

bool ProjectPlugins::followed() const {
  if (!plug_) return false;
  if (zar::Status st = plug_->followFiles(); !st) core_.logBackgroundError("plugin registry", st.error());
  return true;
}

Result<pl::Record> ProjectPlugins::afterPurge(Result<pl::Record> done, std::string_view id) {
  if (!done) return done;
  if (follow_.purge) {
    if (Status st = follow_.purge(id); !st) return Fail(committedChange(std::move(*done), st.error()));
  }
  return done;
}

// ---- Contributions and the browser bridge ----

Result<contrib::ContributionsView> ProjectPlugins::PluginContributions() {
  if (!followed()) return notLoaded();
  return contrib::PluginContributions(plug_.get());
}

Result<std::vector<contrib::PanelContribution>> ProjectPlugins::PluginPanels() {
  auto view = PluginContributions();
  if (!view) return Fail(view.error());
  return std::move(view->Panels);
}

Result<std::vector<contrib::ViewerContribution>> ProjectPlugins::PluginContributionsForFile(const base::Context& ctx,
                                                                                            std::string_view path) {
  if (!followed()) return notLoaded();
  auto rec = reads_.File(ctx, path);
  if (!rec) return Fail(rec.error());
  return contrib::PluginContributionsForFile(plug_.get(), *rec);
}

Result<std::vector<contrib::FileActionOffer>> ProjectPlugins::PluginActionsForFile(const base::Context& ctx,
                                                                                 std::string_view path) {
  if (!followed()) return notLoaded();
  auto rec = reads_.File(ctx, path);
  if (!rec) return Fail(rec.error());
  return contrib::PluginActionsForFile(plug_.get(), *rec);
}

Result<std::string> ProjectPlugins::PluginReadAdminMember(std::string_view id, std::string_view content_digest,
                                                          std::string_view member) {
  if (!followed()) return notLoaded();
  return plug_->PluginReadAdminMember(id, content_digest, member);
}

Result<contrib::BridgeBootstrap> ProjectPlugins::PluginBridgeBootstrap() {
  if (!followed()) return notLoaded();
  return contrib::BridgeBootstrapInfo(*plug_);
}

Result<contrib::BridgeSessionOpened> ProjectPlugins::PluginBridgeCreateSession(
    std::string_view plugin_id, std::string_view content_digest, std::string_view contribution_id,
    std::string_view file_path, std::vector<std::string> allowed_ops) {
  if (!followed()) return notLoaded();
  return contrib::BridgeCreateSession(*plug_, plugin_id, content_digest, contribution_id, file_path,
                                      std::move(allowed_ops));
}

Result<json::Value> ProjectPlugins::PluginBridgeHandleMessage(const base::Context& ctx, std::string_view session_id,
                                                              std::string_view message) {
  if (!followed()) return notLoaded();
  return contrib::BridgeHandleMessage(*plug_, ctx, session_id, message);
}

void ProjectPlugins::PluginBridgeDestroySession(std::string_view session_id) {
  if (plug_) contrib::BridgeDestroySession(*plug_, session_id);
}

// ---- Records, registry and trust store ----

Result<pl::Record> ProjectPlugins::PluginGet(std::string_view id) {
  if (!followed()) return notLoaded();
  return plug_->PluginGet(id);
}

Result<pl::InspectReport> ProjectPlugins::PluginInstalledReport(std::string_view id) {
  if (!followed()) return notLoaded();
  return pl::PluginInstalledReport(plug_.get(), id);
}

Result<std::string> ProjectPlugins::PluginIcon(std::string_view id) {
  if (!followed()) return notLoaded();
  return pl::PluginIcon(plug_.get(), id);
}

Result<std::string> ProjectPlugins::PluginStageIcon(std::string_view token) {
  if (!followed()) return notLoaded();
  return pl::PluginStageIcon(plug_.get(), token);
}

pl::RegistryFile ProjectPlugins::PluginRegistry() {
  if (!followed()) return pl::EmptyRegistry();
  return plug_->Registry();
}

Result<std::pair<std::vector<pl::Record>, pl::RegistryFile>> ProjectPlugins::PluginListing() {
  if (!plug_) return std::pair<std::vector<pl::Record>, pl::RegistryFile>{{}, pl::EmptyRegistry()};
  return plug_->FollowedListing();
}

std::vector<pl::Record> ProjectPlugins::PluginList() {
  if (!followed()) return {};
  return plug_->PluginList();
}

Result<std::vector<plugincontract::legacy::CommandV0Issue>> ProjectPlugins::PluginRefusedFolders() {
  if (!plug_) return std::vector<plugincontract::legacy::CommandV0Issue>{};
  // Scanned again rather than kept from the load: the folders are the operator's to
  // mend between two looks, and the scan reads only small manifests and modules.
  auto scan = plugincontract::legacy::ScanCommandV0(plug_->ProjectRoot());
  if (!scan) return Fail(scan.error());
  return std::move(scan->Issues);
}

pl::TrustStoreFile ProjectPlugins::PluginTrustStore() {
  if (!followed()) return pl::TrustStoreFile{};
  return plug_->TrustStore();
}

// ---- Staging and the release lifecycle ----

Result<pl::Stage> ProjectPlugins::PluginStage(const pl::StageReader& archive) {
  if (!followed()) return notLoaded();
  return pl::PluginStage(plug_.get(), archive);
}

Result<pl::Stage> ProjectPlugins::PluginInspect(std::string_view token) {
  if (!followed()) return notLoaded();
  return pl::PluginInspect(plug_.get(), token);
}

Status ProjectPlugins::PluginDropStage(std::string_view token) {
  if (!plug_) return notLoaded();
  return pl::PluginDropStage(plug_.get(), token);
}

Result<pl::Stage> ProjectPlugins::PluginRefreshStageInspect(std::string_view token) {
  if (!followed()) return notLoaded();
  return pl::PluginRefreshStageInspect(plug_.get(), token);
}

Result<pl::Stage> ProjectPlugins::PluginStageReleaseURL(std::string_view url) {
  if (!followed()) return notLoaded();
  return pl::PluginStageReleaseURL(plug_.get(), url);
}

Result<pl::Record> ProjectPlugins::PluginInstall(std::string_view token, std::string_view archive_digest,
                                                 std::string_view content_digest) {
  if (!followed()) return notLoaded();
  return pl::PluginInstall(plug_.get(), token, archive_digest, content_digest);
}

Result<pl::Record> ProjectPlugins::PluginApprove(std::string_view id, std::string_view content_digest,
                                                 std::string_view actor, std::string_view note) {
  if (!followed()) return notLoaded();
  return pl::PluginApprove(plug_.get(), id, content_digest, actor, note);
}

Result<pl::Record> ProjectPlugins::PluginSetGrants(std::string_view id, std::string_view content_digest,
                                                   std::string_view actor, const std::vector<pl::Grant>& grants) {
  if (!followed()) return notLoaded();
  return afterPurge(pl::PluginSetGrants(plug_.get(), id, content_digest, actor, grants), id);
}

// Enable changes no code or grant that serves a virtual volume, so nothing is purged;
// only the widgets the document types may name change.
Result<pl::Record> ProjectPlugins::PluginEnable(std::string_view id, std::string_view content_digest,
                                                std::string_view actor, bool acknowledge_version_repacked) {
  if (!followed()) return notLoaded();
  auto done = logUnexpected(pl::PluginEnable(plug_.get(), id, content_digest, actor, acknowledge_version_repacked),
                            "enable", id);
  if (!done) return done;
  if (follow_.reloadTypes) {
    if (Status st = follow_.reloadTypes(); !st) return Fail(committedChange(std::move(*done), st.error()));
  }
  return done;
}

// The purge first: the types are reloaded only once the index no longer serves the
// plugin's old rows.
Result<pl::Record> ProjectPlugins::PluginDisable(std::string_view id, std::string_view content_digest,
                                                 std::string_view actor) {
  if (!followed()) return notLoaded();
  auto done = afterPurge(pl::PluginDisable(plug_.get(), id, content_digest, actor), id);
  if (!done) return done;
  if (follow_.reloadTypes) {
    if (Status st = follow_.reloadTypes(); !st) return Fail(committedChange(std::move(*done), st.error()));
  }
  return done;
}

Result<pl::Record> ProjectPlugins::PluginUpdate(std::string_view id, std::string_view token,
                                                std::string_view archive_digest, std::string_view content_digest,
                                                std::string_view actor, bool acknowledge_version_repacked) {
  if (!followed()) return notLoaded();
  return afterPurge(pl::PluginUpdate(plug_.get(), id, token, archive_digest, content_digest, actor,
                                     acknowledge_version_repacked),
                    id);
}

// A stage token names no plugin: the purge takes the id the host reports.
Result<pl::Record> ProjectPlugins::PluginDev(std::string_view token, std::string_view archive_digest,
                                             std::string_view content_digest, std::string_view actor) {
  if (!followed()) return notLoaded();
  auto done = pl::PluginDev(plug_.get(), token, archive_digest, content_digest, actor);
  if (!done) return done;
  std::string id = done->ID;
  return afterPurge(std::move(done), id);
}

Result<pl::Record> ProjectPlugins::PluginRollback(std::string_view id, std::string_view content_digest,
                                                  std::string_view actor) {
  if (!followed()) return notLoaded();
  return afterPurge(pl::PluginRollback(plug_.get(), id, content_digest, actor), id);
}

Result<pl::Record> ProjectPlugins::PluginQuarantineRelease(std::string_view id, std::string_view content_digest,
                                                           std::string_view reason, std::string_view actor) {
  if (!followed()) return notLoaded();
  return afterPurge(pl::PluginQuarantineRelease(plug_.get(), id, content_digest, reason, actor), id);
}

Result<pl::Record> ProjectPlugins::PluginRemove(std::string_view id, std::string_view content_digest,
                                                std::string_view actor) {
  if (!followed()) return notLoaded();
  return afterPurge(pl::PluginRemove(plug_.get(), id, content_digest, actor), id);
}

Result<pl::Record> ProjectPlugins::PluginPurgeState(std::string_view id, bool confirm, std::string_view actor) {
  if (!followed()) return notLoaded();
  return pl::PluginPurgeState(plug_.get(), id, confirm, actor);
}

Result<pl::Record> ProjectPlugins::PluginMigrateState(std::string_view id, std::string_view content_digest,
                                                      std::string_view actor) {
  if (!followed()) return notLoaded();
  const pl::state::MigrationParts parts{*plug_, *plug_};
  return pl::state::PluginMigrateState(&parts, id, content_digest, actor);
}

// ---- Settings and status ----

Result<pl::state::PluginSettings> ProjectPlugins::PluginGetSettings(std::string_view id,
                                                                    std::string_view content_digest) {
  if (!followed()) return notLoaded();
  return pl::state::PluginGetSettings(plug_.get(), id, content_digest);
}

Result<pl::state::PluginSettings> ProjectPlugins::PluginPutSettings(std::string_view id,
                                                                    std::string_view content_digest,
                                                                    const json::Value& values,
                                                                    std::string_view expected_etag,
                                                                    std::string_view /*actor*/) {
  if (!followed()) return notLoaded();
  return pl::state::PluginPutSettings(plug_.get(), id, content_digest, values, expected_etag);
}

Result<pl::host::Status> ProjectPlugins::PluginStatus(std::string_view id) {
  if (!followed()) return notLoaded();
  auto status = plug_->PluginStatus(id);
  if (status) return status;
  const auto* issue = status.error().As<plugincontract::PackageIssue>();
  if (!issue || issue->Code != "plugin.not_found") return status;
  // A folder the scan refused is no plugin, but its name is what the operator asks for.
  auto refused = PluginRefusedFolders();
  if (!refused) return status;
  const std::string_view want = base::TrimSpace(id);
  for (const auto& r : *refused) {
    if (r.ID == want) return plugincontract::FailIssue(r.Code, r.Detail);
  }
  return status;
}

// ---- Inspectors and actions ----

std::pair<contrib::PluginRebuildReport, Status> ProjectPlugins::PluginRebuildInspector(
    const base::Context& ctx, std::string_view plugin_id, std::string_view inspector_id,
    const std::vector<std::string>& paths) {
  if (!followed()) return {contrib::PluginRebuildReport{}, notLoaded()};
  return contrib::PluginRebuildInspector(plug_.get(), ctx, plugin_id, inspector_id, paths);
}

Result<contrib::PluginInspectorResult> ProjectPlugins::PluginInspectorResult(std::string_view plugin_id,
                                                                             std::string_view inspector_id,
                                                                             std::string_view path) {
  if (!followed()) return notLoaded();
  return contrib::PluginInspectorResultFor(plug_.get(), plugin_id, inspector_id, path);
}

Result<std::vector<contrib::PluginInspectorResult>> ProjectPlugins::PluginInspectorQuery(std::string_view plugin_id,
                                                                                         std::string_view inspector_id,
                                                                                         std::string_view prefix,
                                                                                         int limit) {
  if (!followed()) return notLoaded();
  return contrib::PluginInspectorQuery(plug_.get(), plugin_id, inspector_id, prefix, limit);
}

Result<contrib::ActionInvocation> ProjectPlugins::PluginInvokeAction(const base::Context& ctx,
                                                                     std::string_view plugin_id,
                                                                     std::string_view action_id,
                                                                     std::optional<std::string_view> input) {
  if (!followed()) return notLoaded();
  return logUnexpected(contrib::PluginInvokeAction(plug_.get(), ctx, plugin_id, action_id, input), "action",
                       plugin_id);
}

Result<contrib::ActionInvocation> ProjectPlugins::PluginInvokeAction(const base::Context& ctx,
                                                                     std::string_view plugin_id,
                                                                     std::string_view action_id,
                                                                     const contrib::ActionInput& input) {
  if (!followed()) return notLoaded();
  return logUnexpected(contrib::PluginInvokeAction(plug_.get(), ctx, plugin_id, action_id, input), "action",
                       plugin_id);
}

// ---- Trust store changes ----

Result<pl::TrustStoreFile> ProjectPlugins::PluginTrustAddKey(std::string_view expected_updated_at,
                                                             std::string_view key_id, std::string_view public_key,
                                                             std::string_view display_name,
                                                             const std::vector<std::string>& allowed_plugin_ids,
                                                             std::string_view actor) {
  if (!followed()) return notLoaded();
  return plug_->PluginTrustAddKey(expected_updated_at, key_id, public_key, display_name, allowed_plugin_ids, actor);
}

Result<pl::TrustStoreFile> ProjectPlugins::PluginTrustRevokeKey(std::string_view key_id, std::string_view actor,
                                                                std::string_view expected_updated_at) {
  if (!followed()) return notLoaded();
  return plug_->PluginTrustRevokeKey(key_id, actor, expected_updated_at);
}

// ---- The catalogue ----

std::string ProjectPlugins::PluginCatalogURL() {
  auto lk = core_.lock();
  return std::string(base::TrimSpace(core_.cfgLocked().Plugins.Catalog));
}

Result<pl::remote::Catalog> ProjectPlugins::PluginCatalog() {
  if (!followed()) return notLoaded();
  std::string url = PluginCatalogURL();
  if (url.empty()) return plugincontract::FailIssue("plugin.precondition_failed", std::string(kCatalogNotConfigured));
  return pl::remote::FetchCatalog(url);
}

// ---- Executables ----

Result<contrib::StaticPlayerInspectReport> ProjectPlugins::PluginStaticPlayerInspect(std::string_view plugin_id,
                                                                                     std::string_view content_digest) {
  if (!followed()) return notLoaded();
  return contrib::PluginStaticPlayerInspect(plug_.get(), plugin_id, content_digest);
}

Result<contrib::OperatorPlayerResolution> ProjectPlugins::ResolveOperatorPlayer(std::string_view player_id) {
  if (!plug_ || !executable::PlayerIDValid(player_id)) {
    return plugincontract::FailIssue("plugin.not_found", "unknown player");
  }
  return contrib::ResolveOperatorPlayer(plug_.get(), player_id);
}

Result<pl::PackageRuntimeSlot> ProjectPlugins::ResolvePackageRuntime(std::string_view url_digest) {
  if (!followed()) return notLoaded();
  return contrib::ResolvePackageRuntime(plug_.get(), url_digest);
}

Result<std::vector<contrib::StaticPlayerOffer>> ProjectPlugins::PluginStaticPlayersForFile(const base::Context& ctx,
                                                                                         std::string_view path) {
  if (!followed()) return notLoaded();
  auto rec = reads_.File(ctx, path);
  if (!rec) return Fail(rec.error());
  return contrib::StaticPlayersForFile(plug_.get(), *rec);
}

Result<contrib::StaticPlayerOffer> ProjectPlugins::ResolveStaticPlayer(std::string_view url_digest) {
  if (!followed()) return notLoaded();
  return contrib::ResolveStaticPlayer(plug_.get(), url_digest);
}

Result<std::string> ProjectPlugins::ReadStaticPlayerFile(std::string_view url_digest, std::string_view member) {
  if (!followed()) return notLoaded();
  return contrib::ReadStaticPlayerFile(plug_.get(), url_digest, member);
}

}  // namespace zar::app
