// Capability slots: the offers of the host and of the enabled plugins, the occupants of
// a slot for one file, the lookup and the operator's selection, and the
// "project.capabilities" host capability. Nothing is cached: every lookup and selection
// reloads the selector file, the registry and the manifests of the enabled plugins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "files/index/record.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/contributions_host.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// The plugin id the host lists its built-in offers under.
inline constexpr std::string_view kHostOfferPluginID = "zar.host";

struct OfferContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Slot;
  plugincontract::schema::Document Accept;  // the manifest's accept table
  std::string AcceptKey;
  std::string ContentDigest;  // "builtin" for the host's offers
};

struct CapabilityOccupant {
  std::string PluginID;
  std::string ContributionID;
  std::string ContentDigest;
  std::string Slot;
  std::string AcceptKey;  // the lookup's key, the same for every occupant of one lookup
  bool Selected = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("plugin_id", &CapabilityOccupant::PluginID),
                        json::Field("contribution_id", &CapabilityOccupant::ContributionID),
                        json::Field("content_digest", &CapabilityOccupant::ContentDigest),
                        json::Field("slot", &CapabilityOccupant::Slot),
                        json::Field("accept_key", &CapabilityOccupant::AcceptKey),
                        json::Field("selected", &CapabilityOccupant::Selected));
  }
};

struct CapabilityLookupView {
  std::string Slot;
  std::string Path;
  bool Filled = false;
  std::string AcceptKey;
  std::string SelectedPluginID;
  std::vector<CapabilityOccupant> Occupants;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("slot", &CapabilityLookupView::Slot),
                        json::Field("path", &CapabilityLookupView::Path),
                        json::Field("filled", &CapabilityLookupView::Filled),
                        json::Field("accept_key", &CapabilityLookupView::AcceptKey, json::OmitEmpty),
                        json::Field("selected_plugin_id", &CapabilityLookupView::SelectedPluginID, json::OmitEmpty),
                        json::Field("occupants", &CapabilityLookupView::Occupants));
  }
};

// The canonical text of an accept rule: its host viewer, extensions and media types as
// "host_viewer:", "ext:" and "mt:" parts, lower-cased, sorted and joined with "|".
std::string capabilityAcceptKey(const plugincontract::schema::Document* accept);

// The offers of one manifest's contributions.offers.
std::vector<OfferContribution> offersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const plugincontract::schema::Document& manifest);
// The host's own offer for the slot and file, when it has one.
std::vector<OfferContribution> builtinCapabilityOffers(std::string_view slot, const files::Record& file);
std::vector<OfferContribution> builtinFilesPreviewOffers(const files::Record& file);
// The offers of every enabled, approved plugin whose manifest reads (grants are not
// consulted). Reloads the registry into the host; a failed load gives none. Expects mu.
std::vector<OfferContribution> enabledOffersLocked(ContributionsHost& host) REQUIRES(host.Mutex());
// The occupants of the slot for file, sorted by plugin id then contribution id, with
// the host's selector as last loaded. Expects mu.
std::vector<CapabilityOccupant> occupantsForPathLocked(ContributionsHost& host, std::string_view slot,
                                                       const files::Record& file) REQUIRES(host.Mutex());

// Which offers occupy the slot for the project file at path. host null: "plugins not
// loaded". Takes mu; the file record is read before it.
Result<CapabilityLookupView> PluginCapabilityLookup(ContributionsHost* host, const base::Context& ctx,
                                                    std::string_view slot, std::string_view path);
// Records plugin id as the operator's choice for (slot, accept key) when it offers the
// slot for that key. Holds mu throughout.
Result<CapabilityLookupView> PluginCapabilitySelect(ContributionsHost* host, std::string_view slot,
                                                    std::string_view accept_key, std::string_view plugin_id);

// The answer to a guest's "project.capabilities" request, already checked by the
// dispatcher: "lookup" answers only whether the slot is filled for the path.
Result<runtime::HostCallAnswer> dispatchProjectCapabilitiesHostCall(ContributionsHost& host, const base::Context& ctx,
                                                                    std::string_view operation,
                                                                    const json::Value& request);

}  // namespace zar::plugins::contrib
