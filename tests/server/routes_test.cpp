// Tests of the route table: every route against the tables as written, the counts
// the tables state, the guard-order rules, registration on a real multiplexer, the
// placeholder handlers and the outermost handler.
#include "server/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "net/recorder.h"
#include "net/router.h"
#include "platform/folder_changes.h"
#include "server/api/family.h"
#include "server/api/plugins/plugins.h"

namespace zar::server {

void PrintTo(const Guard& g, std::ostream* os) { *os << "{" << static_cast<int>(g.Kind) << ", " << g.Arg << "}"; }

namespace {

using F = RouteFamily;

struct Expected {
  RouteFamily family;
  std::string pattern;  // "METHOD path", "any /" for the catch-all
  std::string guards;   // the tables' notation, outermost first, separated by " › "
  std::string handler;
};

// The three tables in their order, the project rows grouped by the room that serves
// them, then the catch-all and the stage refresh that its family claims. Rows are "pattern | guards | handler" in the tables'
// notation; under "# Plugins" every guarded route also has the plugins feature gate
// outermost, as the plugin table says once for all its rows.
constexpr std::string_view kTableText = R"(
# Server
POST /api/v1/login | none | handleLogin
POST /api/v1/logout | none | handleLogout
GET /api/v1/events | read | handleEvents
GET /api/v1/events/ws | read | handleEventsWebSocket
GET /sync/dumb/v1/{id} | none | handleSyncDumbWire
PUT /sync/dumb/v1/{id} | none | handleSyncDumbWire
# Wopi
POST /api/v1/wopi/sessions | read | handleWOPISessionCreate
GET /wopi/files/{id} | none | handleWOPICheckFileInfo
GET /wopi/files/{id}/contents | none | handleWOPIGetFile
POST /wopi/files/{id} | none | handleWOPIFileOperation
POST /wopi/files/{id}/contents | none | handleWOPIPutFile
# Project
GET /healthz | none | handleHealth
GET /api/v1/project | read | handleProject
PATCH /api/v1/project | write › mutate | handlePatchProject
GET /api/v1/icon | none | handleIcon
GET /api/v1/about | read | handleAbout
GET /api/v1/theme.css | none | handleTheme
GET /api/v1/stats | read | handleStats
POST /api/v1/cache/flush | write › mutate | handleCacheFlush
GET /api/v1/status/summary | read | handleShellStatus
GET /api/v1/recent | read | handleRecent
GET /api/v1/activity | read | handleActivity
POST /api/v1/scan | scan › mutate | handleScan
GET /api/v1/scan | read | handleScanStatus
GET /api/v1/menus | read | handleMenus
PATCH /api/v1/menus | write › mutate | handlePatchMenus
POST /api/v1/menus/bookmarks | write › mutate | handleAddBookmark
DELETE /api/v1/menus/bookmarks/{id} | write › mutate | handleDeleteBookmark
GET /api/v1/host | read | handleHost
GET /api/v1/host/browse | read | handleHostBrowse
POST /api/v1/host/open | execute | handleHostOpen  // hardened: the table says read
POST /api/v1/host/reveal | execute | handleHostReveal  // hardened: the table says read
GET /llms.txt | read | handleLlms
GET /llms-full.txt | read | handleLlmsFull
GET /api/v1/llms.txt | read | handleLlms
GET /api/v1/agent/work-package | read | handleAgentWorkPackage
POST /api/v1/agent/work-package/save | write › mutate | handleAgentWorkPackageSave
POST /api/v1/agent/work-package/preview | write › mutate | handleAgentWorkPackagePreview
POST /api/v1/agent/work-package/apply | write › mutate | handleAgentWorkPackageApply
GET /api/v1/meta/index | read | handleMetaIndex
GET /api/v1/meta/for/{path...} | read | handleMetaFor
GET /api/v1/volumes | read | handleVolumes
POST /api/v1/volumes | write › mutate | handleCreateVolume
PATCH /api/v1/volumes/{id} | write › mutate | handlePatchVolume
POST /api/v1/volumes/{id}/check | read | handleVolumeCheck
POST /api/v1/volumes/{id}/expand | write › mutate | handleVolumeExpand
POST /api/v1/volumes/{id}/scan | scan › mutate | handleVolumeScan
DELETE /api/v1/volumes/{id} | write › mutate | handleDeleteVolume
POST /api/v1/volumes/{id}/rename | write › mutate | handleRenameVolume
GET /api/v1/browse | read | handleBrowse
GET /api/v1/browse/names | read | handleBrowseNames
GET /api/v1/search | read | handleSearch
GET /api/v1/search/count | read | handleSearchCount
GET /api/v1/files | read | handleFiles
GET /api/v1/thumb/{path...} | read | handleThumb
PUT /api/v1/thumb/{path...} | read | handlePutThumb
GET /api/v1/render/{path...} | read | handleRender
GET /api/v1/covers | read | handleCovers
PUT /api/v1/covers | write › mutate | handleAddCover
PUT /api/v1/covers/{path...} | write › mutate | handleAddCover
DELETE /api/v1/covers | write › mutate | handleRemoveCover
DELETE /api/v1/covers/{path...} | write › mutate | handleRemoveCover
GET /api/v1/exif/{path...} | read | handleEXIF
GET /api/v1/content/{path...} | read | handleContent
PUT /api/v1/content/{path...} | write › mutate | handleSaveContent
GET /api/v1/files/{path...} | read | handleFile
GET /api/v1/binary/{path...} | read | handleReadBinary
GET /api/v1/binary-progress/{id} | write | handleBinaryProgress
POST /api/v1/binary/{path...} | write › mutate | handleCreateBinary
PUT /api/v1/binary/{path...} | write › mutate | handleReplaceBinary
GET /api/v1/raster/{path...} | read | handleLoadRaster
PUT /api/v1/raster/{path...} | write › mutate | handleSaveRaster
POST /api/v1/raster/{path...} | write › mutate | handleWriteRaster
PUT /api/v1/audio/{path...} | write › mutate | handleSaveAudio
POST /api/v1/audio/{path...} | write › mutate | handleWriteAudio
GET /api/v1/analysis/{path...} | read | handleAnalysis
GET /api/v1/canvas/{path...} | read | handleCanvas
GET /api/v1/canvases | feature canvases › read | handleCanvases
GET /api/v1/canvas-refs/{path...} | read | handleCanvasRefs
GET /api/v1/types | read | handleTypes
GET /api/v1/types/{id} | read | handleType
PATCH /api/v1/types/{id} | write › mutate | handlePatchType
GET /api/v1/types/{id}/docs | read | handleTypeDocs
GET /api/v1/types/{id}/templates | read | handleTypeTemplates
GET /api/v1/types/{id}/refs/{path...} | read | handleTypeRefs
POST /api/v1/types/{id}/fields/{key} | write › mutate | handleRewriteTypeField
POST /api/v1/types/{id}/apply/{key} | write › mutate | handleApplyTypeField
GET /api/v1/types/{id}/{path...} | read | handleTypeDoc
POST /api/v1/types/{id}/{path...} | read | handleTypeDoc
GET /api/v1/tags | feature tags › read | handleTags
GET /api/v1/tags/index | feature tags › read | handleTagsIndex
POST /api/v1/tags | feature tags › write › mutate | handleCreateTag
GET /api/v1/path-tags | feature tags › read | handleTagsFor
GET /api/v1/path-tags/{path...} | feature tags › read | handleTagsFor
POST /api/v1/path-tags | feature tags › read | handleTagsForPaths
PATCH /api/v1/tags/{id} | feature tags › write › mutate | handlePatchTag
DELETE /api/v1/tags/{id} | feature tags › write › mutate | handleDeleteTag
GET /api/v1/tags/{id}/files | feature tags › read | handleTagFiles
PUT /api/v1/tags/{id}/paths | feature tags › write › mutate | handleTagPath
PUT /api/v1/tags/{id}/paths/{path...} | feature tags › write › mutate | handleTagPath
DELETE /api/v1/tags/{id}/paths | feature tags › write › mutate | handleUntagPath
DELETE /api/v1/tags/{id}/paths/{path...} | feature tags › write › mutate | handleUntagPath
POST /api/v1/convert | feature convert › write › mutate | handleConvert
GET /api/v1/convert-targets/{path...} | feature convert › read | handleConvertTargets
GET /api/v1/related/{path...} | read | handleRelated
POST /api/v1/fs/rename | write › mutate | handleFSRename
POST /api/v1/fs/move | write › mutate | handleFSMove
POST /api/v1/fs/copy | write › mutate | handleFSCopy
POST /api/v1/fs/operations | write › mutate | handleFileOperationStart
GET /api/v1/fs/operations | read | handleFileOperationList
GET /api/v1/fs/operations/{id} | read | handleFileOperationStatus
DELETE /api/v1/fs/operations/{id} | write › mutate | handleFileOperationCancel
POST /api/v1/fs/mkdir | write › mutate | handleFSMkdir
POST /api/v1/fs/create | write › mutate | handleFSCreate
POST /api/v1/fs/trash | write › mutate | handleFSTrash
GET /api/v1/fs/trash | read | handleFSTrashList
GET /api/v1/fs/trash/{id}/content | read | handleTrashContent
POST /api/v1/fs/restore | write › mutate | handleFSRestore
POST /api/v1/fs/purge | write › mutate | handleFSPurge
POST /api/v1/fs/link | write › mutate | handleFSLink
POST /api/v1/fs/link-retarget | write › mutate | handleFSLinkRetarget
GET /api/v1/link-resolve/{path...} | read | handleLinkResolve
GET /api/v1/link-refs/{path...} | read | handleLinkRefs
GET /api/v1/inbound-refs/{path...} | read | handleInboundRefs
GET /api/v1/broken-refs | read | handleBrokenRefs
GET /api/v1/refs/version/{path...} | read | handleRefVersion
POST /api/v1/refs/repair | write › mutate | handleRepairRef
POST /api/v1/refs/repair-batch | write › mutate | handleRepairRefs
GET /api/v1/link-check | read | handleLinkCheck
# Plugins
GET /api/v1/plugins | pluginProtect plugins.run | handlePluginsList
GET /api/v1/plugins/catalog | pluginProtect plugins.run | handlePluginsCatalog
GET /api/v1/plugins/contributions | pluginProtect plugins.run | handlePluginsContributions
GET /runtime/plugin-admin/{id}/{digest}/{path...} | pluginProtect plugins.run | handlePluginAdminAsset
GET /api/v1/plugins/contributions/viewers | pluginProtect plugins.run | handlePluginsContributionsViewers
GET /api/v1/plugins/bridge/info | pluginProtect plugins.run | handlePluginBridgeInfo
POST /api/v1/plugins/bridge/sessions | pluginProtect plugins.run › bridgeMutate | handlePluginBridgeSessionCreate
DELETE /api/v1/plugins/bridge/sessions/{session} | pluginProtect plugins.run › bridgeMutate | handlePluginBridgeSessionDelete
POST /api/v1/plugins/bridge/sessions/{session}/messages | pluginProtect plugins.run › bridgeMutate | handlePluginBridgeMessage
GET /runtime/plugin-bootstrap/v1/bootstrap.js | none | handlePluginBootstrap
GET /runtime/plugin-bootstrap/v1/{digest}/bootstrap.js | none | handlePluginBootstrap
GET /runtime/plugin-bootstrap/v1/plugin-chrome.css | none | handlePluginBootstrapChrome
GET /runtime/plugin-bootstrap/v1/occupancy-theme.js | none | handlePluginOccupancyTheme
GET /runtime/plugin-bootstrap/v1/frame.html | none | handlePluginBootstrapFrame
GET /runtime/plugin-bootstrap/v1/{digest}/frame.html | none | handlePluginBootstrapFrame
GET /api/v1/plugins/trust-store | pluginProtect plugins.manage | handlePluginsTrustStore
POST /api/v1/plugins/trust-store/keys | pluginMutate | handlePluginsTrustStoreAddKey
POST /api/v1/plugins/trust-store/keys/{key_id}/revoke | pluginMutate | handlePluginsTrustStoreRevokeKey
GET /api/v1/plugins/stages/{token}/icon | pluginProtect plugins.manage | handlePluginsStageIcon
GET /api/v1/plugins/stages/{token} | pluginProtect plugins.manage | handlePluginsStageGet
POST /api/v1/plugins/stages | pluginMutate › pluginIdempotent | handlePluginsStage
POST /api/v1/plugins/stages/remote | pluginMutate › pluginIdempotent | handlePluginsStageRemote
DELETE /api/v1/plugin-stages/{token} | pluginMutate | handlePluginsStageDelete
GET /api/v1/plugins/{id}/icons/current | pluginProtect plugins.run | handlePluginsIcon
GET /api/v1/plugin-capabilities | pluginProtect plugins.run | handlePluginCapabilitiesLookup
PUT /api/v1/plugin-capabilities/selection | pluginMutate | handlePluginCapabilitiesSelect
GET /api/v1/plugin-jobs | pluginProtect plugins.run | handlePluginsJobsList
POST /api/v1/plugin-jobs | pluginProtect plugins.run › pluginRunMutate | handlePluginsJobSubmit
GET /api/v1/plugin-jobs/{job_id}/events | pluginProtect plugins.run | handlePluginsJobEvents
GET /api/v1/plugin-jobs/{job_id} | pluginProtect plugins.run | handlePluginsJobStatus
POST /api/v1/plugin-jobs/{job_id}/cancel | pluginProtect plugins.run › pluginRunMutate | handlePluginsJobCancel
GET /api/v1/plugins/{id} | pluginProtect plugins.run | handlePluginsGet
POST /api/v1/plugins/{id}/install | pluginMutate › pluginIdempotent | handlePluginsInstall
POST /api/v1/plugins/{id}/approve | pluginMutate | handlePluginsApprove
PUT /api/v1/plugins/{id}/grants | pluginMutate | handlePluginsGrants
POST /api/v1/plugins/{id}/enable | pluginMutate › pluginIdempotent | handlePluginsEnable
POST /api/v1/plugins/{id}/disable | pluginMutate › pluginIdempotent | handlePluginsDisable
POST /api/v1/plugins/{id}/update | pluginMutate › pluginIdempotent | handlePluginsUpdate
POST /api/v1/plugins/{id}/rollback | pluginMutate › pluginIdempotent | handlePluginsRollback
POST /api/v1/plugins/{id}/quarantine | pluginMutate | handlePluginsQuarantine
DELETE /api/v1/plugins/{id}/releases/{digest} | pluginMutate | handlePluginsReleaseDelete
DELETE /api/v1/plugins/{id}/state | pluginMutate | handlePluginsStateDelete
GET /api/v1/plugin-settings/{id} | pluginProtect plugins.manage | handlePluginsSettingsGet
PUT /api/v1/plugin-settings/{id} | pluginMutate | handlePluginsSettingsPut
POST /api/v1/plugins/{id}/actions/{action} | pluginProtect plugins.run › pluginRunMutate | handlePluginsAction
GET /api/v1/plugins/{id}/inspectors/{inspector}/results | pluginProtect plugins.run | handlePluginsInspectorResults
POST /api/v1/plugins/{id}/inspectors/{inspector}/rebuild | pluginProtect plugins.run › pluginRunMutate | handlePluginsInspectorRebuild
any /runtime/players/{id}/{path...} | read | handleOperatorPlayerRuntime
any /runtime/plugins/{digest}/{path...} | none | handlePackageRuntime
any /runtime/static-players/{digest}/embed | none | handleStaticPlayerEmbed
any /runtime/static-players/{digest}/files/{path...} | none | handleStaticPlayerFile
# Executable
GET /api/v1/executable/capabilities | read | handleExecutableCapabilities
GET /api/v1/executable/preview-eligible/{path...} | read | handleExecutablePreviewEligible
GET /api/v1/executable/preview/{path...} | read | handleExecutablePreview
GET /api/v1/executable/inspect/{path...} | read | handleExecutableInspect
GET /api/v1/executable/artifact/{path...} | read | handleExecutableArtifact
POST /api/v1/executable/extract/{path...} | write › mutate | handleExecutableExtract
POST /api/v1/executable/sessions | read › protectExecutableRun | handleExecutableSessionCreate
POST /api/v1/executable/sessions/{id}/bundle | read › protectExecutableRun | handleExecutableSessionBundle
GET /api/v1/executable/sessions/{id}/source | read › protectExecutableRun | handleExecutableSessionSource
GET /api/v1/executable/sessions/{id}/source/{name} | read › protectExecutableRun | handleExecutableSessionSource
POST /api/v1/executable/sessions/{id}/poster | read › protectExecutableRun | handleExecutableSessionPoster
DELETE /api/v1/executable/sessions/{id} | read › protectExecutableRun | handleExecutableSessionDelete
POST /api/v1/executable/poster/{path...} | read › protectExecutableRun | handleExecutablePosterPath
GET /api/v1/executable/checkpoint/{path...} | read › protectExecutableRun | handleExecutableCheckpointRead
POST /api/v1/executable/checkpoint | protectExecutableCheckpointStore | handleExecutableCheckpointStore
# Extensions
GET /api/v1/extensions | read | handleExtensionsList
GET /api/v1/extensions/development | read | handleExtensionDevelopment
POST /api/v1/extensions/development | write › mutate | handleExtensionDevelopmentAttach
DELETE /api/v1/extensions/development/{id} | write › mutate | handleExtensionDevelopmentDetach
GET /api/v1/extensions/packages | read | handleExtensionPackages
GET /api/v1/extensions/stages/{token} | read | handleExtensionStageGet
POST /api/v1/extensions/stages | write › mutate | handleExtensionStage
POST /api/v1/extensions/{id}/install | write › mutate | handleExtensionInstall
POST /api/v1/extensions/{id}/enable | write › mutate | handleExtensionEnable
POST /api/v1/extensions/{id}/disable | write › mutate | handleExtensionDisable
POST /api/v1/extensions/{id}/network/grants | write › mutate | handleExtensionGrants
POST /api/v1/extensions/{id}/network/bytes | write › mutate | handleExtensionNetworkBytes
POST /api/v1/extensions/{id}/network/file | write › mutate | handleExtensionNetworkFile
GET /api/v1/extensions/{id}/data/{scope} | read | handleExtensionDataRead
PUT /api/v1/extensions/{id}/data/{scope} | write › mutate | handleExtensionDataWrite
DELETE /api/v1/extensions/{id}/data/{scope} | write › mutate | handleExtensionDataClearCache
DELETE /api/v1/extensions/{id} | write › mutate | handleExtensionRemove
GET /runtime/extensions/{id}/{path...} | read | handleExtensionAsset
# Site
POST /api/v1/compile | write › mutate | handleCompile
POST /api/v1/assemble | write › mutate | handleAssemble
GET /api/v1/compile/status | read | handleCompileStatus
GET /api/v1/live/snapshots | read | handleLiveSnapshots
POST /api/v1/live/snapshot | write › mutate | handleLiveSnapshot
GET /api/v1/live/{path...} | read | handleLive
GET /api/v1/site | read | handleSite
GET /api/v1/site/{path...} | read | handleSite
# Notes
POST /api/v1/crdt/notes/open/{path...} | read | handleCRDTOpen
POST /api/v1/crdt/notes/splice/{path...} | write › mutate | handleCRDTSplice
PUT /api/v1/crdt/notes/title/{path...} | write › mutate | handleCRDTTitle
POST /api/v1/crdt/notes/commit/{path...} | write › mutate | handleCRDTCommit
POST /api/v1/crdt/merge | read | handleCRDTMerge
GET /api/v1/multiplayer/status | read | handleMultiplayerStatus
PUT /api/v1/multiplayer/identity | write › mutate | handleMultiplayerIdentity
PUT /api/v1/multiplayer/display-name | write › mutate | handleMultiplayerDisplayName
POST /api/v1/multiplayer/create | write › mutate | handleMultiplayerCreate
POST /api/v1/multiplayer/join | write › mutate | handleMultiplayerJoin
POST /api/v1/multiplayer/invite | write › mutate | handleMultiplayerInvite
DELETE /api/v1/multiplayer/invite/{id} | write › mutate | handleMultiplayerRevokeInvite
DELETE /api/v1/multiplayer/member | write › mutate | handleMultiplayerRevokeMember
PUT /api/v1/multiplayer/member | write › mutate | handleMultiplayerMemberRole
POST /api/v1/multiplayer/close | write › mutate | handleMultiplayerClose
POST /api/v1/multiplayer/pause | write › mutate | handleMultiplayerPause
POST /api/v1/multiplayer/leave | write › mutate | handleMultiplayerLeave
POST /api/v1/multiplayer/live/notes/join/{path...} | write › mutate | handleLiveNoteJoin
POST /api/v1/multiplayer/live/notes/leave/{path...} | write › mutate | handleLiveNoteLeave
POST /api/v1/multiplayer/live/notes/splice/{path...} | write › mutate | handleLiveNoteSplice
GET /api/v1/multiplayer/live/notes/export/{path...} | read | handleLiveNoteExport
POST /api/v1/multiplayer/live/notes/cursor/{path...} | write › mutate | handleLiveNoteCursor
POST /api/v1/multiplayer/live/notes/selection/{path...} | write › mutate | handleLiveNoteSelection
# Sync
GET /api/v1/sync/remotes | read | handleSyncRemotes
POST /api/v1/sync/remotes | write › mutate | handleCreateSyncRemote
PATCH /api/v1/sync/remotes/{id} | write › mutate | handlePatchSyncRemote
DELETE /api/v1/sync/remotes/{id} | write › mutate | handleDeleteSyncRemote
POST /api/v1/sync/remotes/{id}/test | write › mutate | handleSyncRemoteTest
POST /api/v1/sync/remotes/{id}/rotate | write › mutate | handleSyncRemoteRotate
GET /api/v1/sync/endpoint-scripts | read | handleSyncEndpointScripts
GET /api/v1/sync/remotes/{id}/endpoint-scripts/{script} | write › mutate | handleSyncEndpointScriptDownload
GET /api/v1/sync/bindings | read | handleSyncBindings
POST /api/v1/sync/bindings | write › mutate | handleCreateSyncBinding
DELETE /api/v1/sync/bindings/{id} | write › mutate | handleDeleteSyncBinding
POST /api/v1/sync/push/{id} | write › mutate | handleSyncPush
POST /api/v1/sync/pull/{id} | write › mutate | handleSyncPull
GET /api/v1/sync/progress | read | handleSyncProgress
GET /api/v1/sync/status | read | handleSyncStatus
GET /api/v1/sync/status/{id} | read | handleSyncStatus
GET /api/v1/sync/listeners | read | handleSyncListeners
POST /api/v1/sync/listeners | write › mutate | handleSyncListeners
PATCH /api/v1/sync/listeners/{id} | write › mutate | handlePatchSyncListener
DELETE /api/v1/sync/listeners/{id} | write › mutate | handleDeleteSyncListener
POST /api/v1/sync/listeners/{id}/rotate | write › mutate | handleSyncListenerRotate
# Catalogs
GET /api/v1/catalogs | read | handleCatalogs
GET /api/v1/catalogs/providers | read | handleCatalogProviders
PUT /api/v1/catalogs/{id} | write › mutate | handleCatalogConfigure
POST /api/v1/catalogs/{id}/runs | scan › mutate | handleCatalogRunStart
GET /api/v1/catalogs/{id}/runs | read | handleCatalogRunStatus
POST /api/v1/catalogs/{id}/runs/{action} | scan › mutate | handleCatalogRunControl
GET /api/v1/catalogs/{id}/search | read | handleCatalogSearch
GET /api/v1/catalogs/{id}/browse | read | handleCatalogBrowse
GET /api/v1/research/search | read | handleResearchSearch
# WebCollections
GET /api/v1/grab/collections | read | handleGrabCollections
POST /api/v1/grab/validate | read | handleGrabValidate
PUT /api/v1/grab/collections/{id} | write › mutate | handleGrabSave
POST /api/v1/grab/collections/{id}/run | write › mutate | handleGrabRun
PUT /api/v1/grab/collections/{id}/schedule | write › mutate | handleGrabScheduleEnable
POST /api/v1/grab/collections/{id}/schedule/pause | write › mutate | handleGrabSchedulePause
POST /api/v1/grab/collections/{id}/schedule/resume | write › mutate | handleGrabScheduleResume
DELETE /api/v1/grab/collections/{id}/schedule | write › mutate | handleGrabScheduleRemove
GET /api/v1/grab/runs | read | handleGrabRuns
GET /api/v1/grab/runs/{id} | read | handleGrabRunGet
POST /api/v1/grab/runs/{id}/cancel | write › mutate | handleGrabRunCancel
# Maps
GET /api/v1/maps | read | handleMaps
GET /api/v1/maps/status | read | handleMapStatus
GET /api/v1/maps/basemap | read | handleMapsBasemap
PATCH /api/v1/maps/basemap | write › mutate | handlePatchMapsBasemap
GET /api/v1/services | read | handleServices
GET /api/v1/maps/features | read | handleMapFeatures
GET /api/v1/maps/{name}/file | read | handleMapFile
GET /api/v1/maps/{name}/style | read | handleMapStyle
POST /api/v1/maps/place | write › mutate | handlePlaceLocation
POST /api/v1/maps/move | write › mutate | handleMoveLocation
POST /api/v1/maps/{name} | write › mutate | handleAddMap
DELETE /api/v1/maps/{name} | write › mutate | handleRemoveMap
# Server
any / | none | handleUI
# Plugins
POST /api/v1/plugins/stages/{token}/refresh | pluginMutate | handlePluginsStageRefresh
)";

// Parses the Guard notation: a capability name is protect, "mutate", "feature KEY",
// the plugin and executable guards by name with their argument after a blank.
std::vector<Guard> parseGuards(const std::string& text) {
  static const std::map<std::string, GuardKind, std::less<>> kinds = {
      {"mutate", GuardKind::kMutate},
      {"feature", GuardKind::kRequireFeature},
      {"pluginProtect", GuardKind::kPluginProtect},
      {"pluginMutate", GuardKind::kPluginMutate},
      {"pluginIdempotent", GuardKind::kPluginIdempotent},
      {"pluginRunMutate", GuardKind::kPluginRunMutate},
      {"bridgeMutate", GuardKind::kBridgeMutate},
      {"protectExecutableRun", GuardKind::kProtectExecutableRun},
      {"protectExecutableCheckpointStore", GuardKind::kProtectExecutableCheckpointStore},
  };
  // Args are compared as views, so the parsed text lives for the test run.
  static std::set<std::string> args;
  std::vector<Guard> out;
  if (text == "none") return out;
  const std::string sep = " \u203a ";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t blank = part.find(' ');
    std::string name = part.substr(0, blank);
    std::string arg = blank == std::string::npos ? "" : part.substr(blank + 1);
    auto it = kinds.find(name);
    std::string_view held = *args.insert(it == kinds.end() ? name : arg).first;
    out.push_back(it == kinds.end() ? Guard{GuardKind::kProtect, held} : Guard{it->second, held});
    if (end == std::string::npos) break;
    start = end + sep.size();
  }
  return out;
}

