// Preview replacement: a viewer that occupies the host's file preview and the offer on
// the "files.preview" slot that enters it into the host's choice of preview provider
// must come as a pair with one id and one accept rule. Pure functions; safe from any
// thread.
#pragma once

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// The slot a preview offer names, compared exactly.
inline constexpr std::string_view kPreviewSlot = "files.preview";

// Every occupying viewer against its offer, then every preview offer against its
// viewer; the first violation as a "plugin.manifest_invalid" issue.
Status validatePreviewReplaceContributions(const jsonschema::Document& manifest);

// True when both are tables with the same host viewer and the same media types and
// extensions, each compared as a multiset of exact texts (order free, case kept). A
// missing rule on either side is never equal.
bool acceptRulesEqual(const jsonschema::Document* a, const jsonschema::Document* b);

}  // namespace zar::plugincontract::manifest
