// The request a release's manifest makes for one capability, with its scope in the
// host's JSON form, so grant and request scopes are read the same way. Pure functions;
// safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugins::hostapi {

// The first table of the manifest's top-level "requests" whose "capability" is the text
// capability: its "scope" as a JSON value (null when absent). Nothing when no request
// names the capability.
std::optional<json::Value> manifestRequestScope(const plugincontract::jsonschema::Document& manifest,
                                                std::string_view capability);

// A decoded contract document as a JSON value: numbers held as text become numbers
// (text when out of range), dates and times their text.
json::Value documentValue(const plugincontract::jsonschema::Document& doc);

}  // namespace zar::plugins::hostapi