std::vector<Expected> parseTable() {
  static const std::map<std::string, RouteFamily, std::less<>> families = {
      {"Server", F::kServer},       {"Wopi", F::kWopi},         {"Project", F::kProject},
      {"Plugins", F::kPlugins},     {"Executable", F::kExecutable}, {"Extensions", F::kExtensions},
      {"Site", F::kSite},           {"Notes", F::kNotes},       {"Sync", F::kSync},
      {"Catalogs", F::kCatalogs},   {"WebCollections", F::kWebCollections}, {"Maps", F::kMaps},
  };
  std::vector<Expected> rows;
  RouteFamily family = F::kServer;
  std::string_view text = kTableText;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto comment = line.find("  //"); comment != std::string::npos) line.resize(comment);
    if (line.empty()) continue;
    if (line[0] == '#') {
      family = families.at(line.substr(2));
      continue;
    }
    auto bar1 = line.find(" | ");
    auto bar2 = line.find(" | ", bar1 + 3);
    Expected e{family, line.substr(0, bar1), line.substr(bar1 + 3, bar2 - bar1 - 3), line.substr(bar2 + 3)};
    // The operator players' read guard stands alone: they serve whatever the features say.
    if (family == F::kPlugins && e.guards != "none" && e.guards != "read") {
      e.guards = "feature plugins \u203a " + e.guards;
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

std::string patternOf(const Route& r) { return r.Method.empty() ? "any " + std::string(r.Path) : r.Pattern(); }

TEST(RouteTable, EveryRouteMatchesTheTables) {
  const auto& routes = Routes();
  const auto kTable = parseTable();
  ASSERT_EQ(routes.size(), kTable.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    const auto& e = kTable[i];
    SCOPED_TRACE(e.pattern);
    EXPECT_EQ(patternOf(r), e.pattern);
    EXPECT_EQ(r.Handler, e.handler);
    EXPECT_EQ(r.Family, e.family);
    EXPECT_EQ(r.Guards, parseGuards(e.guards));
    EXPECT_EQ(r.Registered, i + 1 != routes.size());
    auto want_errors = e.family == F::kPlugins      ? ErrorWriter::kPluginProblem
                       : e.family == F::kExtensions ? ErrorWriter::kExtensionError
                                                    : ErrorWriter::kPlainText;
    EXPECT_EQ(r.Errors, want_errors);
  }
  EXPECT_EQ(routes.back().Pattern(), "POST /api/v1/plugins/stages/{token}/refresh");
  EXPECT_FALSE(routes.back().Registered);
}

TEST(RouteTable, BodyLimitsAndOversizeReplies) {
  // Every route whose declared-body limit is not the 1 MiB default.
  const std::map<std::string, BodyLimit> limits = {
      {"PUT /sync/dumb/v1/{id}", BodyLimit::kSyncWire},
      {"POST /wopi/files/{id}", BodyLimit::kWopiOperation},
      {"POST /wopi/files/{id}/contents", BodyLimit::kBinary},
      {"PUT /api/v1/content/{path...}", BodyLimit::kContent},
      {"POST /api/v1/binary/{path...}", BodyLimit::kBinary},
      {"PUT /api/v1/binary/{path...}", BodyLimit::kBinary},
      {"PUT /api/v1/raster/{path...}", BodyLimit::kMedia},
      {"POST /api/v1/raster/{path...}", BodyLimit::kMedia},
      {"PUT /api/v1/audio/{path...}", BodyLimit::kMedia},
      {"POST /api/v1/audio/{path...}", BodyLimit::kMedia},
      {"POST /api/v1/plugins/stages", BodyLimit::kPluginStage},
      {"POST /api/v1/plugins/bridge/sessions/{session}/messages", BodyLimit::kContent},
      {"POST /api/v1/extensions/stages", BodyLimit::kExtensionStage},
  };
  const std::map<std::string, OversizeReply> oversize = {
      {"POST /api/v1/plugins/stages", OversizeReply::kPluginArchiveTooLarge},
      {"POST /api/v1/extensions/stages", OversizeReply::kExtensionUpload},
  };
  for (const auto& r : Routes()) {
    SCOPED_TRACE(r.Pattern());
    auto l = limits.find(r.Pattern());
    EXPECT_EQ(r.Limit, l == limits.end() ? BodyLimit::kDefault : l->second);
    auto o = oversize.find(r.Pattern());
    EXPECT_EQ(r.Oversize, o == oversize.end() ? OversizeReply::kPlainText : o->second);
  }
}

// The counts the tables state about themselves, as a check on the transcription.
TEST(RouteTable, CountsStatedByTheTables) {
  std::map<std::string, int> chains;
  int registered = 0, ids = 0, rests = 0;
  for (const auto& r : Routes()) {
    if (!r.Registered) continue;
    ++registered;
    std::string key;
    for (const auto& g : r.Guards) {
      key += std::to_string(static_cast<int>(g.Kind)) + ":" + std::string(g.Arg) + ";";
    }
    if (r.Feature() == "plugins") key = "plugins";
    else if (!r.Feature().empty()) key = "feature";
    ++chains[key];
    ids += r.Path.find("{id}") != std::string_view::npos;
    rests += r.Path.find("{path...}") != std::string_view::npos;
  }
  auto chain = [](std::vector<Guard> guards) {
    std::string key;
    for (const auto& g : guards) key += std::to_string(static_cast<int>(g.Kind)) + ":" + std::string(g.Arg) + ";";
    return key;
  };
  const Guard mut{GuardKind::kMutate, {}};
  // The static players' page and files add two unguarded rows beside the package runtimes.
  EXPECT_EQ(registered, 298);
  EXPECT_EQ(ids, 96);
  EXPECT_EQ(rests, 57);
  EXPECT_EQ(chains[""], 21);
  // The tables give read 102 and write › mutate 101: the two desktop launches moved
  // to execute, and the operator players gained read; adding and removing a
  // development link add two writes.
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "read"}})], 101);
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "execute"}})], 2);
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "write"}, mut})], 103);
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "scan"}, mut})], 4);
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "write"}})], 1);
  EXPECT_EQ(chains["feature"], 16);
  EXPECT_EQ(chains["plugins"], 41);
  EXPECT_EQ(chains[chain({{GuardKind::kProtect, "read"}, {GuardKind::kProtectExecutableRun, {}}})], 8);
  EXPECT_EQ(chains[chain({{GuardKind::kProtectExecutableCheckpointStore, {}}})], 1);
  EXPECT_EQ(chains.size(), 10u);
}

