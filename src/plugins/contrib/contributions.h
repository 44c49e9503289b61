// What the enabled plugins add to the browser: file viewers, panels, one admin page per
// plugin, document-field widgets and new-file types, built from the registry and the
// manifests of the plugins that may contribute. The view without a file is kept on the
// host for up to 60 seconds, keyed by the registry etag and the archive folder's stamp;
// every caller gets its own copy. The listing for one file is computed afresh and marks
// the viewer that occupies the file's preview slot.
//
// Thread safety: the public operations take the host lock `mu` for their whole run
// (archive reads included); functions ending in Locked expect it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "files/index/record.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

struct ViewerContribution {
  std::string TabID;  // "plugin:<plugin id>:viewer:<viewer id>"
  std::string PluginID;
  std::string ContributionID;
  std::string Title;
  int64_t Priority = 0;
  std::string ContentDigest;
  std::string BrowserEntry;
  std::string PrepareEntrypoint;
  std::vector<std::string> BridgeOps;
  std::string OccupiesHostViewer;
  bool OccupiesPreview = false;
  bool PreviewOccupant = false;  // only ever set by the listing for one file
  bool operator==(const ViewerContribution&) const = default;
  static constexpr auto JsonFields() {
    using V = ViewerContribution;
    return json::Fields(json::Field("tab_id", &V::TabID), json::Field("plugin_id", &V::PluginID),
                        json::Field("contribution_id", &V::ContributionID), json::Field("title", &V::Title),
                        json::Field("priority", &V::Priority), json::Field("content_digest", &V::ContentDigest),
                        json::Field("browser_entry", &V::BrowserEntry),
                        json::Field("prepare_entrypoint", &V::PrepareEntrypoint, json::OmitEmpty),
                        json::Field("bridge_operations", &V::BridgeOps),
                        json::Field("occupies_host_viewer", &V::OccupiesHostViewer, json::OmitEmpty),
                        json::Field("occupies_preview", &V::OccupiesPreview, json::OmitEmpty),
                        json::Field("preview_occupant", &V::PreviewOccupant, json::OmitEmpty));
  }
};

struct PanelContribution {
  std::string CatalogID;  // "plugin:<plugin id>:panel:<panel id>"
  std::string PluginID;
  std::string ContributionID;
  std::string Title;
  std::string ContentDigest;
  std::string BrowserEntry;
  std::vector<std::string> MenuPath;
  std::vector<std::string> BridgeOps;
  std::string Href;
  bool Available = false;
  std::string UnavailableReason;
  bool operator==(const PanelContribution&) const = default;
  static constexpr auto JsonFields() {
    using P = PanelContribution;
    return json::Fields(json::Field("catalog_id", &P::CatalogID), json::Field("plugin_id", &P::PluginID),
                        json::Field("contribution_id", &P::ContributionID), json::Field("title", &P::Title),
                        json::Field("content_digest", &P::ContentDigest),
                        json::Field("browser_entry", &P::BrowserEntry),
                        json::Field("menu_path", &P::MenuPath, json::OmitEmpty),
                        json::Field("bridge_operations", &P::BridgeOps), json::Field("href", &P::Href),
                        json::Field("available", &P::Available),
                        json::Field("unavailable_reason", &P::UnavailableReason, json::OmitEmpty));
  }
};

struct AdminView {
  std::string ID;
  std::string Title;
  bool operator==(const AdminView&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &AdminView::ID), json::Field("title", &AdminView::Title));
  }
};

struct AdminViewer {
  std::string ID;
  std::string Title;
  std::string Entry;
  std::vector<std::string> Extensions;  // every text element, empty ones included
  std::vector<std::string> MediaTypes;
  int64_t Priority = 0;
  bool operator==(const AdminViewer&) const = default;
  static constexpr auto JsonFields() {
    using A = AdminViewer;
    return json::Fields(json::Field("id", &A::ID), json::Field("title", &A::Title), json::Field("entry", &A::Entry),
                        json::Field("extensions", &A::Extensions, json::OmitEmpty),
                        json::Field("media_types", &A::MediaTypes, json::OmitEmpty),
                        json::Field("priority", &A::Priority, json::OmitEmpty));
  }
};

struct PluginRequirement {
  std::string ID;
  std::vector<std::string> Capabilities;
  bool operator==(const PluginRequirement&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &PluginRequirement::ID),
                        json::Field("capabilities", &PluginRequirement::Capabilities, json::OmitEmpty));
  }
};

struct AdminContribution {
  std::string PluginID;
  std::string Name;
  std::string ContentDigest;
  std::string Entry;
  std::vector<AdminView> Views;
  std::vector<AdminViewer> Viewers;
  std::vector<PluginRequirement> Requires;
  bool operator==(const AdminContribution&) const = default;
  static constexpr auto JsonFields() {
    using A = AdminContribution;
    return json::Fields(json::Field("plugin_id", &A::PluginID), json::Field("name", &A::Name),
                        json::Field("content_digest", &A::ContentDigest), json::Field("entry", &A::Entry),
                        json::Field("views", &A::Views), json::Field("viewers", &A::Viewers, json::OmitEmpty),
                        json::Field("requires", &A::Requires, json::OmitEmpty));
  }
};

