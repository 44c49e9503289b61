// Catalogue extractors: guest operations that read a window of one source file and
// answer the items and passages a research catalogue indexes. An extractor is usable
// only when the operator granted project.catalogs.provide naming it and a read grant
// covering every extension it accepts. Nothing is cached or stored here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/index/record.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/catalog_records.h"

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr int64_t kMaxCatalogContentBytes = 8388608;
inline constexpr size_t kMaxCatalogResultBytes = 8388608;

// The extractors of a manifest that have an id and an accept table, in manifest order.
std::vector<CatalogExtractorContribution> catalogExtractorsFromManifest(std::string_view plugin_id,
                                                                        std::string_view content_digest,
                                                                        const plugincontract::schema::Document& manifest);

// The usable extractors of every eligible plugin, by plugin id then contribution id.
// Takes mu.
Result<std::vector<CatalogExtractorContribution>> CatalogExtractorContributionsEnabled(ContributionCalls* host);
// One usable extractor, refused with the exact reason. Takes mu.
Result<CatalogExtractorContribution> ResolveCatalogExtractorContribution(ContributionCalls* host,
                                                                         std::string_view plugin_id,
                                                                         std::string_view contribution_id);

// Runs the extractor on content, the window of the source at the request's offset, on
// either of the release's two workers. Takes mu only while it resolves the extractor.
Result<CatalogExtraction> PluginInvokeCatalogExtractor(ContributionCalls* host, const base::Context& ctx,
                                                       std::string_view content, const CatalogExtractRequest& req);

}  // namespace zar::plugins::contrib
