// Static players: the browser player a package-runtime plugin ships as package files,
// declared in the manifest's "static_player" table and described by a player manifest
// of its own whose every asset is pinned by a SHA-256 digest. The declaration rules run
// with the manifest's second pass; the file check reads the extracted tree and binds each
// asset to the inventory digest and to its own bytes. Pure functions (the file check only
// reads the tree); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/manifest/semantics.h"

namespace zar::plugincontract::manifest {

inline constexpr std::string_view kStaticPlayerManifestSchema = "zar.plugin.static-player.manifest/v1";
// Fixed defaults: a changed root does not move the default manifest path.
inline constexpr std::string_view kDefaultStaticPlayerRoot = "static-player/";
inline constexpr std::string_view kDefaultStaticPlayerManifest = "static-player/static-player.manifest.json";

// The manifest's "static_player" table as read by the rules.
struct StaticPlayerDeclaration {
  bool Enabled = false;
  std::string Root;
  std::string ManifestPath;
  std::string ExemptReason;
  bool Declared = false;  // the table is present
};

// The declaration with its defaults; a table whose "enabled" is not a boolean reads as
// declared, not enabled, with no defaults.
StaticPlayerDeclaration ParseStaticPlayerDeclaration(const Document& manifest);

// True when some executable contribution's runtime_profile is exactly "package-runtime".
bool isPackageRuntimePlugin(const Document& manifest);

// A package-runtime plugin declares its player (root ending in "/", manifest inventoried)
// or gives a reason for shipping none; other plugins are not looked at.
Status ValidateStaticPlayerContributions(const Document& manifest, const InventorySet& inventory);

// For an enabled player: reads the player manifest below the tree directory dir, validates
// it against its contract schema (schema_root as SourceRoot gave it), and checks every
// asset's digest against the inventory before reading the asset, then against its bytes,
// and the entry page and script against the inventory. The first failure is returned.
Status ValidateStaticPlayerPackageFiles(std::string_view schema_root, const std::string& dir,
                                        const Document& manifest, const Document& inventory);

// A player manifest's bytes decoded and validated, for inspecting an installed release;
// failures are plain errors.
Result<Document> DecodeStaticPlayerManifestJSON(std::string_view schema_root, std::string_view bytes);

}  // namespace zar::plugincontract::manifest
