// Operator grants: the capabilities a release may use, bound to its content digest and
// never wider than its manifest's requests. The grants document every set is checked as,
// its digest, the stored form, the grants equal to a package's requests, and the
// operator's replacement of the active release's grants. All but PluginSetGrants are
// pure functions; PluginSetGrants holds the host lock for its whole run (the caller must
// not hold it), including the search for the stored archive and its manifest read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

inline constexpr std::string_view kGrantsSchema = "zar.plugin.grants/v1";

// One granted capability and its narrowing.
struct Grant {
  std::string Capability;
  AnyMap Scope;  // left out of JSON when it has no member

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("capability", &Grant::Capability),
                        json::Field("scope", &Grant::Scope, json::OmitEmpty));
  }
};

// Replaces the grants of the plugin's active release (content_digest) and returns the
// plugin as listed after the change. An empty list withdraws every capability. An
// empty actor is "operator". Refusals are PackageIssues; a refused call leaves the
// registry on disk as it was.
Result<Record> PluginSetGrants(RegistryTransactions* host, std::string_view id, std::string_view content_digest,
                               std::string_view actor, const std::vector<Grant>& grants);

// One grant per well-formed request of the manifest of the archive at path.
Result<std::vector<Grant>> GrantsFromArchive(const std::string& path);

// One grant per element of the manifest's "requests" that is a table with a non-empty
// text "capability", in order, carrying a copy of its non-empty "scope" table. Not
// checked against the grants schema.
std::vector<Grant> grantsFromManifest(const plugincontract::schema::Document& manifest);

// The document "zar.plugin.grants/v1" of the grants: schema, plugin_id, content_digest
// and grants (an empty array for none), each scope normalised (3.0 becomes 3).
plugincontract::schema::Document grantsDocument(std::string_view id, std::string_view content_digest,
                                                const std::vector<Grant>& grants);

// "sha256:" and the hex SHA-256 of the grant-digest domain tag, a zero byte and the
// canonical compact JSON of the document's plugin_id, content_digest and grants (members
// sorted by name, numbers normalised). Independent of member order inside objects,
// dependent on the order of the grants. Fails on a value JSON cannot hold (NaN).
Result<std::string> computeGrantDigest(const plugincontract::schema::Document& document);

// The stored form of the grants, in order; a scope is copied through JSON, and one that
// does not survive it is stored without scope.
std::vector<RegistryGrant> registryGrantsFrom(const std::vector<Grant>& grants);

// err when it is or wraps a PackageIssue, else "plugin.grant_invalid" with its text.
Error asGrantIssue(const Error& err);
// The Status form: no error stays no error.
Status asGrantIssue(Status st);

// The canonical compact JSON text of a decoded document: object members in byte order,
// a number that kept its text (beyond a double's range) as that text, a date or time
// as a string. Fails on a value JSON cannot hold.
Result<std::string> canonicalDocumentJSON(const plugincontract::schema::Document& value);

}  // namespace zar::plugins
