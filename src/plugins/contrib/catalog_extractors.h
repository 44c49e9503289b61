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

namespace zar::plugins {
class Host;
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr int64_t kMaxCatalogContentBytes = 8388608;
inline constexpr size_t kMaxCatalogResultBytes = 8388608;

struct CatalogDisplayField {
  std::string ID;
  std::string Label;
  std::string Type;

  bool operator==(const CatalogDisplayField&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &CatalogDisplayField::ID), json::Field("label", &CatalogDisplayField::Label),
                        json::Field("type", &CatalogDisplayField::Type));
  }
};

struct CatalogExtractorContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;
  std::string Entrypoint;
  std::vector<std::string> Extensions;  // as written
  std::string OutputSchema;
  int64_t SchemaVersion = 0;
  std::string ProcessorVersion;
  int64_t MaxSourceBytes = 0;
  bool EmitsItems = false;
  bool EmitsPassages = false;
  std::vector<CatalogDisplayField> DisplayFields;
  std::string ContentDigest;

  bool operator==(const CatalogExtractorContribution&) const = default;
  static constexpr auto JsonFields() {
    using C = CatalogExtractorContribution;
    return json::Fields(json::Field("plugin_id", &C::PluginID), json::Field("contribution_id", &C::ContributionID),
                        json::Field("title", &C::Title), json::Field("entrypoint", &C::Entrypoint),
                        json::Field("extensions", &C::Extensions), json::Field("output_schema", &C::OutputSchema),
                        json::Field("output_schema_version", &C::SchemaVersion),
                        json::Field("processor_version", &C::ProcessorVersion),
                        json::Field("max_source_bytes", &C::MaxSourceBytes),
                        json::Field("emits_items", &C::EmitsItems), json::Field("emits_passages", &C::EmitsPassages),
                        json::Field("display_fields", &C::DisplayFields),
                        json::Field("content_digest", &C::ContentDigest));
  }
};

// One extraction call as the catalogue asks for it.
struct CatalogExtractRequest {
  CatalogExtractorContribution Provider;
  std::string CatalogID;
  std::string ProviderID;  // plugin id "/" contribution id
  std::string AttemptID;
  std::string Continuation;  // may be empty
  int64_t ContentOffset = 0;
  files::Record Source;
};

// The extractors of a manifest that have an id and an accept table, in manifest order.
std::vector<CatalogExtractorContribution> catalogExtractorsFromManifest(std::string_view plugin_id,
                                                                        std::string_view content_digest,
                                                                        const plugincontract::schema::Document& manifest);

// The usable extractors of every eligible plugin, by plugin id then contribution id.
// Takes mu.
Result<std::vector<CatalogExtractorContribution>> CatalogExtractorContributionsEnabled(Host* host);
// One usable extractor, refused with the exact reason. Takes mu.
Result<CatalogExtractorContribution> ResolveCatalogExtractorContribution(Host* host, std::string_view plugin_id,
                                                                         std::string_view contribution_id);

struct CatalogExtraction {
  std::string Result;  // the guest's "zar.plugin.catalog-extract-result/v1" document, unchanged
  std::string CallID;
};
// Runs the extractor on content, the window of the source at the request's offset, on
// either of the release's two workers. Takes mu only while it resolves the extractor.
Result<CatalogExtraction> PluginInvokeCatalogExtractor(Host* host, const base::Context& ctx, std::string_view content,
                                                       const CatalogExtractRequest& req);

}  // namespace zar::plugins::contrib