TEST(RouteTable, GuardOrderRules) {
  const std::set<std::string_view> demanded = {"read", "write", "execute", "scan", "plugins.run", "plugins.manage"};
  for (const auto& r : Routes()) {
    SCOPED_TRACE(r.Pattern());
    bool identified = false;
    for (size_t i = 0; i < r.Guards.size(); ++i) {
      const auto& g = r.Guards[i];
      // A switched-off feature must look like a missing route, before any other check.
      if (g.Kind == GuardKind::kRequireFeature) {
        EXPECT_EQ(i, 0u);
      }
      // An unauthenticated write must meet 401 before "server is read-only", and a
      // write event is only logged for a caller that passed the checks.
      if (g.Kind == GuardKind::kMutate) {
        EXPECT_TRUE(identified);
      }
      if (g.Kind == GuardKind::kPluginIdempotent || g.Kind == GuardKind::kPluginRunMutate ||
          g.Kind == GuardKind::kBridgeMutate || g.Kind == GuardKind::kProtectExecutableRun) {
        EXPECT_TRUE(identified);
      }
      identified = identified || g.Kind == GuardKind::kProtect || g.Kind == GuardKind::kPluginProtect ||
                   g.Kind == GuardKind::kPluginMutate || g.Kind == GuardKind::kProtectExecutableCheckpointStore;
    }
    EXPECT_EQ(identified, r.Authenticates());
    if (r.Mutates()) {
      EXPECT_TRUE(r.Authenticates());
    }
    for (auto cap : r.Capabilities()) EXPECT_TRUE(demanded.contains(cap)) << cap;
    // Plugin routes are gated, and refuse in the plugin problem form; the operator
    // players' read guard alone serves whatever the features say.
    if (r.Family == F::kPlugins && !r.Guards.empty() && r.Path != "/runtime/players/{id}/{path...}") {
      EXPECT_EQ(r.Feature(), "plugins");
    }
  }
}

