// The plugin manifest "zar-plugin.toml" read into the decoded form the manifest rules
// work on. Reading runs neither the schema nor any rule: the package tree check does.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::manifest {

using schema::Document;

// The manifest's name at the top of a package tree.
inline constexpr std::string_view kManifestFile = "zar-plugin.toml";

// TOML bytes as a normalised tree (a TOML 2.0 reads as the integer 2); the root is an
// object. Failures are plain errors ("decode manifest TOML: ...").
Result<Document> DecodeManifestTOML(std::string_view bytes);
// The manifest of the package tree dir; a read failure gives "read manifest: ...".
Result<Document> LoadManifestTOML(const std::string& dir);

}  // namespace zar::plugincontract::manifest
