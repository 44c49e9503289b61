// Executable and virtual-volume contributions: both open project files the project
// cannot read itself, so both hang on the project.files.read-selected request. An
// executable picks a runtime profile ("opaque-wasm", "operator-player",
// "package-runtime") that decides which members and requests it may or must carry; a
// plugin has at most one virtual volume, always "default". Each check returns its first
// violation; pure functions over read-only tables, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/manifest/semantics.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// contributions.executable against the read-selected and players-read requests and the
// inventory.
Status ValidateExecutableContributions(const jsonschema::Document& manifest, const InventorySet& inventory);

// Every extension of an accept rule must be a granted extension (compared without
// regard to letter case); kind and id only enter the message.
Status validateExecutableAcceptExtensions(std::string_view kind, std::string_view id,
                                          const jsonschema::Document* accept, const std::vector<std::string>& granted);

// A package path member (focus_document, preview_document) named member: relative, not
// ".", no "..", backslashes read as slashes.
Status validateExecutableInventoryPath(std::string_view id, std::string_view member, std::string_view value);

// The players-read request's scope.player_id must be the contribution's player_id.
Status validatePlayerGrantScope(const jsonschema::Object* request, std::string_view player_id);

// runtime_root names a valid folder that holds at least one inventory member.
Status validateRuntimeRootInventory(std::string_view id, std::string_view root, const InventorySet& inventory);

// The files an operator supplies to a player must not ship in the package, nor
// anything under "_zar/players/".
Status validatePlayerChecklistNotInInventory(std::string_view id, const jsonschema::Object* checklist,
                                             const InventorySet& inventory);

// contributions.virtual_volumes: one "default" volume over granted container extensions.
Status ValidateVirtualVolumeContributions(const jsonschema::Document& manifest);

}  // namespace zar::plugincontract::manifest