TEST(RouteTable, Accessors) {
  auto find = [](std::string_view pattern) -> const Route& {
    for (const auto& r : Routes()) {
      if (r.Pattern() == pattern) return r;
    }
    ADD_FAILURE() << pattern;
    return Routes().front();
  };
  using V = std::vector<std::string_view>;
  const auto& tag = find("POST /api/v1/tags");
  EXPECT_EQ(tag.Feature(), "tags");
  EXPECT_EQ(tag.Capabilities(), V{"write"});
  EXPECT_TRUE(tag.Mutates());
  const auto& checkpoint = find("POST /api/v1/executable/checkpoint");
  EXPECT_EQ(checkpoint.Capabilities(), (V{"write", "read", "execute"}));
  EXPECT_TRUE(checkpoint.Mutates());
  const auto& session = find("POST /api/v1/executable/sessions");
  EXPECT_EQ(session.Capabilities(), (V{"read", "execute"}));
  EXPECT_FALSE(session.Mutates());
  const auto& install = find("POST /api/v1/plugins/{id}/install");
  EXPECT_EQ(install.Capabilities(), V{"plugins.manage"});
  EXPECT_TRUE(install.Mutates());
  const auto& ui = find("/");
  EXPECT_TRUE(ui.Capabilities().empty());
  EXPECT_FALSE(ui.Authenticates());
  EXPECT_EQ(find("GET /api/v1/sync/remotes/{id}/endpoint-scripts/{script}").Mutates(), true);
  EXPECT_EQ(find("POST /api/v1/crdt/merge").Mutates(), false);
}

