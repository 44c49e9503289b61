// How the manifest rules read the decoded manifest, and the routines several contribution
// kinds share. A member that is missing or has another type than the one a rule reads
// counts as absent: an absent text is empty, an absent table is none, an absent list has
// no entries. Pure functions over read-only tables; safe from any thread.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/manifest/semantics.h"

namespace zar::plugincontract::manifest {

inline constexpr std::string_view kManifestInvalid = "plugin.manifest_invalid";

// The operations a contribution may declare in bridge_operations, in this order; also
// what a browser.bridge request without listed operations allows.
inline constexpr std::array<std::string_view, 8> kKnownBridgeOperations{
    "file.open", "file.read", "file.close", "asset.list", "asset.read", "guest.invoke", "thumb.read", "host.open-file",
};

using OperationSet = std::set<std::string, std::less<>>;

// A rule's violation: PackageIssue "plugin.manifest_invalid" with detail.
std::unexpected<Error> manifestInvalid(std::string detail);

// The member key of table, or null when table is null, not a table, or lacks it.
const Document* memberOf(const Document* table, std::string_view key);
// The member when it is a text, else "".
std::string_view textOf(const Document* table, std::string_view key);
// The member when it is a table, else null.
const Document* tableOf(const Document* table, std::string_view key);
// The elements of the member that are tables, in document order.
std::vector<const Document*> entriesOf(const Document* table, std::string_view key);
// The elements of a list value that are non-empty texts, in order (none for a non-list).
std::vector<std::string> nonEmptyStrings(const Document* list);

// The entries of one contribution list ("viewers", "offers" ...).
std::vector<const Document*> contributionEntries(const Document& manifest, std::string_view kind);
// The request for a capability: the first table in "requests" whose capability is
// exactly that name, or null. Later requests for it are never looked at.
const Document* requestFor(const Document& manifest, std::string_view capability);

// text with A to Z turned into a to z; other characters are kept and an invalid byte
// becomes U+FFFD. Ids are compared folded where a rule says so.
std::string asciiFold(std::string_view text);

// One accept rule of a contribution of kind with id (both only enter the message).
Status validateAcceptRule(std::string_view kind, std::string_view id, const Document* accept);

// The non-empty texts of request's scope.extensions, in document order, when every one
// is a plain extension; capability names the request in the messages.
Result<std::vector<std::string>> manifestGrantExtensions(const Document* request, std::string_view capability);

// The bridge operations the manifest's browser.bridge request allows, given "requests".
OperationSet browserBridgeAllowedOps(const Document* requests);

// The declared bridge operations of one contribution against the allowed set.
Status validateContributionBridgeOps(std::string_view kind, std::string_view id,
                                     const std::vector<std::string>& declared, const OperationSet& allowed);

// A viewer that takes the place of a built-in host viewer must accept that viewer.
Status validateViewerContribution(std::string_view id, const Document* viewer);

// The admin table: required plugins, entry script, browser.admin request, view ids.
Status validateAdminModule(const Document& manifest, const InventorySet& inventory);

}  // namespace zar::plugincontract::manifest
