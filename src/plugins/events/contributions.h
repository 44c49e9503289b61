// Event contributions: the event handlers a release's manifest declares, and for one
// event the handlers that receive it, worked out afresh from the registry file and the
// release manifests each time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/hooks.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
class RegistryReader;
}

namespace zar::plugins::events {

// At most this many receivers are gathered for one event.
inline constexpr size_t kMaxEventReceivers = 32;

// One event handler of one plugin release.
struct EventContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;       // the identifier when the item has no title
  std::string Entrypoint;  // as written; the call refuses a blank one
  std::vector<std::string> EventClasses;
  std::string FilterSchema;  // a JSON Schema member of the package, or ""
  std::string ContentDigest;
  std::vector<std::string> Capabilities;
};

// The item read as an event contribution; none when its id is empty or no non-empty
// class remains.
std::optional<EventContribution> eventContributionFromManifestItem(std::string_view plugin_id,
                                                                   std::string_view content_digest,
                                                                   const plugincontract::schema::Document& item);
// Every event item of contributions.events, in manifest order.
std::vector<EventContribution> eventsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                  const plugincontract::schema::Document& manifest);
// Whether the plugin's first "project.events.subscribe" grant, recorded for exactly
// content_digest, lists cls in its scope's event_classes.
bool grantCoversEventClass(std::string_view content_digest, std::string_view cls, const RegistryPlugin& plugin);
// Whether the payload satisfies the contribution's filter schema in the archive; no
// filter passes, and any failure to apply one does not.
bool eventPayloadMatchesFilter(const std::string& archive_path, const std::optional<AnyMap>& payload,
                               const EventContribution& contribution);

// The receivers of the event: the first 32 matching items of the enabled, approved,
// unquarantined, fully granted plugins in registry and manifest order, then sorted by
// plugin id and contribution id. An unknown class gives none without reading anything.
// Takes the host lock for the whole lookup, so the caller must not hold it.
Result<std::vector<EventContribution>> EventContributionsForEvent(RegistryReader* registry, const ProjectEvent& event);

}  // namespace zar::plugins::events