// A lookup whose handlers answer their own id and the path values they were given.
net::Handler echo(std::string_view id) {
  return [id = std::string(id)](net::ResponseWriter& w, net::Request& r) {
    std::string body = id;
    for (auto name : {"id", "path", "name", "token", "action"}) {
      if (!r.PathValue(name).empty() || (std::string_view(name) == "path" && id == "handleContent")) {
        body += std::string(" ") + name + "=" + r.PathValue(name);
      }
    }
    (void)w.Write(body);
  };
}

struct Served {
  int code;
  std::string body;
  std::string location;
};

Served serve(const net::Handler& h, std::string_view method, std::string_view target, int64_t length = -1) {
  auto r = net::NewRequest(method, target);
  EXPECT_TRUE(r.has_value()) << target;
  if (!r) return {};
  r->ContentLength = length;
  net::Recorder w;
  h(w, *r);
  return {w.Code(), w.Body(), w.SentHeaders().Get("Location")};
}

TEST(RouteRegistration, EveryRouteRegistersAndMatchesAsTheTablesRely) {
  net::Mux mux;
  std::vector<std::string> wrapped;
  GuardChain record = [&wrapped](const Route& r, net::Handler h) {
    wrapped.push_back(r.Pattern());
    return h;
  };
  ASSERT_TRUE(RegisterRoutes(mux, record, echo).has_value());
  EXPECT_EQ(wrapped.size(), 298u);
  EXPECT_EQ(std::set<std::string>(wrapped.begin(), wrapped.end()).size(), 298u);

  net::Handler h = [&mux](net::ResponseWriter& w, net::Request& r) { mux.ServeHTTP(w, r); };
  struct Case {
    std::string_view method, target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/plugins/catalog", "handlePluginsCatalog"},
      {"GET", "/api/v1/plugins/catalogx", "handlePluginsGet id=catalogx"},
      {"POST", "/api/v1/plugins/stages/remote", "handlePluginsStageRemote"},
      {"POST", "/api/v1/plugins/stages/actions/refresh", "handlePluginsAction id=stages action=refresh"},
      {"POST", "/api/v1/maps/place", "handlePlaceLocation"},
      {"POST", "/api/v1/maps/move", "handleMoveLocation"},
      {"DELETE", "/api/v1/maps/place", "handleRemoveMap name=place"},
      {"GET", "/api/v1/live/snapshots", "handleLiveSnapshots"},
      {"GET", "/api/v1/live/a/b.html", "handleLive path=a/b.html"},
      {"GET", "/api/v1/types/note/docs", "handleTypeDocs id=note"},
      {"GET", "/api/v1/types/note/refs/a.note", "handleTypeRefs id=note path=a.note"},
      {"GET", "/api/v1/types/note/a/b.note", "handleTypeDoc id=note path=a/b.note"},
      {"GET", "/api/v1/site", "handleSite"},
      {"GET", "/runtime/static-players/ab/embed", "handleStaticPlayerEmbed"},
      {"GET", "/runtime/static-players/ab/files/p/x.js", "handleStaticPlayerFile path=p/x.js"},
      {"GET", "/api/v1/content/", "handleContent path="},
      {"HEAD", "/api/v1/project", "handleProject"},
      {"DELETE", "/api/v1/project", "handleUI"},
      {"POST", "/index.html", "handleUI"},
      {"GET", "/api/v1/nothing/here", "handleUI"},
      {"POST", "/api/v1/plugins/stages/a/b/refresh", "handleUI"},
      {"PUT", "/api/v1/covers", "handleAddCover"},
      {"PUT", "/api/v1/covers/a.jpg", "handleAddCover path=a.jpg"},
      {"GET", "/api/v1/sync/status/r1", "handleSyncStatus id=r1"},
      {"GET", "/api/v1/extensions/stages/t1", "handleExtensionStageGet token=t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto got = serve(h, c.method, c.target);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, c.body);
  }
  auto live = serve(h, "GET", "/api/v1/live");
  EXPECT_EQ(live.code, 301);
  EXPECT_EQ(live.location, "/api/v1/live/");
  auto dots = serve(h, "GET", "/api/../healthz");
  EXPECT_EQ(dots.code, 301);
  EXPECT_EQ(dots.location, "/healthz");
}

TEST(RouteRegistration, RefusesWithoutGuardChainAndOnConflict) {
  net::Mux empty;
  EXPECT_FALSE(RegisterRoutes(empty, nullptr, echo).has_value());
  net::Mux taken;
  ASSERT_TRUE(taken.Handle("GET /healthz", NotImplemented()).has_value());
  auto st = RegisterRoutes(taken, [](const Route&, net::Handler h) { return h; }, echo);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("server: routes: "), std::string::npos) << st.error().Message();
}

