// The second pass over a plugin manifest: the rules that tie several members together
// (a contribution needs its capability request, a scope must cover what a contribution
// declares, a path must be an inventory member, ids must not collide). It runs after the
// manifest has passed its schema but takes nothing from that pass for granted. Pure
// functions over read-only tables; safe from any thread.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::manifest {

using schema::Document;

// The member paths of the package inventory, compared as exact byte strings.
using InventorySet = std::set<std::string, std::less<>>;

// The member set of a decoded inventory ("META-INF/inventory.json"): the path of every
// element of "members" whose path is a non-empty text.
InventorySet InventoryMemberSet(const Document& inventory);

// No error when the decoded manifest keeps every cross-member rule; otherwise the first
// violation, in the fixed order of the steps, as a PackageIssue "plugin.manifest_invalid".
Status ValidateManifestSemantics(const Document& manifest, const InventorySet& inventory);

}  // namespace zar::plugincontract::manifest
