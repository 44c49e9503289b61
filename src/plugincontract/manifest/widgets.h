// The contributions that fill a place the host provides: offers for its capability
// slots, widgets for the fields of its document editors, and host openers, the desktop
// applications it may start on a project file. Each check returns the first violation
// as a "plugin.manifest_invalid" issue; pure functions, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// The most offers and the most widgets one plugin may contribute.
inline constexpr int kMaxOffersPerPlugin = 32;
inline constexpr int kMaxWidgetsPerPlugin = 32;

// contributions.offers: each with an id of its own (compared exactly, empty ids
// refused), a known host capability slot and an accept rule.
Status validateOfferContributions(const jsonschema::Document& manifest);

// contributions.widgets: granted through project.widgets.use with the widget's id in its
// scope, served by the browser module under the browser bridge.
Status validateWidgetContributions(const jsonschema::Document& manifest);

// The granted widget ids of a project.widgets.use request (the non-empty strings of its
// scope.widget_ids), or a violation when there are none. The views point into request.
Result<std::vector<std::string_view>> manifestGrantWidgetIDs(const jsonschema::Object* request);

// contributions.host_openers: executable names and fixed arguments that cannot name a
// path, and the file extensions the application opens. No capability request is asked
// for: whether an opener may be offered at all is decided where it is reported.
Status validateHostOpenerContributions(const jsonschema::Document& manifest);

}  // namespace zar::plugincontract::manifest
