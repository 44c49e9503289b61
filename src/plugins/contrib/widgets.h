// The smaller contributions of the same plugins as the contributions view: widgets
// (document-field editors in browser code, offered only when the operator's
// project.widgets.use grant names them), host openers (desktop programs for the
// desktop opener catalogue) and new-file starters (a file type's starting content,
// taken from the plugin's archive).
//
// Thread safety: the public operations take the host lock `mu` for their whole run,
// archive reads included; functions ending in Locked expect it held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/report.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/contributions.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins {
class RegistryReader;  // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// A starter member is read only up to this size.
inline constexpr int64_t kMaxStarterBytes = 67108864;

// ---- Widgets ----

std::optional<WidgetContribution> widgetContributionFromManifestItem(std::string_view plugin_id,
                                                                     std::string_view content_digest,
                                                                     const plugincontract::schema::Document& manifest,
                                                                     const plugincontract::schema::Document& item);
// The widgets of one manifest in manifest order, before the grant check.
std::vector<WidgetContribution> widgetsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                    const plugincontract::schema::Document& manifest);
// The project.widgets.use grant entry that names widget_id exactly in its scope's
// widget_ids, from the grant record of exactly content_digest; null when none.
const RegistryGrant* grantCoversWidgetID(std::string_view content_digest, std::string_view widget_id,
                                         const RegistryPlugin& entry);
// Appends to out the granted widgets of one contributing plugin whose catalog id is not
// taken yet.
void appendGrantedWidgets(std::vector<WidgetContribution>& out, const RegistryPlugin& entry,
                          std::string_view content_digest, const plugincontract::schema::Document& manifest);
// Sorted by catalog id, then plugin id.
void sortWidgets(std::vector<WidgetContribution>& widgets);
// The widgets of every contributing plugin that the operator granted, sorted. Takes mu.
Result<std::vector<WidgetContribution>> WidgetContributionsEnabled(RegistryReader* host);

// ---- Host openers ----

// One opener of a contributions.host_openers element: it needs an id, a program name and
// an accept table with an extension. Extensions are lower-cased here, since the
// catalogue compares them with the file's lower-case extension.
std::optional<zar::host::PluginOpener> hostOpenerFromManifestItem(std::string_view plugin_id,
                                                             const plugincontract::schema::Document& item);
std::vector<zar::host::PluginOpener> hostOpenersFromManifest(std::string_view plugin_id,
                                                        const plugincontract::schema::Document& manifest);
// Whether the browser.bridge grant of exactly content_digest allows "host.open-file"
// (a scope without an operations list allows every operation).
bool grantAllowsHostOpen(const RegistryPlugin& entry, std::string_view content_digest);
// The openers of the contributing plugins whose bridge grant allows opening files,
// first one of an id kept, sorted by plugin id then id. Takes mu.
Result<std::vector<zar::host::PluginOpener>> HostOpenerDecls(RegistryReader* host);

// ---- New-file starters ----

// "starter/" + the trimmed, lower-cased extension without one leading dot + ".json";
// "starter/playlist.json" when that is empty.
std::string starterMemberFor(std::string_view extension);
// Whether one of the accept table's non-empty extensions equals extension, ignoring case.
bool extensionInAccept(const plugincontract::schema::Document& accept, std::string_view extension);
// The starter member of extension from the archive, bounded to kMaxStarterBytes.
Result<std::string> readStarterMember(const std::string& archive, std::string_view extension);
// One entry per extension an executable of a contributing plugin accepts and whose
// starter member reads; reloads the registry. Expects mu held.
Result<std::vector<NewFileContribution>> newFilesFromRegistryLocked(RegistryReader& host) REQUIRES(host.Mutex());
// The starter of the first executable of a contributing plugin that accepts extension,
// or that read's error; none when no executable accepts it or extension is blank.
// Takes mu (not for a blank extension).
Result<std::optional<std::string>> StarterForExtension(RegistryReader* host, std::string_view extension);

}  // namespace zar::plugins::contrib
