// The answers of an engine without a plugin host that need more than a constant.
#include "app/core/plugin_seams.h"

#include "doctypes/registry.h"

namespace zar::app {

void PluginSeams::syncWidgetCatalog() const { doctypes::SetPluginWidgetIDs({}); }

}  // namespace zar::app