// The placeholder list is read off the route table itself: with nothing served it names
// every handler id once, a served id leaves it (and only that id), and a route whose id
// is unserved answers 501 while a served one reaches its handler.
TEST(RoutePlaceholders, UnservedIdsAnswer501) {
  std::set<std::string_view> every;
  for (const auto& route : Routes()) every.insert(route.Handler);
  HandlerLookup none = [](std::string_view) { return net::Handler{}; };
  for (const auto& ids : {PlaceholderIds(none), PlaceholderIds(nullptr)}) {
    EXPECT_EQ(ids.size(), every.size());
    EXPECT_EQ(std::set<std::string_view>(ids.begin(), ids.end()), every);
  }

  HandlerLookup some = [](std::string_view id) { return id == "handleHealth" ? echo(id) : net::Handler{}; };
  auto rest = PlaceholderIds(some);
  EXPECT_EQ(rest.size(), every.size() - 1);
  EXPECT_EQ(std::find(rest.begin(), rest.end(), "handleHealth"), rest.end());
  std::set<std::string_view> left(rest.begin(), rest.end());
  left.insert("handleHealth");
  EXPECT_EQ(left, every);

  net::Mux mux;
  ASSERT_TRUE(RegisterRoutes(mux, [](const Route&, net::Handler h) { return h; }, some).has_value());
  net::Handler h = [&mux](net::ResponseWriter& w, net::Request& r) { mux.ServeHTTP(w, r); };
  auto unserved = serve(h, "GET", "/api/v1/project");
  EXPECT_EQ(unserved.code, 501);
  EXPECT_EQ(unserved.body, "not implemented\n");
  auto served = serve(h, "GET", "/healthz");
  EXPECT_EQ(served.body, "handleHealth");
}

