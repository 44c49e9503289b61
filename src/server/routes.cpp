#include "server/routes.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "net/router.h"

namespace zar::server {
namespace {

using base::HasPrefix;
using base::HasSuffix;

Guard Feature(std::string_view key) { return {GuardKind::kRequireFeature, key}; }
Guard Protect(std::string_view capability) { return {GuardKind::kProtect, capability}; }
Guard Mutate() { return {GuardKind::kMutate, {}}; }
Guard PluginProtect(std::string_view capability) { return {GuardKind::kPluginProtect, capability}; }
Guard Plain(GuardKind kind) { return {kind, {}}; }

// One row of a family's table.
struct Line {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  std::vector<Guard> guards;
};

struct Row {
  RouteFamily family;
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  std::vector<Guard> guards;
};

constexpr std::string_view kPluginStagePath = "/api/v1/plugins/stages";
constexpr std::string_view kExtensionStagePath = "/api/v1/extensions/stages";
constexpr std::string_view kStagePrefix = "/api/v1/plugins/stages/";
constexpr std::string_view kRefreshSuffix = "/refresh";
// The extension stage limit, named in the oversize detail the extension client shows.
constexpr int64_t kExtensionStageBytes = 32 << 20;

// The rows of requestBodyLimit, tried in order on the pattern's method and path. The
// wildcards of a pattern sit after the prefixes tested, so the pattern path answers
// for every request path the route serves.
BodyLimit limitFor(std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  const bool put = method == "PUT";
  if ((post || put) && HasPrefix(path, "/api/v1/binary/")) return BodyLimit::kBinary;
  if (post && HasPrefix(path, "/wopi/files/")) {
    return HasSuffix(path, "/contents") ? BodyLimit::kBinary : BodyLimit::kWopiOperation;
  }
  if (post && path == kPluginStagePath) return BodyLimit::kPluginStage;
  if (post && path == kExtensionStagePath) return BodyLimit::kExtensionStage;
  if (put && HasPrefix(path, "/api/v1/content/")) return BodyLimit::kContent;
  if ((post || put) && (HasPrefix(path, "/api/v1/raster/") || HasPrefix(path, "/api/v1/audio/"))) {
    return BodyLimit::kMedia;
  }
  if (put && HasPrefix(path, "/sync/dumb/v1/")) return BodyLimit::kSyncWire;
  return BodyLimit::kDefault;
}

OversizeReply oversizeFor(std::string_view method, std::string_view path) {
  if (method != "POST") return OversizeReply::kPlainText;
  if (path == kExtensionStagePath) return OversizeReply::kExtensionUpload;
  if (path == kPluginStagePath) return OversizeReply::kPluginArchiveTooLarge;
  return OversizeReply::kPlainText;
}

ErrorWriter errorsFor(RouteFamily family) {
  switch (family) {
    case RouteFamily::kPlugins:
      return ErrorWriter::kPluginProblem;
    case RouteFamily::kExtensions:
      return ErrorWriter::kExtensionError;
    default:
      return ErrorWriter::kPlainText;
  }
}

Route makeRoute(Row row, bool registered) {
  return Route{row.method,
               row.path,
               row.handler,
               row.family,
               std::move(row.guards),
               limitFor(row.method, row.path),
               errorsFor(row.family),
               oversizeFor(row.method, row.path),
               registered};
}

// Families in the order they register; within a family the rows keep the order of
// their table. Matching does not depend on it, but a conflict report names the later
// pattern, so a stable order keeps such reports stable.
std::vector<Row> tableRows() {
  std::vector<Row> rows;
  auto family = [&rows](RouteFamily f, std::initializer_list<Line> lines) {
    for (const auto& l : lines) rows.push_back({f, l.method, l.path, l.handler, l.guards});
  };
  // Sign-in, the event stream and the sync wire.
  family(RouteFamily::kServer, {
    {"POST", "/api/v1/login", "handleLogin", {}},
    {"POST", "/api/v1/logout", "handleLogout", {}},
    {"GET", "/api/v1/events", "handleEvents", {Protect("read")}},
    {"GET", "/api/v1/events/ws", "handleEventsWebSocket", {Protect("read")}},
    {"GET", "/sync/dumb/v1/{id}", "handleSyncDumbWire", {}},
    {"PUT", "/sync/dumb/v1/{id}", "handleSyncDumbWire", {}},
  });
  // The WOPI host; the external editor presents a session token, checked by the handlers.
  family(RouteFamily::kWopi, {
    {"POST", "/api/v1/wopi/sessions", "handleWOPISessionCreate", {Protect("read")}},
    {"GET", "/wopi/files/{id}", "handleWOPICheckFileInfo", {}},
    {"GET", "/wopi/files/{id}/contents", "handleWOPIGetFile", {}},
    {"POST", "/wopi/files/{id}", "handleWOPIFileOperation", {}},
    {"POST", "/wopi/files/{id}/contents", "handleWOPIPutFile", {}},
  });
  // The project HTTP API.
  family(RouteFamily::kProject, {
    {"GET", "/healthz", "handleHealth", {}},
    {"GET", "/api/v1/project", "handleProject", {Protect("read")}},
    {"PATCH", "/api/v1/project", "handlePatchProject", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/menus", "handleMenus", {Protect("read")}},
    {"PATCH", "/api/v1/menus", "handlePatchMenus", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/menus/bookmarks", "handleAddBookmark", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/menus/bookmarks/{id}", "handleDeleteBookmark", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/icon", "handleIcon", {}},
    {"GET", "/api/v1/about", "handleAbout", {Protect("read")}},
    {"GET", "/llms.txt", "handleLlms", {Protect("read")}},
    {"GET", "/llms-full.txt", "handleLlmsFull", {Protect("read")}},
    {"GET", "/api/v1/llms.txt", "handleLlms", {Protect("read")}},
    {"GET", "/api/v1/agent/work-package", "handleAgentWorkPackage", {Protect("read")}},
    {"POST", "/api/v1/agent/work-package/save", "handleAgentWorkPackageSave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/agent/work-package/preview", "handleAgentWorkPackagePreview", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/agent/work-package/apply", "handleAgentWorkPackageApply", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/host", "handleHost", {Protect("read")}},
    {"GET", "/api/v1/host/browse", "handleHostBrowse", {Protect("read")}},
    // Both start a program on the machine that runs the server, so they need execute.
    {"POST", "/api/v1/host/open", "handleHostOpen", {Protect("execute")}},
    {"POST", "/api/v1/host/reveal", "handleHostReveal", {Protect("execute")}},
    {"GET", "/api/v1/volumes", "handleVolumes", {Protect("read")}},
    {"POST", "/api/v1/volumes", "handleCreateVolume", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/volumes/{id}", "handlePatchVolume", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/check", "handleVolumeCheck", {Protect("read")}},
    {"POST", "/api/v1/volumes/{id}/expand", "handleVolumeExpand", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/scan", "handleVolumeScan", {Protect("scan"), Mutate()}},
    {"DELETE", "/api/v1/volumes/{id}", "handleDeleteVolume", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/rename", "handleRenameVolume", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/theme.css", "handleTheme", {}},
    {"GET", "/api/v1/stats", "handleStats", {Protect("read")}},
    {"POST", "/api/v1/cache/flush", "handleCacheFlush", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/status/summary", "handleShellStatus", {Protect("read")}},
    {"GET", "/api/v1/browse", "handleBrowse", {Protect("read")}},
    {"GET", "/api/v1/browse/names", "handleBrowseNames", {Protect("read")}},
    {"GET", "/api/v1/search", "handleSearch", {Protect("read")}},
    {"GET", "/api/v1/search/count", "handleSearchCount", {Protect("read")}},
    {"GET", "/api/v1/thumb/{path...}", "handleThumb", {Protect("read")}},
    // The cached thumbnail is what every user sees, so replacing it is a write.
    {"PUT", "/api/v1/thumb/{path...}", "handlePutThumb", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/render/{path...}", "handleRender", {Protect("read")}},
    {"GET", "/api/v1/covers", "handleCovers", {Protect("read")}},
    {"PUT", "/api/v1/covers", "handleAddCover", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/covers/{path...}", "handleAddCover", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/covers", "handleRemoveCover", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/covers/{path...}", "handleRemoveCover", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/content/{path...}", "handleContent", {Protect("read")}},
    {"PUT", "/api/v1/content/{path...}", "handleSaveContent", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/binary/{path...}", "handleReadBinary", {Protect("read")}},
    {"GET", "/api/v1/binary-progress/{id}", "handleBinaryProgress", {Protect("write")}},
    {"POST", "/api/v1/binary/{path...}", "handleCreateBinary", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/binary/{path...}", "handleReplaceBinary", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/raster/{path...}", "handleLoadRaster", {Protect("read")}},
    {"PUT", "/api/v1/raster/{path...}", "handleSaveRaster", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/raster/{path...}", "handleWriteRaster", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/audio/{path...}", "handleSaveAudio", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/audio/{path...}", "handleWriteAudio", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/exif/{path...}", "handleEXIF", {Protect("read")}},
    {"GET", "/api/v1/analysis/{path...}", "handleAnalysis", {Protect("read")}},
    {"GET", "/api/v1/canvas/{path...}", "handleCanvas", {Protect("read")}},
    {"GET", "/api/v1/canvases", "handleCanvases", {Feature("canvases"), Protect("read")}},
    {"GET", "/api/v1/canvas-refs/{path...}", "handleCanvasRefs", {Protect("read")}},
    {"GET", "/api/v1/types", "handleTypes", {Protect("read")}},
    {"GET", "/api/v1/types/{id}", "handleType", {Protect("read")}},
    {"PATCH", "/api/v1/types/{id}", "handlePatchType", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/types/{id}/docs", "handleTypeDocs", {Protect("read")}},
    {"GET", "/api/v1/types/{id}/templates", "handleTypeTemplates", {Protect("read")}},
    {"GET", "/api/v1/types/{id}/refs/{path...}", "handleTypeRefs", {Protect("read")}},
    {"POST", "/api/v1/types/{id}/fields/{key}", "handleRewriteTypeField", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/types/{id}/apply/{key}", "handleApplyTypeField", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/types/{id}/{path...}", "handleTypeDoc", {Protect("read")}},
    {"POST", "/api/v1/types/{id}/{path...}", "handleTypeDoc", {Protect("read")}},
    {"GET", "/api/v1/recent", "handleRecent", {Protect("read")}},
    {"GET", "/api/v1/activity", "handleActivity", {Protect("read")}},
    {"GET", "/api/v1/files", "handleFiles", {Protect("read")}},
    {"GET", "/api/v1/files/{path...}", "handleFile", {Protect("read")}},
    {"GET", "/api/v1/tags", "handleTags", {Feature("tags"), Protect("read")}},
    {"GET", "/api/v1/tags/index", "handleTagsIndex", {Feature("tags"), Protect("read")}},
    {"POST", "/api/v1/tags", "handleCreateTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/path-tags", "handleTagsFor", {Feature("tags"), Protect("read")}},
    {"GET", "/api/v1/path-tags/{path...}", "handleTagsFor", {Feature("tags"), Protect("read")}},
    {"POST", "/api/v1/path-tags", "handleTagsForPaths", {Feature("tags"), Protect("read")}},
    {"PATCH", "/api/v1/tags/{id}", "handlePatchTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}", "handleDeleteTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/tags/{id}/files", "handleTagFiles", {Feature("tags"), Protect("read")}},
    {"PUT", "/api/v1/tags/{id}/paths", "handleTagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"PUT", "/api/v1/tags/{id}/paths/{path...}", "handleTagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}/paths", "handleUntagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}/paths/{path...}", "handleUntagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"POST", "/api/v1/scan", "handleScan", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/scan", "handleScanStatus", {Protect("read")}},
    {"POST", "/api/v1/convert", "handleConvert", {Feature("convert"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/convert-targets/{path...}", "handleConvertTargets", {Feature("convert"), Protect("read")}},
    {"GET", "/api/v1/related/{path...}", "handleRelated", {Protect("read")}},
    {"POST", "/api/v1/fs/rename", "handleFSRename", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/move", "handleFSMove", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/copy", "handleFSCopy", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/operations", "handleFileOperationStart", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/fs/operations", "handleFileOperationList", {Protect("read")}},
    {"GET", "/api/v1/fs/operations/{id}", "handleFileOperationStatus", {Protect("read")}},
    {"DELETE", "/api/v1/fs/operations/{id}", "handleFileOperationCancel", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/mkdir", "handleFSMkdir", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/create", "handleFSCreate", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/trash", "handleFSTrash", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/fs/trash", "handleFSTrashList", {Protect("read")}},
    {"GET", "/api/v1/fs/trash/{id}/content", "handleTrashContent", {Protect("read")}},
    {"POST", "/api/v1/fs/restore", "handleFSRestore", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/purge", "handleFSPurge", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/link", "handleFSLink", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/link-retarget", "handleFSLinkRetarget", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/link-resolve/{path...}", "handleLinkResolve", {Protect("read")}},
    {"GET", "/api/v1/link-refs/{path...}", "handleLinkRefs", {Protect("read")}},
    {"GET", "/api/v1/inbound-refs/{path...}", "handleInboundRefs", {Protect("read")}},
    {"GET", "/api/v1/broken-refs", "handleBrokenRefs", {Protect("read")}},
    {"GET", "/api/v1/refs/version/{path...}", "handleRefVersion", {Protect("read")}},
    {"POST", "/api/v1/refs/repair", "handleRepairRef", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/refs/repair-batch", "handleRepairRefs", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/meta/index", "handleMetaIndex", {Protect("read")}},
    {"GET", "/api/v1/meta/for/{path...}", "handleMetaFor", {Protect("read")}},
    {"GET", "/api/v1/link-check", "handleLinkCheck", {Protect("read")}},
  });
  // Plugin management and runtime; every route but the eight code assets is gated by the plugins switch.
  family(RouteFamily::kPlugins, {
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
    {"POST", "/api/v1/plugins/bridge/sessions/{session}/messages", "handlePluginBridgeMessage",
     {Feature("plugins"), PluginProtect("plugins.run"), Plain(GuardKind::kBridgeMutate)}},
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
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
    {"POST", "/api/v1/plugins/stages/remote", "handlePluginsStageRemote",
     {Feature("plugins"), Plain(GuardKind::kPluginMutate), Plain(GuardKind::kPluginIdempotent)}},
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
    {"GET", "/runtime/players/{id}/{path...}", "handleOperatorPlayerRuntime", {}},
    {"GET", "/runtime/plugins/{digest}/{path...}", "handlePackageRuntime", {}},
  });
  // Executable previews.
  family(RouteFamily::kExecutable, {
    {"GET", "/api/v1/executable/capabilities", "handleExecutableCapabilities", {Protect("read")}},
    {"GET", "/api/v1/executable/preview-eligible/{path...}", "handleExecutablePreviewEligible", {Protect("read")}},
    {"GET", "/api/v1/executable/preview/{path...}", "handleExecutablePreview", {Protect("read")}},
    {"GET", "/api/v1/executable/inspect/{path...}", "handleExecutableInspect", {Protect("read")}},
    {"GET", "/api/v1/executable/artifact/{path...}", "handleExecutableArtifact", {Protect("read")}},
    {"POST", "/api/v1/executable/extract/{path...}", "handleExecutableExtract", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/executable/sessions", "handleExecutableSessionCreate",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/sessions/{id}/bundle", "handleExecutableSessionBundle",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/sessions/{id}/source", "handleExecutableSessionSource",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/sessions/{id}/source/{name}", "handleExecutableSessionSource",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/sessions/{id}/poster", "handleExecutableSessionPoster",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"DELETE", "/api/v1/executable/sessions/{id}", "handleExecutableSessionDelete",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/poster/{path...}", "handleExecutablePosterPath",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/checkpoint/{path...}", "handleExecutableCheckpointRead",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/checkpoint", "handleExecutableCheckpointStore",
     {Plain(GuardKind::kProtectExecutableCheckpointStore)}},
  });
  // UI extensions.
  family(RouteFamily::kExtensions, {
    {"GET", "/api/v1/extensions", "handleExtensionsList", {Protect("read")}},
    {"GET", "/api/v1/extensions/development", "handleExtensionDevelopment", {Protect("read")}},
    {"GET", "/api/v1/extensions/packages", "handleExtensionPackages", {Protect("read")}},
    {"GET", "/api/v1/extensions/stages/{token}", "handleExtensionStageGet", {Protect("read")}},
    {"POST", "/api/v1/extensions/stages", "handleExtensionStage", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/install", "handleExtensionInstall", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/enable", "handleExtensionEnable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/disable", "handleExtensionDisable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/grants", "handleExtensionGrants", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/bytes", "handleExtensionNetworkBytes", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/file", "handleExtensionNetworkFile", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataRead", {Protect("read")}},
    {"PUT", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataWrite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataClearCache", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/extensions/{id}", "handleExtensionRemove", {Protect("write"), Mutate()}},
    {"GET", "/runtime/extensions/{id}/{path...}", "handleExtensionAsset", {Protect("read")}},
  });
  // Site compiler and live site.
  family(RouteFamily::kSite, {
    {"POST", "/api/v1/compile", "handleCompile", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/assemble", "handleAssemble", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/compile/status", "handleCompileStatus", {Protect("read")}},
    {"GET", "/api/v1/live/snapshots", "handleLiveSnapshots", {Protect("read")}},
    {"POST", "/api/v1/live/snapshot", "handleLiveSnapshot", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/live/{path...}", "handleLive", {Protect("read")}},
    {"GET", "/api/v1/site", "handleSite", {Protect("read")}},
    {"GET", "/api/v1/site/{path...}", "handleSite", {Protect("read")}},
  });
  // Note editing and multiplayer.
  family(RouteFamily::kNotes, {
    {"POST", "/api/v1/crdt/notes/open/{path...}", "handleCRDTOpen", {Protect("read")}},
    {"POST", "/api/v1/crdt/notes/splice/{path...}", "handleCRDTSplice", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/crdt/notes/title/{path...}", "handleCRDTTitle", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/crdt/notes/commit/{path...}", "handleCRDTCommit", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/crdt/merge", "handleCRDTMerge", {Protect("read")}},
    {"GET", "/api/v1/multiplayer/status", "handleMultiplayerStatus", {Protect("read")}},
    {"PUT", "/api/v1/multiplayer/identity", "handleMultiplayerIdentity", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/multiplayer/display-name", "handleMultiplayerDisplayName", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/create", "handleMultiplayerCreate", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/join", "handleMultiplayerJoin", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/invite", "handleMultiplayerInvite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/multiplayer/invite/{id}", "handleMultiplayerRevokeInvite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/multiplayer/member", "handleMultiplayerRevokeMember", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/multiplayer/member", "handleMultiplayerMemberRole", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/close", "handleMultiplayerClose", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/pause", "handleMultiplayerPause", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/leave", "handleMultiplayerLeave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/join/{path...}", "handleLiveNoteJoin", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/leave/{path...}", "handleLiveNoteLeave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/splice/{path...}", "handleLiveNoteSplice", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/multiplayer/live/notes/export/{path...}", "handleLiveNoteExport", {Protect("read")}},
    {"POST", "/api/v1/multiplayer/live/notes/cursor/{path...}", "handleLiveNoteCursor", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/selection/{path...}", "handleLiveNoteSelection",
     {Protect("write"), Mutate()}},
  });
  // Remote sync.
  family(RouteFamily::kSync, {
    {"GET", "/api/v1/sync/remotes", "handleSyncRemotes", {Protect("read")}},
    {"POST", "/api/v1/sync/remotes", "handleCreateSyncRemote", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/sync/remotes/{id}", "handlePatchSyncRemote", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/remotes/{id}", "handleDeleteSyncRemote", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/remotes/{id}/test", "handleSyncRemoteTest", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/remotes/{id}/rotate", "handleSyncRemoteRotate", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/endpoint-scripts", "handleSyncEndpointScripts", {Protect("read")}},
    {"GET", "/api/v1/sync/remotes/{id}/endpoint-scripts/{script}", "handleSyncEndpointScriptDownload",
     {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/bindings", "handleSyncBindings", {Protect("read")}},
    {"POST", "/api/v1/sync/bindings", "handleCreateSyncBinding", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/bindings/{id}", "handleDeleteSyncBinding", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/push/{id}", "handleSyncPush", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/pull/{id}", "handleSyncPull", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/progress", "handleSyncProgress", {Protect("read")}},
    {"GET", "/api/v1/sync/status", "handleSyncStatus", {Protect("read")}},
    {"GET", "/api/v1/sync/status/{id}", "handleSyncStatus", {Protect("read")}},
    {"GET", "/api/v1/sync/listeners", "handleSyncListeners", {Protect("read")}},
    {"POST", "/api/v1/sync/listeners", "handleSyncListeners", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/sync/listeners/{id}", "handlePatchSyncListener", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/listeners/{id}", "handleDeleteSyncListener", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/listeners/{id}/rotate", "handleSyncListenerRotate", {Protect("write"), Mutate()}},
  });
  // Research catalogues.
  family(RouteFamily::kCatalogs, {
    {"GET", "/api/v1/catalogs", "handleCatalogs", {Protect("read")}},
    {"GET", "/api/v1/catalogs/providers", "handleCatalogProviders", {Protect("read")}},
    {"PUT", "/api/v1/catalogs/{id}", "handleCatalogConfigure", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStart", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStatus", {Protect("read")}},
    {"POST", "/api/v1/catalogs/{id}/runs/{action}", "handleCatalogRunControl", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/search", "handleCatalogSearch", {Protect("read")}},
    {"GET", "/api/v1/catalogs/{id}/browse", "handleCatalogBrowse", {Protect("read")}},
    {"GET", "/api/v1/research/search", "handleResearchSearch", {Protect("read")}},
  });
  // Web collections.
  family(RouteFamily::kWebCollections, {
    {"GET", "/api/v1/grab/collections", "handleGrabCollections", {Protect("read")}},
    {"POST", "/api/v1/grab/validate", "handleGrabValidate", {Protect("read")}},
    {"PUT", "/api/v1/grab/collections/{id}", "handleGrabSave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/run", "handleGrabRun", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/grab/collections/{id}/schedule", "handleGrabScheduleEnable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/schedule/pause", "handleGrabSchedulePause", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/schedule/resume", "handleGrabScheduleResume", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/grab/collections/{id}/schedule", "handleGrabScheduleRemove", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/grab/runs", "handleGrabRuns", {Protect("read")}},
    {"GET", "/api/v1/grab/runs/{id}", "handleGrabRunGet", {Protect("read")}},
    {"POST", "/api/v1/grab/runs/{id}/cancel", "handleGrabRunCancel", {Protect("write"), Mutate()}},
  });
  // Maps and places.
  family(RouteFamily::kMaps, {
    {"GET", "/api/v1/maps", "handleMaps", {Protect("read")}},
    {"GET", "/api/v1/maps/status", "handleMapStatus", {Protect("read")}},
    {"GET", "/api/v1/maps/basemap", "handleMapsBasemap", {Protect("read")}},
    {"PATCH", "/api/v1/maps/basemap", "handlePatchMapsBasemap", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/services", "handleServices", {Protect("read")}},
    {"GET", "/api/v1/maps/features", "handleMapFeatures", {Protect("read")}},
    {"GET", "/api/v1/maps/{name}/file", "handleMapFile", {Protect("read")}},
    {"GET", "/api/v1/maps/{name}/style", "handleMapStyle", {Protect("read")}},
    {"POST", "/api/v1/maps/place", "handlePlaceLocation", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/maps/move", "handleMoveLocation", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/maps/{name}", "handleAddMap", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/maps/{name}", "handleRemoveMap", {Protect("write"), Mutate()}},
  });
  return rows;
}

std::vector<Route> buildTable() {
  std::vector<Route> table;
  for (auto& row : tableRows()) table.push_back(makeRoute(std::move(row), true));
  // The catch-all, bare: every pattern with a method is more specific, so it takes
  // only what no other route does.
  table.push_back(makeRoute({RouteFamily::kServer, "", "/", "handleUI", {}}, true));
  // Matched by the outermost handler: as a pattern it would overlap
  // "POST /api/v1/plugins/{id}/actions/{action}" with neither more specific.
  table.push_back(makeRoute({RouteFamily::kPlugins,
                             "POST",
                             "/api/v1/plugins/stages/{token}/refresh",
                             "handlePluginsStageRefresh",
                             {Feature("plugins"), Plain(GuardKind::kPluginMutate)}},
                            false));
  return table;
}

}  // namespace

std::string Route::Pattern() const {
  if (Method.empty()) return std::string(Path);
  std::string pattern(Method);
  pattern += ' ';
  pattern += Path;
  return pattern;
}

std::string_view Route::Feature() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kRequireFeature) return g.Arg;
  }
  return {};
}

std::vector<std::string_view> Route::Capabilities() const {
  std::vector<std::string_view> caps;
  auto add = [&caps](std::string_view cap) {
    for (auto c : caps) {
      if (c == cap) return;
    }
    caps.push_back(cap);
  };
  for (const auto& g : Guards) {
    switch (g.Kind) {
      case GuardKind::kProtect:
      case GuardKind::kPluginProtect:
        add(g.Arg);
        break;
      case GuardKind::kPluginMutate:
        add("plugins.manage");
        break;
      case GuardKind::kProtectExecutableRun:
        add("execute");
        break;
      case GuardKind::kProtectExecutableCheckpointStore:
        add("write");
        add("read");
        add("execute");
        break;
      default:
        break;
    }
  }
  return caps;
}

bool Route::Mutates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kMutate || g.Kind == GuardKind::kPluginMutate ||
        g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

bool Route::Authenticates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kProtect || g.Kind == GuardKind::kPluginProtect ||
        g.Kind == GuardKind::kPluginMutate || g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

const std::vector<Route>& Routes() {
  static const std::vector<Route> table = buildTable();
  return table;
}

const Route& StageRefreshRoute() { return Routes().back(); }

net::Handler WrapGuards(const Route& route, net::Handler handler, const GuardApplier& apply) {
  for (auto it = route.Guards.rbegin(); it != route.Guards.rend(); ++it) handler = apply(*it, std::move(handler));
  return handler;
}

net::Handler NotImplemented() {
  return [](net::ResponseWriter& w, net::Request&) { net::HttpError(w, "not implemented", 501); };
}

std::vector<std::string_view> PlaceholderIds(const HandlerLookup& lookup) {
  std::vector<std::string_view> ids;
  for (const auto& route : Routes()) {
    bool seen = false;
    for (auto id : ids) seen = seen || id == route.Handler;
    if (seen || (lookup && lookup(route.Handler))) continue;
    ids.push_back(route.Handler);
  }
  return ids;
}

namespace {

net::Handler boundHandler(const Route& route, const GuardChain& guard, const HandlerLookup& lookup) {
  net::Handler handler = lookup ? lookup(route.Handler) : net::Handler{};
  if (!handler) handler = NotImplemented();
  return guard(route, std::move(handler));
}

}  // namespace

Status RegisterRoutes(net::Mux& mux, const GuardChain& guard, const HandlerLookup& lookup) {
  if (!guard) return Fail("server: routes: no guard chain");
  for (const auto& route : Routes()) {
    if (!route.Registered) continue;
    auto handler = boundHandler(route, guard, lookup);
    if (!handler) return Fail(Errorf("server: routes: guard chain of %s gave no handler", route.Pattern()));
    auto st = mux.Handle(route.Pattern(), std::move(handler));
    if (!st) return Fail(Errorf("server: routes: %w", st.error()));
  }
  return {};
}

std::string_view StageRefreshToken(std::string_view path) {
  if (path.size() <= kStagePrefix.size() + kRefreshSuffix.size()) return {};
  if (!HasPrefix(path, kStagePrefix) || !HasSuffix(path, kRefreshSuffix)) return {};
  auto token = path.substr(kStagePrefix.size(), path.size() - kStagePrefix.size() - kRefreshSuffix.size());
  if (token.find('/') != std::string_view::npos) return {};
  // The path is tested before the multiplexer cleans it, so a dot segment would
  // otherwise reach the handler as a token; it goes to the multiplexer's redirect.
  if (token == "." || token == "..") return {};
  return token;
}

Result<net::Handler> BuildRoutes(const GuardChain& guard, const HandlerLookup& lookup, OuterOptions options) {
  if (!guard || !options.RequestLimit || !options.PluginProblem || !options.ExtensionError) {
    return Fail("server: routes: incomplete options");
  }
  auto mux = std::make_shared<net::Mux>();
  ZAR_CHECK(RegisterRoutes(*mux, guard, lookup));
  auto refresh = boundHandler(StageRefreshRoute(), guard, lookup);
  if (!refresh) return Fail("server: routes: guard chain of the stage refresh gave no handler");

  // The refusals that are not plain text, taken from the table: exact paths only,
  // so an upload below a stage path gets the plain reply.
  struct Special {
    std::string_view method;
    std::string_view path;
    OversizeReply reply;
  };
  std::vector<Special> specials;
  for (const auto& route : Routes()) {
    if (route.Oversize != OversizeReply::kPlainText) specials.push_back({route.Method, route.Path, route.Oversize});
  }

  return net::Handler(
      [mux, refresh = std::move(refresh), options = std::move(options), specials = std::move(specials)](
          net::ResponseWriter& w, net::Request& r) {
        // An undeclared length (-1) passes: the handlers bound their own reads.
        if (r.ContentLength > options.RequestLimit(r)) {
          for (const auto& s : specials) {
            if (r.Method != s.method || r.Path != s.path) continue;
            if (s.reply == OversizeReply::kExtensionUpload) {
              options.ExtensionError(w, 413, Sprintf("compressed upload exceeds %d bytes", kExtensionStageBytes));
            } else {
              options.PluginProblem(w, "plugin.archive_too_large", "compressed upload exceeds host limit");
            }
            return;
          }
          net::HttpError(w, "request body too large", 413);
          return;
        }
        if (r.Method == "POST") {
          auto token = StageRefreshToken(r.Path);
          if (!token.empty()) {
            r.SetPathValue("token", std::string(token));
            refresh(w, r);
            return;
          }
        }
        mux->ServeHTTP(w, r);
      });
}

}  // namespace zar::server
