// What a plugin does with project files and with its private state: the state
// declaration x."zar.state" beside the plugin.state request, inspectors (read-only
// metadata readers), converters (one-hop format conversions whose formats the file
// grants must cover) and the project.files.write request. Pure functions returning the
// first violation as a "plugin.manifest_invalid" issue; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// The state declaration and the plugin.state request come together or not at all.
Status validateZarStateExtension(const jsonschema::Document& manifest);
// Inspectors need project.metadata.read, a per-call instance and read-only, idempotent
// entries.
Status validateInspectorContributions(const jsonschema::Document& manifest);
// Converters need both file grants, and the grants' extensions must cover every format.
Status validateConverterContributions(const jsonschema::Document& manifest);
// The project.files.write request lists plain extensions only.
Status validatePluginFileWriteRequest(const jsonschema::Document& manifest);

// The shape of one format id; kind, id and member only enter the message.
Status validateConverterFormatID(std::string_view kind, std::string_view id, std::string_view member,
                                 std::string_view format_id);
// True when a granted extension (".jpg") covers a format id ("jpeg"): the conversion
// table maps it to exactly that id, or it spells the id, case aside.
bool extensionCoversFormat(std::string_view extension, std::string_view format_id);

}  // namespace zar::plugincontract::manifest
