// The records of catalogue extractors that the plugin host and the engine's catalogue
// room both speak: an extractor as the host lists it, one extraction request and its
// answer. Plain data; the calls are in catalog_extractors.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/index/record.h"

namespace zar::plugins::contrib {

// One field a catalogue extractor asks the browser to show of its items.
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

// A catalogue extractor of an enabled plugin: it turns one source file into the items
// and passages of a research catalogue. Its provider id is PluginID "/" ContributionID.
struct CatalogExtractorContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;
  std::string Entrypoint;
  std::vector<std::string> Extensions;  // as the manifest writes them, with the leading dot
  std::string OutputSchema;
  int64_t SchemaVersion = 0;
  std::string ProcessorVersion;
  int64_t MaxSourceBytes = 0;
  bool EmitsItems = false;
  bool EmitsPassages = false;
  std::vector<CatalogDisplayField> DisplayFields;
  std::string ContentDigest;

  std::string ProviderID() const { return PluginID + "/" + ContributionID; }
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

// One extractor call: the catalogue's request for one window of one source.
struct CatalogExtractRequest {
  CatalogExtractorContribution Provider;
  std::string CatalogID;
  std::string ProviderID;  // plugin id "/" contribution id
  std::string AttemptID;
  std::string Continuation;  // empty: the first page
  int64_t ContentOffset = 0;
  files::Record Source;
};

// What an extractor answered: its result document ("zar.plugin.catalog-extract-result/v1"),
// unchanged, and the host's call id.
struct CatalogExtraction {
  std::string Result;
  std::string CallID;
};

}  // namespace zar::plugins::contrib
