// Service contributions: the services a release's manifest declares (callbacks the host
// runs while the server runs: start-up, tick, health, shutdown), the enabled ones the
// scheduler tracks, and the resolution of one service for a call. Everything is worked
// out afresh from the registry file and the stored archive on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins {
class RegistryReader;
}

namespace zar::plugins::services {

// At most this many services are listed for one project.
inline constexpr size_t kMaxEnabledServices = 32;

// One service of one plugin release.
struct ServiceContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;              // the identifier when the item has no title
  std::string StartupEntrypoint;  // never empty; every entry point is kept as written
  std::string TickEntrypoint;
  std::string ShutdownEntrypoint;
  std::string HealthEntrypoint;
  int64_t TickIntervalSeconds = 0;  // 0 without a tick entry point or a paired scheduled entry
  std::string ContentDigest;
  std::vector<std::string> Capabilities;

  static constexpr auto JsonFields() {
    using S = ServiceContribution;
    return json::Fields(json::Field("plugin_id", &S::PluginID), json::Field("contribution_id", &S::ContributionID),
                        json::Field("title", &S::Title), json::Field("startup_entrypoint", &S::StartupEntrypoint),
                        json::Field("tick_entrypoint", &S::TickEntrypoint, json::OmitEmpty),
                        json::Field("shutdown_entrypoint", &S::ShutdownEntrypoint, json::OmitEmpty),
                        json::Field("health_entrypoint", &S::HealthEntrypoint, json::OmitEmpty),
                        json::Field("tick_interval_seconds", &S::TickIntervalSeconds, json::OmitEmpty),
                        json::Field("content_digest", &S::ContentDigest),
                        json::Field("capabilities", &S::Capabilities, json::OmitEmpty));
  }
};

// The item read as a service, its tick interval from the first scheduled entry of the
// same id (consulted only when the item has a tick entry point); none when its id or
// start-up entry point is empty.
std::optional<ServiceContribution> serviceContributionFromManifestItem(
    std::string_view plugin_id, std::string_view content_digest, const plugincontract::schema::Document& item,
    const plugincontract::jsonschema::List* scheduled);
// Every service item of contributions.services, in manifest order.
std::vector<ServiceContribution> servicesFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                      const plugincontract::schema::Document& manifest);
// The first service item whose id is service_id; none when it is missing or no service.
std::optional<ServiceContribution> serviceFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                       const plugincontract::schema::Document& manifest,
                                                       std::string_view service_id);
// Whether the plugin's first "project.services.run" grant, recorded for exactly
// content_digest, lists service_id in its scope's service_ids.
bool grantCoversServiceID(std::string_view content_digest, std::string_view service_id, const RegistryPlugin& plugin);

// The services of the enabled, approved, unquarantined, fully granted plugins whose
// grant names them: the first 32 in registry and manifest order, then sorted by plugin
// id and service id. A plugin that cannot be read only leaves its own services out.
// Takes the host lock for the whole listing, so the caller must hold neither it nor the
// scheduler's lock.
Result<std::vector<ServiceContribution>> ServiceContributionsEnabled(RegistryReader* registry);

// The service of the trimmed ids, after the checks of a call in order: the plugin,
// quarantine, the enabled state, the active release, its approval, archive, manifest,
// the grants of its requests, the service and its grant. for_disable_drain skips only
// the enabled-state check: the shutdown call of a plugin being disabled still reaches
// its guest. Refreshes the host's registry copy; expects the host lock held.
Result<ServiceContribution> resolveServiceContributionLocked(RegistryReader& registry, std::string_view plugin_id,
                                                             std::string_view service_id,
                                                             bool for_disable_drain = false) REQUIRES(registry.Mutex());

}  // namespace zar::plugins::services
