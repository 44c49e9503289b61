// An operator's grants against a manifest's capability requests: whether they stay
// within the requests, and whether they cover every requested capability. Pure
// functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::manifest {

using schema::Document;

// One granted capability as the lifecycle holds it.
struct GrantEntry {
  std::string Capability;
};

// No error when the grants document ("zar.plugin.grants/v1") passes its schema and every
// grant names a requested capability within that request's scope. A schema failure is
// the validator's plain error; a grant beyond the requests is PackageIssue
// "plugin.grant_widened". root is what schema::SourceRoot gave.
Status ValidateOperatorGrants(std::string_view root, const Document& manifest, const Document& grants);

// No error when every requested capability (in manifest order) is granted; otherwise
// PackageIssue "plugin.capability_denied" naming the first one missing. Scopes are not
// compared here.
Status GrantsCoverRequests(const std::vector<std::string>& requested, const std::vector<GrantEntry>& grants);

// Whether a granted scope asks for more than the requested one: a member the request
// lacks, a list entry it does not list, or any other changed value.
bool scopeWidens(const Document* granted_scope, const Document* requested_scope);

}  // namespace zar::plugincontract::manifest