// Every family registers once, and a map binds only ids its own rows name: an id bound
// in the wrong family, misspelt or bound twice would leave its route answering 501
// while the map claims to serve it.
TEST(RouteFamilies, EachFamilyOnceAndItsMapServesItsOwnRows) {
  std::set<RouteFamily> listed;
  for (const api::Family* family : api::Families()) {
    SCOPED_TRACE(static_cast<int>(family->Id));
    EXPECT_TRUE(listed.insert(family->Id).second);
    std::set<std::string_view> ids;
    for (const auto& route : Routes()) {
      if (route.Family == family->Id) ids.insert(route.Handler);
    }
    std::set<std::string_view> bound;
    for (const auto& b : family->Handlers) {
      EXPECT_TRUE(ids.count(b.Handler)) << b.Handler;
      EXPECT_TRUE(bound.insert(b.Handler).second) << b.Handler;
      EXPECT_NE(b.Bind, nullptr) << b.Handler;
    }
  }
  for (const auto& route : Routes()) EXPECT_TRUE(listed.count(route.Family)) << route.Pattern();
}

// A claim naming no row of its own family would fail every serve run at start, and a
// row left unregistered without a claim would be unreachable.
TEST(RouteFamilies, ClaimsServeOwnRowsAndReachEveryUnregisteredRow) {
  std::set<std::string> claimed;
  for (const api::Family* family : api::Families()) {
    for (const auto& claim : family->Claims) {
      SCOPED_TRACE(std::string(claim.Method) + " " + std::string(claim.Path));
      EXPECT_NE(claim.Take, nullptr);
      bool own = false;
      for (const auto& route : Routes()) {
        own = own || (route.Family == family->Id && route.Method == claim.Method && route.Path == claim.Path);
      }
      EXPECT_TRUE(own);
      claimed.insert(std::string(claim.Method) + " " + std::string(claim.Path));
    }
  }
  for (const auto& route : Routes()) {
    if (!route.Registered) {
      EXPECT_TRUE(claimed.count(route.Pattern())) << route.Pattern();
    }
  }
}

// The handlers of one run that keep the same kind of state must meet in one object (a
// WOPI launch and the file requests after it), and two runs must not share it.
TEST(RunState, OneObjectPerKindAndRun) {
  struct Sessions {
    int opened = 0;
  };
  api::RunState run;
  run.Of<Sessions>()->opened = 3;
  EXPECT_EQ(run.Of<Sessions>()->opened, 3);
  EXPECT_EQ(run.Of<Sessions>().get(), run.Of<Sessions>().get());
  EXPECT_NE(static_cast<void*>(run.Of<Sessions>().get()), static_cast<void*>(run.Of<std::string>().get()));
  api::RunState next;
  EXPECT_EQ(next.Of<Sessions>()->opened, 0);
}

// Guards that behave as the middleware's do on the one question the table decides:
// which refusal comes first. No session header means unauthenticated; the server is
// read-only; every feature is on.
net::Handler simulated(const Guard& g, net::Handler next) {
  return [g, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const bool signed_in = r.Headers.Has("X-Session");
    switch (g.Kind) {
      case GuardKind::kProtect:
      case GuardKind::kPluginProtect:
      case GuardKind::kPluginMutate:
      case GuardKind::kProtectExecutableCheckpointStore:
        if (!signed_in) return net::HttpError(w, "unauthorized: sign in", 401);
        break;
      case GuardKind::kMutate:
        return net::HttpError(w, "server is read-only", 403);
      default:
        break;
    }
    if (g.Kind == GuardKind::kPluginMutate || g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return net::HttpError(w, "server is read-only", 403);
    }
    next(w, r);
  };
}

TEST(RouteGuards, UnauthenticatedWriteOnReadOnlyServerAnswers401) {
  int writes = 0;
  for (const auto& r : Routes()) {
    if (!r.Mutates()) continue;
    ++writes;
    SCOPED_TRACE(r.Pattern());
    auto h = WrapGuards(r, NotImplemented(), simulated);
    std::string target(r.Path);
    for (size_t open; (open = target.find('{')) != std::string::npos;) {
      target.replace(open, target.find('}', open) - open + 1, "x");
    }
    auto anon = net::NewRequest(r.Method, target);
    ASSERT_TRUE(anon.has_value());
    net::Recorder w1;
    h(w1, *anon);
    EXPECT_EQ(w1.Code(), 401);
    auto user = net::NewRequest(r.Method, target);
    user->Headers.Set("X-Session", "1");
    net::Recorder w2;
    h(w2, *user);
    EXPECT_EQ(w2.Code(), 403);
    EXPECT_EQ(w2.Body(), "server is read-only\n");
  }
  // write › mutate, scan › mutate, gated writes, plugin mutations with the stage
  // refresh and the stage drop, the checkpoint store.
  EXPECT_EQ(writes, 103 + 4 + 8 + 18 + 1);
}

TEST(RouteGuards, WrapGuardsRunsTheFirstGuardFirst) {
  std::string trace;
  GuardApplier mark = [&trace](const Guard& g, net::Handler next) -> net::Handler {
    return [&trace, g, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      trace += std::to_string(static_cast<int>(g.Kind)) + ",";
      next(w, r);
    };
  };
  const Route* tag = nullptr;
  for (const auto& r : Routes()) {
    if (r.Pattern() == "PUT /api/v1/tags/{id}/paths") tag = &r;
  }
  ASSERT_NE(tag, nullptr);
  auto h = WrapGuards(*tag, [&trace](net::ResponseWriter&, net::Request&) { trace += "handler"; }, mark);
  serve(h, "PUT", "/api/v1/tags/t/paths");
  EXPECT_EQ(trace, std::to_string(static_cast<int>(GuardKind::kRequireFeature)) + "," +
                       std::to_string(static_cast<int>(GuardKind::kProtect)) + "," +
                       std::to_string(static_cast<int>(GuardKind::kMutate)) + ",handler");
}

