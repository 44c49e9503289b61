// The inputs of the http.client and plugin.state host calls, checked against their
// definitions in the host documents before the runtime's dispatcher acts on them. Pure
// functions over the constant operation tables and the registry; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::hostcall {

// No error when operation is an http.client operation and input (null: absent, taken as
// an empty object) matches its definition in "zar.plugin.host.http/v1". An unknown
// operation is "plugin.unsupported", a bad input "plugin.invalid_input" with the
// validator's text; a definition that does not compile is a plain error, since it means
// a broken contract document. root is what schema::SourceRoot gave.
Status ValidateHttpClientHostOperation(std::string_view root, std::string_view operation,
                                       const jsonschema::Document* input);

// The same for plugin.state operations and "zar.plugin.host.state/v1".
Status ValidatePluginStateHostOperation(std::string_view root, std::string_view operation,
                                        const jsonschema::Document* input);

}  // namespace zar::plugincontract::hostcall
