// The executable previews' engine half: the per-process artifacts salt, the memo of
// manifests that plugin providers made (by the file's stored path), the persisted rows
// of those manifests in files.sqlite, and the cache identity both compare against; the
// glue to the plugin host (which provider answers a file, plugin inspection and
// extraction, the occupancy block and runtime refresh of plugin manifests, plugin
// capabilities and package runtimes, plugin_inspect.cpp and occupancy.cpp) and the
// preview candidates (candidates.cpp). An index listener: a flush of the inspect cache
// empties the memo (the index then purges the rows). Built-in inspections are never
// memoised or persisted.
//
// Thread-safe: the memo has its own leaf lock, taken after nothing else; the salt is
// made under the core's main lock; no lock is held while a plugin runs. A package
// runtime unpacking started by a refresh runs on a task of the room, joined when the
// room goes.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/index/listener.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "executable/artifact.h"
#include "executable/inspect.h"
#include "executable/manifest.h"
#include "executable/registry.h"
#include "files/index/record.h"
#include "plugins/contrib/executables.h"
#include "plugins/host/hooks.h"

namespace zar::files {
class Store;
}

namespace zar::plugins {
class Host;
}

namespace zar::app {

class Core;

// The project's plugin host as the engine holds it; null without one.
using ExecutableHostSource = std::function<std::shared_ptr<plugins::Host>()>;

// Time one inspection spent, by kind; each step adds to it and the caller owns it.
struct InspectTimings {
  std::chrono::nanoseconds SQLite{0};  // index and cache-row work
  std::chrono::nanoseconds Read{0};    // reading and hashing the source
  std::chrono::nanoseconds Merge{0};   // built-in inspection and manifest merging
  std::chrono::nanoseconds Wasm{0};    // the plugin's inspect entry point
};

// What the cache attempt of an inspection found.
struct CachedInspect {
  executable::Manifest Manifest;
  bool Hit = false;
};

// The provider that makes a file a preview candidate.
struct ExecutableCandidateName {
  std::string ID;
  std::string Title;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ExecutableCandidateName::ID),
                        json::Field("title", &ExecutableCandidateName::Title));
  }
};

// Whether a file is a preview candidate, and by which provider (absent when none).
struct ExecutablePreviewCandidate {
  bool Eligible = false;
  std::optional<ExecutableCandidateName> Provider;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("eligible", &ExecutablePreviewCandidate::Eligible),
                        json::Field("provider", &ExecutablePreviewCandidate::Provider, json::OmitEmpty));
  }
};

// The answer of the preview route: the manifest when eligible, and the time spent in
// every case.
struct ExecutablePreviewResult {
  bool Eligible = false;
  executable::Manifest Manifest;
  InspectTimings Timings;
};

// The document path relative to the runtime root: '\' read as '/' in both, trimmed, the
// root also stripped of leading and trailing '/'; a document outside the root, or any
// document with an empty root, comes back normalised only.
std::string packageRuntimeFocusDocument(std::string_view runtime_root, std::string_view document);

// The plugin executable contribution a cached manifest came from, reduced to the fields
// that name it. The plugin-backed inspection fills it from the plugin host's
// contribution.
struct InspectContribution {
  std::string PluginID;
  std::string ContentDigest;  // of the plugin package
  std::string ContributionID;
  std::string RuntimeProfile;
  std::string RuntimeRoot;
};

// The fields of a plugin contribution that name its cached manifests.
InspectContribution inspectContributionOf(const plugins::contrib::ExecutableContribution& c);

// The size and time a cached manifest is compared by.
struct InspectCacheIdentity {
  int64_t Size = 0;
  base::Time Modified;
};

// The record's size (fallback when 0) and time; when the size is not positive or the
// time is zero, the file at root/rel fills a size still 0 and the time.
InspectCacheIdentity executableInspectCacheIdentity(std::string_view root, std::string_view rel,
                                                    const files::Record& rec, int64_t fallback_size);

// A memo hit: the manifest as handed out and the contribution that made it.
struct InspectMemoHit {
  executable::Manifest Manifest;
  InspectContribution Contribution;
};

