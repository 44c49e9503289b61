// Catalogue extractors: guest entrypoints that read one project file and emit catalogue
// items. An extractor may accept only extensions the read-selected grant lists and use
// only an id the catalogue-provide grant lists. Pure functions returning the first
// violation as a "plugin.manifest_invalid" issue; safe from any thread.
#pragma once

#include "base/error.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::manifest {

// Nothing when the manifest declares no extractor or every extractor keeps the rules.
Status validateCatalogExtractorContributions(const jsonschema::Document& manifest);

}  // namespace zar::plugincontract::manifest