struct WidgetContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string CatalogID;  // "plugin:<plugin id>:widget:<widget id>"
  std::string Title;
  std::string Description;
  std::string FieldKind;
  std::string BrowserEntry;
  std::string ContentDigest;
  std::vector<std::string> BridgeOps;
  bool operator==(const WidgetContribution&) const = default;
  static constexpr auto JsonFields() {
    using W = WidgetContribution;
    return json::Fields(json::Field("plugin_id", &W::PluginID), json::Field("contribution_id", &W::ContributionID),
                        json::Field("catalog_id", &W::CatalogID), json::Field("title", &W::Title),
                        json::Field("description", &W::Description, json::OmitEmpty),
                        json::Field("field_kind", &W::FieldKind), json::Field("browser_entry", &W::BrowserEntry),
                        json::Field("content_digest", &W::ContentDigest),
                        json::Field("bridge_operations", &W::BridgeOps));
  }
};

struct NewFileContribution {
  std::string Extension;  // trimmed and lower-cased, normally with its dot
  std::string Label;
  std::string PluginID;
  bool operator==(const NewFileContribution&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("extension", &NewFileContribution::Extension),
                        json::Field("label", &NewFileContribution::Label),
                        json::Field("plugin_id", &NewFileContribution::PluginID));
  }
};

// An action that a file's page offers: its accept rule matches the file, and it names
// the file among its surfaces or names no surfaces at all.
struct FileActionOffer {
  std::string PluginID;
  std::string Action;
  std::string Title;
  std::string Description;
  std::string ContentDigest;
  bool operator==(const FileActionOffer&) const = default;
  static constexpr auto JsonFields() {
    using A = FileActionOffer;
    return json::Fields(json::Field("plugin_id", &A::PluginID), json::Field("action", &A::Action),
                        json::Field("title", &A::Title), json::Field("description", &A::Description, json::OmitEmpty),
                        json::Field("content_digest", &A::ContentDigest));
  }
};

struct ContributionsView {
  std::vector<ViewerContribution> Viewers;
  std::vector<PanelContribution> Panels;
  std::vector<AdminContribution> Admins;
  std::vector<WidgetContribution> Widgets;
  std::vector<NewFileContribution> NewFiles;
  bool operator==(const ContributionsView&) const = default;
  static constexpr auto JsonFields() {
    using C = ContributionsView;
    return json::Fields(json::Field("viewers", &C::Viewers), json::Field("panels", &C::Panels),
                        json::Field("admins", &C::Admins), json::Field("widgets", &C::Widgets),
                        json::Field("new_files", &C::NewFiles, json::OmitEmpty));
  }
};

// The stamp of the plugin archive folder; a missing folder is all zero.
struct ArchiveDirStamp {
  int64_t modified = 0;  // nanoseconds since the Unix epoch
  int64_t size = 0;
  bool exists = false;
  bool operator==(const ArchiveDirStamp&) const = default;
};

// The operations a browser contribution may call when its entry names none, in order.
const std::vector<std::string>& defaultBridgeOperations();

// The non-empty strings of the entry's bridge_operations, else a copy of the defaults.
std::vector<std::string> viewerBridgeOps(const plugincontract::schema::Document& entry);

// The per-plugin builders. A file record (may be null) keeps only the viewers whose
// accept table takes the file.
std::vector<ViewerContribution> viewersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                    const plugincontract::schema::Document& manifest,
                                                    const files::Record* file);
std::vector<PanelContribution> panelsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const plugincontract::schema::Document& manifest,
                                                  const RegistryPlugin& entry);
std::optional<AdminContribution> adminFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                   const plugincontract::schema::Document& manifest);

// The stamp of `_zar/plugins` under root; a stat error other than "does not exist" fails.
Result<ArchiveDirStamp> contributionArchiveDirStamp(std::string_view root);

// A deep copy sharing nothing with view.
Result<ContributionsView> copyContributions(const ContributionsView& view);

// The view, reloading the registry into the host; with a file, only the viewers for it,
// with the preview occupant marked. Expects mu held.
Result<ContributionsView> contributionsLocked(ContributionsHost& host, const files::Record* file)
    REQUIRES(host.Mutex());
// Sets preview_occupant on the viewers of the plugin chosen for the file's preview slot.
// Expects mu held; loads nothing itself.
std::vector<ViewerContribution> markPreviewOccupantsLocked(ContributionsHost& host,
                                                           std::vector<ViewerContribution> viewers,
                                                           const files::Record& file) REQUIRES(host.Mutex());

// The view of every contributing plugin, from the host's snapshot while it is current.
// host null: "plugin.not_found" "plugins not loaded". Takes mu.
Result<ContributionsView> PluginContributions(ContributionsHost* host);
// The viewers that apply to the file, sorted, the preview occupant marked; never cached.
// Takes mu.
Result<std::vector<ViewerContribution>> PluginContributionsForFile(ContributionsHost* host, const files::Record& file);

// The actions of the contributing plugins offered for one file, sorted by plugin id and
// action id. Takes `mu`.
Result<std::vector<FileActionOffer>> PluginActionsForFile(ContributionsHost* host, const files::Record& file);

}  // namespace zar::plugins::contrib

namespace zar::plugins {

// The host's snapshot of the view without a file (Host::contributionsCache); replaced
// whole, never changed once stored.
struct ContributionsSnapshot {
  contrib::ContributionsView view;
  std::string registryETag;
  contrib::ArchiveDirStamp archiveDir;
  std::chrono::steady_clock::time_point expires;
};

}  // namespace zar::plugins
