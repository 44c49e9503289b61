// Event subscriptions, services and their scheduled ticks: what a manifest declares for
// the "events", "services" and "scheduled" contribution kinds and how they tie to the
// project.events.subscribe and project.services.run requests, plus the compile check of
// the event filter schemas a package carries. Each check returns its first violation;
// pure functions over read-only tables (the filter check only reads the tree), safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/manifest/semantics.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// The event classes of the v1 event delivery, in their fixed order.
inline constexpr std::array<std::string_view, 7> kV1EventClasses{
    "scan.complete",        "file.indexed",      "plugin.enabled",         "plugin.disabled",
    "plugin.job.completed", "plugin.job.failed", "plugin.job.cancelled",
};

// The most services one plugin may run; each holds a guest instance for as long as
// the plugin is enabled, which the schema's list bound alone would not limit.
inline constexpr int kMaxServicesPerPlugin = 8;
// The tick interval bounds in seconds: one minute to one day.
inline constexpr int64_t kMinScheduledIntervalSeconds = 60;
inline constexpr int64_t kMaxScheduledIntervalSeconds = 86400;

// contributions.events against the subscribe request and the inventory.
Status validateEventContributions(const jsonschema::Document& manifest, const InventorySet& inventory);

// The granted classes of a project.events.subscribe request, in order; a violation when
// there are none or one is not a v1 class. The views point into request.
Result<std::vector<std::string_view>> manifestGrantEventClasses(const jsonschema::Object* request);

// Compiles every filter schema an event contribution names, reading it below the
// extracted package tree dir; the first failure refuses the package.
Status validateEventFilterSchemas(const std::string& dir, const jsonschema::Document& manifest);

// No error when the member at member below dir is a compilable JSON Schema; otherwise
// the member-path issue ("plugin.path_invalid") or a plain error naming the stage.
Status validatePackageTreeMemberJSONSchema(const std::string& dir, std::string_view member);

// contributions.services and contributions.scheduled against the services request.
Status validateServiceContributions(const jsonschema::Document& manifest);

// The granted ids of a project.services.run request, in order; a violation when there
// are none. The views point into request.
Result<std::vector<std::string_view>> manifestGrantServiceIDs(const jsonschema::Object* request);

// The interval_seconds of a scheduled entry, reported under id.
Status validateScheduledInterval(std::string_view id, const jsonschema::Object* entry);

}  // namespace zar::plugincontract::manifest
