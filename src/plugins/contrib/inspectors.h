// Inspectors: guest operations of enabled plugins that look at one indexed project file
// and answer namespaced metadata fields and, optionally, search text for it. The answer
// is stored as a row of the home file index's plugin_inspector table (two fields may be
// projected onto the file's own row) and its text is offered to the project search
// (search_text.h). Nothing is cached: every listing and resolution rereads the registry
// file and the manifests concerned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/index/plugininspectors.h"
#include "files/index/record.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/registry_reader.h"

namespace zar::files {
class Store;
}  // namespace zar::files

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
class ContributionsHost;  // plugins/host/contributions_host.h
class RegistryReader;     // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// Bounds of one call: the content prefix, the guest module read, the result and output.
inline constexpr int64_t kInspectorContentPrefixBytes = 8388608;
inline constexpr int64_t kInspectorModuleBytes = 67108864;
inline constexpr size_t kMaxInspectorResultBytes = 8388608;

// One inspector of one plugin release.
struct InspectorContribution {
  std::string PluginID;
  std::string ContributionID;  // the inspector id
  std::string Title;           // the id when the manifest has none
  std::string Entrypoint;
  plugincontract::schema::Document Accept;  // an empty table accepts every file
  std::string ContentDigest;
  bool ReadOnly = true;
  bool Idempotent = true;
  std::vector<std::string> Capabilities;
  std::map<std::string, std::string> RecordFields;  // record field name -> answer field name
};

// The inspectors of one manifest's contributions.inspectors with a non-empty "id", in
// manifest order; inspectorFromManifest is the first of them whose id is exactly id.
std::vector<InspectorContribution> inspectorsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                          const plugincontract::schema::Document& manifest);
std::optional<InspectorContribution> inspectorFromManifest(std::string_view plugin_id,
                                                           std::string_view content_digest,
                                                           const plugincontract::schema::Document& manifest,
                                                           std::string_view inspector_id);

// The inspectors of every eligible plugin, in registry then manifest order; plugins
// that may not run are skipped without a report. host null: "plugins not loaded".
// Takes mu for the whole listing.
Result<std::vector<InspectorContribution>> inspectorContributions(RegistryReader* host);
// One inspector of an enabled plugin, refused with the exact reason when it cannot be
// used. Ids are trimmed. Takes mu; the Locked form expects it held.
Result<InspectorContribution> ResolveInspectorContribution(RegistryReader* host, std::string_view plugin_id,
                                                           std::string_view inspector_id);
Result<InspectorContribution> resolveInspectorContributionLocked(RegistryReader& host, std::string_view plugin_id,
                                                                 std::string_view inspector_id) REQUIRES(host.Mutex());

// The file as plugin calls see it: only its public metadata, never its index text,
// fonts, camera, position or link.
json::Value publicFileMetadata(const files::Record& file);

// The start of a file's content sent with a call.
struct ContentPrefix {
  std::string Bytes;
  bool Truncated = false;
};
// Up to the record's size (8 MiB when the size is 0, negative or that much or more)
// from offset 0 through the host's content window; a failed read is no bytes.
ContentPrefix readInspectorContentPrefix(ContributionCalls& host, const base::Context& ctx, const files::Record& file);
// The prefix a call of the release may carry: none unless the release holds a grant of
// project.files.read-selected whose extension scope lets the file's extension through.
std::optional<ContentPrefix> grantedContentPrefix(ContributionCalls& host, const base::Context& ctx,
                                                  std::string_view plugin_id, std::string_view content_digest,
                                                  const files::Record& file);
// Puts a granted, non-empty prefix into a call input as its "content" member, the bytes
// as blob 1; without one the call goes without content.
void attachContentPrefix(json::Value::Object& input, plugincontract::Blobs& blobs,
                         std::optional<ContentPrefix> prefix);

// The call input and its blobs: the file's metadata and, when granted, its prefix as
// blob 1 ("content"). Validated against the inspector call contract.
struct InspectorCallInput {
  std::string Input;
  plugincontract::Blobs Blobs;
};
Result<InspectorCallInput> buildInspectorCallInput(ContributionsHost& host, const base::Context& ctx,
                                                   const InspectorContribution& inspector, const files::Record& file);

// The file's row under the inspector's key, with the file's size and time as indexed
// and nothing else filled: an incomplete row as it stands.
files::PluginInspectorRecord inspectorRow(const InspectorContribution& inspector, const files::Record& file);

struct InspectorInvocation {
  std::string Result;  // the guest's "zar.plugin.result/v1" envelope
  std::string CallID;
};
// Runs the inspector on one indexed file, stores its answer as the file's complete row
// and offers its search text to the search index. A failed call stores nothing. The
// row is written through index, the home index a caller already holds open (a scan or a
// rebuild writing row after row), else through a handle opened for it. The caller must
// not hold mu.
Result<InspectorInvocation> invokeInspector(ContributionsHost& host, const base::Context& ctx,
                                            const InspectorContribution& inspector, const files::Record& file,
                                            files::Store* index = nullptr);

}  // namespace zar::plugins::contrib
