// Executable contributions: guest code of enabled plugins that inspects packaged
// programs kept in the project (disk images, cartridges, game archives) and extracts
// their entries, optionally with an in-browser player. The contributions of the enabled
// releases form one ordered list, the executable registry, cached on the host while the
// registry file's etag stays the same; it answers which contribution handles a file,
// which providers, operator players and extensions plugins offer, and which
// contribution serves an operator player. The inspect and extract runs live beside it
// (executable_call.cpp).
//
// Thread safety: the public operations take the host lock `mu` themselves; functions
// ending in Locked expect it held. Contributions are handed out by value; the accept
// table they share with the cached registry is never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "executable/manifest.h"
#include "executable/registry.h"
#include "files/index/record.h"
#include "plugincontract/blobs/blobs.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/host/contributions_host.h"

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

// A magic at a byte offset of the file's head; the magic's bytes compare as they stand.
struct ExecutableSignature {
  int64_t Offset = 0;
  std::string Magic;
};

// The files an operator must place in a player's slot.
struct PlayerChecklist {
  std::vector<std::string> Files;
  int64_t MaxFiles = 0;
  int64_t MaxBytes = 0;
};

// One executable contribution of one release.
struct ExecutableContribution {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;  // the contribution id when the manifest has none
  plugincontract::schema::Document Accept;  // as declared; an empty table when none
  std::vector<ExecutableSignature> Signatures;
  std::string InspectEntrypoint;
  std::string ExtractEntrypoint;
  std::string RuntimeProfile;  // "opaque-wasm", "operator-player" or "package-runtime"
  std::string RuntimeTransport;
  int64_t MaxSourceBytes = 0;
  std::string PlayerID;
  std::optional<contrib::PlayerChecklist> PlayerChecklist;
  std::string DumpInstallHint;
  std::string RuntimeRoot;
  std::string FocusDocument;
  std::string PreviewDocument;
  bool PreviewAutostart = true;  // false only for an explicit boolean false
  bool PreviewAutostartSet = false;
  std::string PreviewControls;
  std::string BrowserEntry;
  int64_t Priority = 0;  // carried, never consulted by matching
  std::string ContentDigest;

  // "plugin:<plugin id>:<contribution id>", the provider id of inspect results.
  std::string ProviderID() const;
};

}  // namespace zar::plugins::contrib

namespace zar::plugins {

// The registry the host caches (execRegCache): every contribution of the usable
// releases, plugins in registry-file order and each plugin's entries in manifest order.
// Never changed once built.
struct ExecutableRegistry {
  std::vector<contrib::ExecutableContribution> ordered;

  // The first contribution with a signature in head, else the first that accepts the
  // file by its rule; none when neither.
  std::optional<contrib::ExecutableContribution> match(std::string_view path, std::string_view head,
                                                       const files::Record& record) const;
};

}  // namespace zar::plugins