class ProjectExecutables : public IndexListener {
 public:
  // host answers the engine's plugin host; it is asked only once the engine is open.
  ProjectExecutables(Core& core, ExecutableHostSource host) : core_(core), host_(std::move(host)) {}
  ~ProjectExecutables();
  ProjectExecutables(const ProjectExecutables&) = delete;
  ProjectExecutables& operator=(const ProjectExecutables&) = delete;

  // A copy of the artifacts salt: 32 random bytes made on the first call and kept for the
  // engine's life, never written anywhere. A random source that fails fails the call
  // with "executable salt unavailable: <reason>": a predictable salt is never used.
  Result<std::string> ensureExecSalt();

  // The memoised manifest of rec's path when it still fits: a record with a hash needs an
  // equal stored hash, otherwise the cache identity's size and time must be equal.
  std::optional<InspectMemoHit> inspectMemoHit(std::string_view root, std::string_view rel,
                                               const files::Record& rec);
  // Stores or replaces the entry of rec's path.
  void inspectMemoStore(std::string_view root, std::string_view rel, const files::Record& rec,
                        const InspectContribution& c, const executable::Manifest& m);
  // Drops the entry of path; "" does nothing.
  void inspectMemoDrop(std::string_view path);

  // The persisted manifest of (contribution, rec's path) when its row still fits the
  // file; nullopt for a miss (no index, no row, a stale row). A stored manifest that does
  // not decode is an error.
  Result<std::optional<executable::Manifest>> loadCachedPluginExecutableInspect(
      std::string_view root, const executable::PeekedSource& peeked, const files::Record& rec,
      const InspectContribution& c, std::string_view rel);
  // Writes the complete row of (contribution, rec's path), creating the index when absent.
  zar::Status persistCachedPluginExecutableInspect(std::string_view root, std::string_view rel,
                                                   const files::Record& rec, const InspectContribution& c,
                                                   const executable::PeekedSource& peeked,
                                                   const executable::Manifest& m);

  // The project's file index store under the main lock; with create false and no
  // database, no store and no error.
  Result<std::shared_ptr<files::Store>> filesStore(bool create);

  // A flush of the inspect cache empties the memo.
  void cachesFlushed(const CacheFlush& flush) override;

  // ---- Plugin-backed inspection and extraction (plugin_inspect.cpp) ----
  // The index record of the file rel of volume, under the main lock with the index
  // created when absent; any store error or a file not indexed gives a record holding
  // only Volume, Path (the stored path), Name and Extension.
  files::Record fileRecordForExecutable(std::string_view volume, std::string_view rel);
  // The manifest of the file rel of the volume at root: the memo or the persisted row
  // of the plugin that claims the file by name, without reading it; else a built-in
  // provider; else the row or a fresh run of the plugin that claims it by its head or
  // name; else "unsupported executable format". timings may be null.
  Result<executable::Manifest> inspectExecutableWithPlugins(const base::Context& ctx, std::string_view root,
                                                            std::string_view volume, std::string_view rel,
                                                            executable::PreviewSwitches previews,
                                                            std::string_view salt, InspectTimings* timings);
  // The cached manifest of the plugin that claims rel by name alone; reads no file
  // content. A miss (no host, no claiming plugin, no usable entry) is no error; a row
  // that cannot be read is.
  Result<CachedInspect> tryInspectExecutablePluginCache(std::string_view root, std::string_view rel,
                                                        InspectTimings* timings, const files::Record& rec);
  // The inspection once the source was read: a built-in provider by rel and head, else
  // the claiming plugin's row or a fresh run (stamped, persisted and memoised; a row
  // that cannot be written fails the inspection), else the built-in answer.
  Result<executable::Manifest> inspectExecutablePluginWithSource(const base::Context& ctx, std::string_view root,
                                                                 std::string_view volume, std::string_view rel,
                                                                 executable::PreviewSwitches previews,
                                                                 std::string_view salt, const files::Record& rec,
                                                                 const executable::PeekedSource& peeked,
                                                                 InspectTimings* timings);
  // One entry's bytes in one representation, from the built-in provider or the claiming
  // plugin. A non-empty expected revision other than the file's is "stale-source" on
  // both paths, before any provider or plugin runs.
  Result<executable::Extracted> extractExecutableWithPlugins(const base::Context& ctx, std::string_view root,
                                                             std::string_view volume,
                                                             executable::PreviewSwitches previews,
                                                             std::string_view rel, std::string_view expected,
                                                             std::string_view entry_id,
                                                             std::string_view representation, std::string_view salt);
  // The same as an artifact, carrying the file's current revision.
  Result<executable::Artifact> artifactExecutableWithPlugins(const base::Context& ctx, std::string_view root,
                                                             std::string_view volume,
                                                             executable::PreviewSwitches previews,
                                                             std::string_view rel, std::string_view expected,
                                                             std::string_view entry_id,
                                                             std::string_view representation, std::string_view salt);
  // base with the plugin providers, the operator players (a present one with its slot's
  // revision) and the plugins' extensions; base unchanged without a host or when the
  // host cannot say.
  executable::Status mergePluginExecutableCapabilities(executable::Status base);
  // The package runtime of a URL digest; "plugin.not_found" "plugins not loaded"
  // without a host.
  Result<plugins::PackageRuntimeSlot> ResolvePackageRuntime(std::string_view digest);

