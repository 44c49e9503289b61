// Converters: single conversion hops from one format to another that enabled plugins
// carry out in their guests. The hops of every eligible plugin form an index by file
// extensions, built afresh for each lookup; a hop the engine serves itself with one
// direct step is never offered. A conversion returns the bytes the guest committed and
// writes nothing: the engine writes the file after the call succeeded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/index/record.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
class RegistryReader;     // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr int64_t kConverterContentPrefixBytes = 8388608;
inline constexpr size_t kMaxConverterResultBytes = 8388608;
inline constexpr int64_t kMaxConverterOutputBytes = 8388608;

// One hop of one plugin release.
struct ConverterContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;  // the id when the manifest has none
  std::string Entrypoint;
  std::string SourceFormat;       // as the manifest writes it
  std::string DestinationFormat;  // as the manifest writes it
  std::string SourceExtension;       // the granted read extension covering the source format
  std::string DestinationExtension;  // the granted output extension covering the destination format
  std::string ContentDigest;
  bool Lossless = false;
  std::vector<std::string> Capabilities;

  bool operator==(const ConverterContribution&) const = default;
  static constexpr auto JsonFields() {
    using C = ConverterContribution;
    return json::Fields(json::Field("plugin_id", &C::PluginID), json::Field("contribution_id", &C::ContributionID),
                        json::Field("title", &C::Title), json::Field("entrypoint", &C::Entrypoint),
                        json::Field("source_format", &C::SourceFormat),
                        json::Field("destination_format", &C::DestinationFormat),
                        json::Field("source_extension", &C::SourceExtension),
                        json::Field("destination_extension", &C::DestinationExtension),
                        json::Field("content_digest", &C::ContentDigest),
                        json::Field("lossless", &C::Lossless, json::OmitEmpty),
                        json::Field("capabilities", &C::Capabilities, json::OmitEmpty));
  }
};

// Trimmed, lower-cased, with one leading dot; empty stays empty.
std::string normalizeExtension(std::string_view ext);
// Whether a file of extension ext is of format id: through the engine's extension table
// ("jpg" covers "jpeg") or by name, ignoring case ("TXT" covers "txt").
bool extensionCoversConverterFormat(std::string_view ext, std::string_view format_id);
// Whether the engine converts between the two format ids itself in one direct hop.
bool firstPartyHopCovers(std::string_view source_format, std::string_view destination_format);

// The converters of one manifest that the read and output grant scopes let through, in
// manifest order: an item lacking an id or a format, or whose formats no granted
// extension covers, is left out.
std::vector<ConverterContribution> convertersFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                          const plugincontract::schema::Document& manifest,
                                                          const json::Value& read_scope,
                                                          const json::Value& output_scope);

// The hops that start at the file's extension, by plugin id then contribution id. A
// format pair two plugins declare is left out and makes the listing of its source
// extension fail "plugin.conflict". Takes mu.
Result<std::vector<ConverterContribution>> ConverterContributionsForSource(RegistryReader* host, std::string_view path);
// The hop from the extension of source to that of destination: "plugin.not_found" "no
// plugin converter hop for route" when there is none. Takes mu.
Result<ConverterContribution> ResolvePluginConverterHop(RegistryReader* host, std::string_view source,
                                                        std::string_view destination);

struct ConverterOutput {
  std::string Bytes;
  bool Lossy = false;
  std::string Note;
  std::string MediaType;  // empty when the guest named none
};
// Runs the hop on the indexed source file in the release's worker (waiting while the
// worker is busy) and returns the output blob the guest committed. The caller must not
// hold mu.
Result<ConverterOutput> InvokeConverterOutput(ContributionCalls* host, const base::Context& ctx,
                                              const ConverterContribution& hop, const files::Record& source);

// The call input and its one blob (the content prefix), validated against the contract.
struct ConverterCallInput {
  std::string Input;
  plugincontract::Blobs Blobs;
};
Result<ConverterCallInput> buildConverterCallInput(ContributionCalls& host, const base::Context& ctx,
                                                   const ConverterContribution& hop, const files::Record& source);
// The checked output of a guest result and the blobs the worker returned with it.
Result<ConverterOutput> extractConverterOutputBytes(std::string_view result, const plugincontract::Blobs& blobs);

}  // namespace zar::plugins::contrib
