// The project event record as plugins see it: its seven classes, its JSON form and the
// check against the contract document. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugins/host/hooks.h"

namespace zar::plugins::events {

// The event classes, in their fixed order. No other string is a class.
inline constexpr std::array<std::string_view, 7> kProjectEventClasses = {
    "scan.complete",         "file.indexed",      "plugin.enabled",      "plugin.disabled",
    "plugin.job.completed", "plugin.job.failed", "plugin.job.cancelled",
};
bool isProjectEventClass(std::string_view cls);

// The event as compact JSON, members in record order, the origin keys only when set and
// an absent payload as null.
Result<std::string> encodeProjectEvent(const ProjectEvent& event);

// The event as a generic JSON object: its encoding decoded again.
Result<json::Value> projectEventJSON(const ProjectEvent& event);

// No error when the event satisfies "zar.plugin.project-event/v1"; "plugin.invalid_input"
// "project event is not JSON" when it cannot be encoded; a schema violation as the
// validator gives it. schema_root is what schema::SourceRoot gave.
Status ValidateProjectEvent(std::string_view schema_root, const ProjectEvent& event);

}  // namespace zar::plugins::events