  // ---- Occupancy and runtime refresh of plugin manifests (occupancy.cpp) ----
  // A fresh plugin manifest with the contribution's occupancy block in its metadata
  // (other members kept, an older block replaced), then refreshed.
  executable::Manifest mergePluginExecutableManifest(executable::Manifest m,
                                                     const plugins::contrib::ExecutableContribution& c);
  // The launch profiles brought up to date with the operator player slot or the package
  // runtime; an unpacked runtime is started on a task of the room and not awaited.
  executable::Manifest refreshCachedPluginExecutableManifest(executable::Manifest m,
                                                             const plugins::contrib::ExecutableContribution& c);
  // preloadByDocument added to the occupancy block when missing and the runtime is now
  // unpacked.
  executable::Manifest enrichCachedPackageRuntimePreloads(executable::Manifest m,
                                                          const plugins::contrib::ExecutableContribution& c);
  // Adds preloadByDocument to occupancy when the contribution's runtime is unpacked and
  // the block has none.
  void attachPackageRuntimePreloads(json::Value& occupancy, const plugins::contrib::ExecutableContribution& c);

  // ---- Preview candidates (candidates.cpp) ----
  // The preview of a project path: from the caches when they answer, otherwise only a
  // file claimed by name is read, and only one claimed by its head too is inspected.
  Result<ExecutablePreviewResult> ExecutablePreview(const base::Context& ctx, std::string_view path);
  // Whether the project path is a preview candidate, by its head and name; a file that
  // cannot be read is not one.
  Result<ExecutablePreviewCandidate> ExecutablePreviewCandidateForFile(const base::Context& ctx,
                                                                       std::string_view path);

  // Tests only: the random source the salt is drawn from.
  void useRandomSourceForTest(std::function<Result<std::string>(size_t)> source) { random_ = std::move(source); }

 private:
  struct MemoEntry {
    InspectContribution Contribution;
    std::string FileHash;
    int64_t Size = 0;
    base::Time Modified;
    executable::Manifest Manifest;
  };

  // The project's plugin host; null without one.
  std::shared_ptr<plugins::Host> host() const;
  executable::PreviewSwitches previewSwitches() const;
  // Starts the unpacking of the contribution's package runtime on a task of the room.
  void warmRuntimeInBackground(const plugins::contrib::ExecutableContribution& c);

  Core& core_;
  ExecutableHostSource host_;
  std::function<Result<std::string>(size_t)> random_;
  std::string exec_salt_;  // under core_'s main lock; empty until the first ensureExecSalt

  std::mutex inspect_memo_mu_;
  // By stored path; none after a flush, made again by the next store.
  std::optional<std::map<std::string, MemoEntry, std::less<>>> inspect_memo_;

  std::mutex warm_mu_;
  std::list<std::future<void>> warms_;  // guarded by warm_mu_; finished ones dropped at the next start
};

}  // namespace zar::app
