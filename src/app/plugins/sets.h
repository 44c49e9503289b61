// First-party plugin sets: a folder with the index set.json and the package archives it
// lists, the plugins of the "zar." family that travel together. The two readers check
// the index alone or the archives too; applying a set to a project installs only the
// plugins it does not have yet, left disabled, and reports what the operator should do
// next for every package. The included set beside the executable (included.h) is read
// by the same readers. The readers are pure functions of the folder; applying runs on
// the caller's thread, one host operation at a time through the facade.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app {

class ProjectPlugins;

inline constexpr std::string_view kFirstPartySetSchema = "zar.first-party-set/v1";
inline constexpr std::string_view kFirstPartySetResultSchema = "zar.first-party-set.result/v1";
inline constexpr std::string_view kFirstPartySetIndex = "set.json";
inline constexpr int64_t kMaxFirstPartySetIndexBytes = 1048576;
inline constexpr size_t kMaxFirstPartySetPackages = 16;
inline constexpr int64_t kMaxFirstPartySetArchiveBytes = 268435456;

// One package of set.json.
struct firstPartySetPackage {
  std::string ID;
  std::string Version;
  std::string File;  // the archive's name inside the set folder
  std::string ArchiveDigest;
  std::string ContentDigest;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &firstPartySetPackage::ID), Field("version", &firstPartySetPackage::Version),
                        Field("file", &firstPartySetPackage::File),
                        Field("archive_digest", &firstPartySetPackage::ArchiveDigest),
                        Field("content_digest", &firstPartySetPackage::ContentDigest));
  }
};

// set.json as decoded; Packages in the order they are verified, applied and reported.
struct FirstPartySet {
  std::string Schema;
  std::vector<firstPartySetPackage> Packages;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &FirstPartySet::Schema), Field("packages", &FirstPartySet::Packages));
  }
};

// One package as a run of PluginApplyFirstPartySet reports it.
struct FirstPartySetItem {
  std::string ID;
  std::string Version;
  std::string ContentDigest;
  std::string ArchiveFile;
  std::vector<std::string> RequestedCapabilities;  // always written, [] for none
  // "review-enable", "review-update", "resolve-quarantine" or "" (always written).
  std::string NextAction;
  std::string ActiveDigest;  // after the run
  std::string State;         // the durable state after the run

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &FirstPartySetItem::ID), Field("version", &FirstPartySetItem::Version),
                        Field("content_digest", &FirstPartySetItem::ContentDigest),
                        Field("archive_file", &FirstPartySetItem::ArchiveFile),
                        Field("requested_capabilities", &FirstPartySetItem::RequestedCapabilities),
                        Field("next_action", &FirstPartySetItem::NextAction),
                        Field("active_digest", &FirstPartySetItem::ActiveDigest, json::OmitEmpty),
                        Field("state", &FirstPartySetItem::State, json::OmitEmpty));
  }
};

struct FirstPartySetResult {
  std::string Schema{kFirstPartySetResultSchema};
  int64_t Total = 0;
  std::vector<FirstPartySetItem> Installed;  // installed by this run
  std::vector<FirstPartySetItem> Current;    // registered with the set's content digest
  std::vector<FirstPartySetItem> Updates;    // registered with another active content digest

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &FirstPartySetResult::Schema), Field("total", &FirstPartySetResult::Total),
                        Field("installed", &FirstPartySetResult::Installed),
                        Field("current", &FirstPartySetResult::Current),
                        Field("updates", &FirstPartySetResult::Updates));
  }
};

// Called with a step ("verify", "apply", "complete"), a plugin id, an index from 0 and a
// total.
using SetProgress = std::function<void(std::string_view step, std::string_view id, int index, int total)>;

// "sha256:" and exactly 64 hexadecimal digits of either case.
bool validFirstPartyDigest(std::string_view digest);

// The folder and its set.json checked and decoded; no archive is read.
Result<FirstPartySet> readFirstPartySetIndex(const std::string& dir);

// readFirstPartySetIndex, then every archive's type, the size of all of them together
// and each one's archive digest.
Result<FirstPartySet> readFirstPartySet(const std::string& dir);

// The stage of a package must be the package set.json describes: report id and
// version, content and archive digests; else "<file> does not match set.json".
Status stageMatchesSet(const plugins::Stage& stage, const firstPartySetPackage& pkg);

// The stages of one run, whose folders (tokens beginning with "stg-", below the
// project's staging folder) go when the run ends, however it ends: no staged archive
// outlives it.
class SetStages {
 public:
  explicit SetStages(std::string root) : root_(std::move(root)) {}
  SetStages(const SetStages&) = delete;
  SetStages& operator=(const SetStages&) = delete;
  ~SetStages();
  void Add(std::string token) { tokens_.push_back(std::move(token)); }

 private:
  std::string root_;
  std::vector<std::string> tokens_;
};

// One archive of a set staged through the facade. Opened is false when the archive
// could not be opened (Stage then holds that error); Closed is the close's outcome.
struct SetArchiveStage {
  bool Opened = false;
  Result<plugins::Stage> Stage;
  Status Closed;
};
SetArchiveStage stageSetArchive(ProjectPlugins& plugins, const std::string& path);

// Brings a first-party set into the project through the plugin facade: every archive
// staged and matched before any is applied, then only plugins the project lacks are
// installed (disabled). On failure the result carries the items reported before it.
std::pair<FirstPartySetResult, Status> PluginApplyFirstPartySet(ProjectPlugins& plugins, const std::string& root,
                                                                const base::Context& ctx, const std::string& dir,
                                                                const SetProgress& progress);

}  // namespace zar::app