TEST(StageRefreshToken, RecognisesOnlyOneSegmentTokens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/plugins/stages/stg-1/refresh", "stg-1"},
      {"/api/v1/plugins/stages/actions/refresh", "actions"},
      {"/api/v1/plugins/stages//refresh", ""},
      {"/api/v1/plugins/stages/refresh", ""},
      {"/api/v1/plugins/stages/a/b/refresh", ""},
      {"/api/v1/plugins/stages/x/refresh/", ""},
      {"/api/v1/plugins/stages/../refresh", ""},
      {"/api/v1/plugins/stages/./refresh", ""},
      {"/api/v1/plugins/stages/x/refreshed", ""},
  };
  for (const auto& [path, token] : cases) EXPECT_EQ(api::plugins::StageRefreshToken(path), token) << path;
}

// A route that may write asks the folder watches afresh in its handler, so it sees its
// own write; one that writes nothing answers from the request's first look, taken here
// by its guard as sign-in's is.
TEST(RouteLooks, OnlyRoutesThatWriteNothingShareTheRequestsLooks) {
  zar::testing::TempDir dir("zar-route-looks-");
  auto watch = platform::FolderChanges::For(dir.Path());
  ASSERT_TRUE(watch);
  int writes = 0;
  HandlerLookup write_then_look = [&](std::string_view) -> net::Handler {
    return [&](net::ResponseWriter& w, net::Request&) {
      auto before = watch->Generation();
      std::ofstream(dir.Path() + "/f" + std::to_string(++writes)) << "x";
      (void)w.Write(watch->Generation() == before ? "shared" : "afresh");
    };
  };
  GuardChain looking_guard = [&](const Route&, net::Handler h) -> net::Handler {
    return [&, h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
      (void)watch->Generation();
      h(w, r);
    };
  };
  net::Mux mux;
  ASSERT_TRUE(RegisterRoutes(mux, looking_guard, write_then_look).has_value());
  net::Handler h = [&mux](net::ResponseWriter& w, net::Request& r) {
    platform::FolderChanges::SharedLooks looks;
    mux.ServeHTTP(w, r);
  };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/healthz", "shared"},
      {"/api/v1/browse?dir=a", "shared"},
      {"/api/v1/project", "afresh"},
      {"/api/v1/scan", "afresh"},
      {"/api/v1/content/a.txt", "afresh"},
  };
  for (auto [target, want] : cases) EXPECT_EQ(serve(h, "GET", target).body, want) << target;
  EXPECT_EQ(serve(h, "PATCH", "/api/v1/project").body, "afresh");
}

class OuterHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    OuterOptions options;
    options.RequestLimit = [](const net::Request& r) -> int64_t { return r.Path == "/big" ? 1000 : 10; };
    options.PluginProblem = [this](net::ResponseWriter& w, std::string_view code, std::string_view detail) {
      reply_ = "problem " + std::string(code) + ": " + std::string(detail);
      w.WriteHeader(413);
    };
    options.ExtensionError = [this](net::ResponseWriter& w, int status, std::string_view detail) {
      reply_ = "extension " + std::to_string(status) + ": " + std::string(detail);
      w.WriteHeader(status);
    };
    GuardChain chain = [this](const Route& r, net::Handler h) -> net::Handler {
      return [this, pattern = r.Pattern(), h = std::move(h)](net::ResponseWriter& w, net::Request& req) {
        guarded_ = pattern;
        h(w, req);
      };
    };
    auto built = BuildRoutes(chain, echo, std::move(options));
    ASSERT_TRUE(built.has_value());
    handler_ = std::move(*built);
  }

  net::Handler handler_;
  std::string reply_;
  std::string guarded_;
};

TEST_F(OuterHandler, RefusesDeclaredBodiesOverTheLimit) {
  auto ext = serve(handler_, "POST", "/api/v1/extensions/stages", 11);
  EXPECT_EQ(ext.code, 413);
  EXPECT_EQ(reply_, "extension 413: compressed upload exceeds 33554432 bytes");
  auto plug = serve(handler_, "POST", "/api/v1/plugins/stages", 11);
  EXPECT_EQ(plug.code, 413);
  EXPECT_EQ(reply_, "problem plugin.archive_too_large: compressed upload exceeds host limit");
  reply_.clear();
  const std::pair<std::string_view, std::string_view> plain_cases[] = {{"PUT", "/api/v1/extensions/stages"},
                                                                      {"POST", "/api/v1/plugins/stages/x"},
                                                                      {"POST", "/api/v1/plugins/stages/x/refresh"},
                                                                      {"GET", "/nowhere"}};
  for (auto [method, target] : plain_cases) {
    auto plain = serve(handler_, method, target, 11);
    EXPECT_EQ(plain.code, 413) << target;
    EXPECT_EQ(plain.body, "request body too large\n") << target;
  }
  EXPECT_EQ(reply_, "");
  EXPECT_EQ(guarded_, "");
  // At the limit, or undeclared, the request goes on.
  EXPECT_EQ(serve(handler_, "POST", "/api/v1/plugins/stages", 10).body, "handlePluginsStage");
  EXPECT_EQ(serve(handler_, "POST", "/api/v1/plugins/stages", -1).body, "handlePluginsStage");
  EXPECT_EQ(guarded_, "POST /api/v1/plugins/stages");
}

TEST_F(OuterHandler, DispatchesTheStageRefreshThroughItsChain) {
  auto got = serve(handler_, "POST", "/api/v1/plugins/stages/actions/refresh");
  EXPECT_EQ(got.body, "handlePluginsStageRefresh token=actions");
  EXPECT_EQ(guarded_, "POST /api/v1/plugins/stages/{token}/refresh");
  EXPECT_EQ(serve(handler_, "GET", "/api/v1/plugins/stages/x/refresh").body, "handleUI");
  EXPECT_EQ(serve(handler_, "POST", "/api/v1/plugins/stages/a/b/refresh").body, "handleUI");
  auto dots = serve(handler_, "POST", "/api/v1/plugins/stages/../refresh");
  EXPECT_EQ(dots.code, 301);
  EXPECT_EQ(serve(handler_, "GET", "/healthz").body, "handleHealth");
}

TEST_F(OuterHandler, SitePreviewPathsClimbingOutReachTheSiteRouteAsSent) {
  auto got = serve(handler_, "GET", "/api/v1/site/a/../../x.html");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "handleSite path=a/../../x.html");
  EXPECT_EQ(guarded_, "GET /api/v1/site/{path...}");
  EXPECT_EQ(serve(handler_, "HEAD", "/api/v1/site/..").body, "handleSite path=..");
  // Other methods, and dots that are not a whole segment, take the usual way.
  EXPECT_EQ(serve(handler_, "POST", "/api/v1/site/a/../b").code, 301);
  EXPECT_EQ(serve(handler_, "GET", "/api/v1/site/a..b/c").body, "handleSite path=a..b/c");
}

TEST(BuildRoutes, RefusesIncompleteOptions) {
  GuardChain pass = [](const Route&, net::Handler h) { return h; };
  EXPECT_FALSE(BuildRoutes(pass, echo, OuterOptions{}).has_value());
}

}  // namespace
}  // namespace zar::server
