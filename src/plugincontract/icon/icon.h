// Plugin icons: the strict test an icon's SVG bytes pass before a package is accepted
// (size, UTF-8, no CSS imports or URLs, well-formed XML with an svg root, no scripts,
// event handlers or external references, a square shape, something graphical and a
// test drawing), and the manifest's two icon checks. Every refusal is a PackageIssue
// "plugin.manifest_invalid". Pure functions over fixed tables, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::icon {

inline constexpr size_t kMaxIconBytes = 65536;
// Width and height of the test drawing.
inline constexpr uint32_t kTestDrawingSize = 128;

// Accepts the icon bytes or refuses them with the first failing rule. An error that
// is no PackageIssue means the check itself could not run; a rasteriser that cannot be
// drawn with at all carries a HostFault (problem.h).
Status ValidatePluginIcon(std::string_view bytes);

// The test drawing the check makes (convert::DrawSVG); tests replace it to meet a
// rasteriser that cannot be loaded, null restores it.
using IconDrawing = Status (*)(std::string_view svg, uint32_t width, uint32_t height);
void SetIconDrawingForTest(IconDrawing draw);

// The manifest's "icon" as a package path: none is fine, one not ending in ".svg" or
// (when inventory is given) not among its paths is refused.
Status validateIconIdentity(const jsonschema::Document& manifest,
                            const std::set<std::string, std::less<>>* inventory);

// The manifest's "icon" read from the unpacked package tree at dir and tested with
// ValidatePluginIcon; a missing, escaping or unreadable icon is refused.
Status validatePackageIcon(const std::string& dir, const jsonschema::Document& manifest);

}  // namespace zar::plugincontract::icon
