// Schema identifiers: RFC 3986 reference resolution for absolute URIs, and bare names
// ("zar.plugin/v1") that stand for themselves. Internal to the validator.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zar::plugincontract::jsonschema {

// True when text starts with a URI scheme ("https:", "urn:").
bool HasScheme(std::string_view text);

// ref resolved against base. A ref with a scheme stands alone; otherwise, against an
// absolute base, the RFC 3986 algorithm; against a bare base, a ref that names a
// document (not only a fragment) is itself a bare name.
std::string ResolveReference(std::string_view base, std::string_view ref);

// {part before '#', fragment after it (percent-decoded)}; the fragment is empty when
// there is none.
std::pair<std::string, std::string> SplitFragment(std::string_view uri);

// The identifier without an empty trailing fragment ("x#" is "x").
std::string NormalizeId(std::string_view id);

// A JSON pointer's reference tokens, "~1" and "~0" undone; false when the pointer is
// not empty and does not start with '/'.
bool SplitPointer(std::string_view pointer, std::vector<std::string>& tokens);

// One token escaped for a JSON pointer.
using json::EscapePointerToken;

}  // namespace zar::plugincontract::jsonschema
