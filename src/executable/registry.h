// The built-in executable providers and how one is chosen for a file; the capabilities
// of the built-in set and their merge with the plugin providers. The registry is filled
// once, before the first request, and never changes: it is read without locking from
// any thread. Plugin providers never enter it; the plugin host matches them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executable/manifest.h"

namespace zar::executable {

// The [previews.executable] switches, as every executable-preview call receives them.
struct PreviewSwitches {
  bool ExecutionEnabled = true;
  bool AutomaticPosters = false;
};

struct SignatureSpec {
  int64_t Offset = 0;
  std::string Magic;
};

// Bounds of extracted artifacts; 0 is not set.
struct ProviderLimits {
  int64_t CompressedBytes = 0;
  int64_t DecompressedBytes = 0;
};

struct InspectRequest {
  base::Context Ctx;
  std::string Root;         // absolute folder of the file's volume
  std::string ProjectRoot;  // absolute project folder
  std::string Rel;          // volume-relative path
  std::string Abs;
  int64_t Size = 0;
  std::string SourceSHA256;
  std::string Head;  // the first up to 512 bytes
  PreviewSwitches Previews;
  std::string ArtifactsSalt;  // key of the artifact revisions a provider computes
};

struct ProviderExtractRequest {
  base::Context Ctx;
  std::string Root;
  std::string Rel;
  std::string Abs;
  int64_t Size = 0;
  std::string SourceSHA256;
  std::string EntryID;
  std::string Representation;
};

struct ExtractResult {
  std::string MIME;
  std::string Filename;  // suggested by the provider: untrusted
  std::string Data;
};

struct ProviderDef {
  std::string ID;
  std::string Version;
  std::vector<std::string> Extensions;  // with the leading dot
  std::vector<SignatureSpec> Signatures;
  ProviderLimits Limits;
  std::function<Result<Manifest>(const InspectRequest&)> Inspect;
  std::function<Result<ExtractResult>(const ProviderExtractRequest&)> Extract;  // may be empty
};

// One plugin provider, input to the capability merge.
struct PluginProviderSlot {
  std::string ID;
  std::string PluginID;
  std::string ContributionID;
  std::string RuntimeProfile;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &PluginProviderSlot::ID),
                        json::Field("pluginId", &PluginProviderSlot::PluginID),
                        json::Field("contributionId", &PluginProviderSlot::ContributionID),
                        json::Field("runtimeProfile", &PluginProviderSlot::RuntimeProfile));
  }
};

// The built-in providers in registration order.
const std::vector<ProviderDef>& RegisteredProviders();

// Tests only: a provider registered after the built-in ones while the object lives, for
// the limits, extraction and posters test-preview lacks. Never while requests run.
class ScopedProviderForTest {
 public:
  explicit ScopedProviderForTest(ProviderDef p);
  ~ScopedProviderForTest();
  ScopedProviderForTest(const ScopedProviderForTest&) = delete;
  ScopedProviderForTest& operator=(const ScopedProviderForTest&) = delete;

 private:
  std::string id_;
};

// The built-in provider of a file, or null: the first provider with a signature that
// matches head wins at once, else the first whose extension equals name's (the part from
// its last "." within the last path element, compared without regard to case). The
// switches do not affect the match.
const ProviderDef* MatchProviderForPreviews(std::string_view name, std::string_view head, PreviewSwitches previews);

// Every extension of every registered provider: trimmed, lower-cased, no empties, no
// duplicates, sorted.
std::vector<std::string> RegisteredOccupancyExtensions();

// The capabilities of the built-in set: the switches, no providers or players, the
// registered extensions, no engines and the two limits. root and salt do not matter.
executable::Status Capabilities(std::string_view root, bool executionEnabled, bool automaticPosters,
                                std::string_view salt);

// base with one provider per slot and the players appended, and its extensions replaced
// by the union with the plugins' (trimmed, lower-cased, sorted; none gives no list).
executable::Status MergePluginCapabilities(const std::vector<PluginProviderSlot>& slots,
                                           const std::vector<PlayerSlot>& players,
                                           const std::vector<std::string>& extensions, executable::Status base);

}  // namespace zar::executable