namespace zar::plugins::contrib {

// An operator player as the capabilities list it, with the checklist its artifacts
// revision is computed from (the engine computes it: it holds the salt).
struct ExecutablePlayerInfo {
  executable::PlayerSlot Slot;
  std::vector<std::string> ChecklistFiles;
  int64_t MaxChecklistBytes = 0;
};

struct ExecutableOccupancy {
  std::vector<executable::PluginProviderSlot> Providers;
  std::vector<ExecutablePlayerInfo> Players;
  std::vector<std::string> Extensions;  // trimmed, lower-cased, sorted
};

struct OperatorPlayerResolution {
  std::string ID;
  std::string PluginID;
  std::string RuntimeProfile;
  contrib::PlayerChecklist Checklist;
  bool PlayerPresent = false;
  std::vector<std::string> Missing;
  std::string DumpInstallHint;
};

// The executable contributions of one manifest with a non-empty string id, in manifest
// order; executableFromManifest is the first whose id is exactly id. Read leniently.
std::vector<ExecutableContribution> executablesFromManifest(std::string_view plugin_id,
                                                            std::string_view content_digest,
                                                            const plugincontract::schema::Document& manifest);
std::optional<ExecutableContribution> executableFromManifest(std::string_view plugin_id,
                                                             std::string_view content_digest,
                                                             const plugincontract::schema::Document& manifest,
                                                             std::string_view contribution_id);

// Whether the contribution takes the file by its accept rule: against the record when
// it names a path or an extension, else by the extension of path alone.
bool executableExtensionMatch(std::string_view path, const ExecutableContribution& c, const files::Record& record);

// Reloads the registry file into the host and returns the cached list while its etag
// is unchanged, else rebuilds it from the usable releases. Expects mu held.
Result<std::shared_ptr<const ExecutableRegistry>> buildExecutableRegistryLocked(ContributionsHost& host)
    REQUIRES(host.Mutex());

// The contribution that handles the file ("plugin.not_found" "no plugin executable
// provider for file" when none).
Result<ExecutableContribution> MatchExecutableContribution(ContributionsHost* host, std::string_view path,
                                                           std::string_view head, const files::Record& record);
// Every provider, each operator player once with its slot's state, and the extensions
// plugins claim.
Result<ExecutableOccupancy> ExecutableOccupancyCapabilities(ContributionsHost* host);
// The first operator-player contribution of the trimmed id; an invalid id fails
// "unknown player" before the registry is read.
Result<OperatorPlayerResolution> ResolveOperatorPlayer(ContributionsHost* host, std::string_view player_id);

// ---- Inspect and extract calls (executable_call.cpp) ----

inline constexpr int64_t kExecutableHeadBytes = 512;
inline constexpr int64_t kExecutableDefaultSourceBytes = 8388608;
inline constexpr int64_t kExecutableMaxSourceBytes = 33554432;
inline constexpr size_t kMaxExecutableResultBytes = 8388608;
inline constexpr int64_t kMaxExecutableOutputBytes = 8388608;

// The start of the file sent with a call: MaxSourceBytes (8 MiB when not positive, at
// most 32 MiB), or the file's size when smaller, read through the host's content window.
Result<ContentPrefix> readExecutableContentPrefix(ContributionsHost& host, const base::Context& ctx,
                                                  int64_t max_source_bytes, const files::Record& record);

struct ExecutableCallInput {
  std::string Input;
  plugincontract::Blobs Blobs;  // 1 the content prefix, 2 the head
};
// The inspect and extract inputs, validated against their call contracts.
Result<ExecutableCallInput> buildExecutableInspectCallInput(ContributionsHost& host, const base::Context& ctx,
                                                            std::string_view head, const ExecutableContribution& c,
                                                            const files::Record& record);
Result<ExecutableCallInput> buildExecutableExtractCallInput(ContributionsHost& host, const base::Context& ctx,
                                                            std::string_view entry, std::string_view representation,
                                                            const ExecutableContribution& c,
                                                            const files::Record& record);

// The preview of a guest's inspect result, which must be a "zar.executable-preview.v1"
// manifest.
Result<executable::Manifest> validateExecutableInspectResult(std::string_view result);

struct ExecutableExtractOutput {
  std::string Bytes;
  std::string SuggestedFilename;  // as the guest wrote it: untrusted
  std::string MediaType;
};
// The committed blob of a guest's extract result, checked against what the result says.
Result<ExecutableExtractOutput> extractExecutableOutputBytes(std::string_view result,
                                                             const plugincontract::Blobs& blobs);

// Runs the contribution's inspect entrypoint on the file; the preview's provider id and
// title are always the contribution's. A busy worker answers at once.
Result<executable::Manifest> PluginInspectExecutable(ContributionsHost* host, const base::Context& ctx,
                                                     std::string_view head, const ExecutableContribution& c,
                                                     const files::Record& record);
// Runs the extract entrypoint for one entry in one representation.
Result<ExecutableExtractOutput> PluginExtractExecutable(ContributionsHost* host, const base::Context& ctx,
                                                        std::string_view entry, std::string_view representation,
                                                        const ExecutableContribution& c, const files::Record& record);

}  // namespace zar::plugins::contrib
