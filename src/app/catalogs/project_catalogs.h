// The research catalogues of the project: the registry file that declares them
// (registry.cpp), starting and controlling their runs with the run task groups and the
// open-store cache (runs.cpp), and the engine's checked layer over the file index and
// the catalogue extractors: eligible sources, the change feed and extractor calls
// (sources.cpp). A class over the engine core.
//
// Thread-safe. Lock order: the main lock, then registry_mu_ (every read-change-write of
// the registry file), then catalog_mu_ (the open stores and the worker's queues);
// task_mu_ is a leaf. While registry_mu_ is held nothing takes the main lock, asks the
// plugin host or waits for a task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/core/plugin_seams.h"
#include "app/volumes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "catalog/runs.h"
#include "catalog/search.h"
#include "catalog/staging.h"
#include "files/index/feed.h"

namespace zar::catalog {
class Store;
}
namespace zar::files {
class Store;
}

namespace zar::app {

// A scope path of volume in its stored "@" form: a bare path is read inside volume
// ("doc" in home is "@home/doc"); an "@" path must name volume itself.
Result<std::string> CatalogScopeInVolume(std::string_view volume, std::string_view path);


class CatalogWorker;
class Core;
class ProjectReads;
class ProjectVolumes;

// The registry file in the project's .zevarizov folder.
inline constexpr std::string_view kCatalogRegistryFile = "catalog-registry.json";

// One registry entry.
struct CatalogConfig {
  std::string ID;
  std::string ProviderID;  // plugin id "/" contribution id
  // Per volume, the listed paths and everything below them; an empty list is the whole
  // volume, an empty map the whole home volume.
  std::map<std::string, std::vector<std::string>> Scopes;
  bool Enabled = false;
  std::string ActiveRun;  // empty until the first run

  bool operator==(const CatalogConfig&) const = default;
  static constexpr auto JsonFields() {
    using C = CatalogConfig;
    return json::Fields(json::Field("id", &C::ID), json::Field("provider_id", &C::ProviderID),
                        json::Field("scopes", &C::Scopes), json::Field("enabled", &C::Enabled),
                        json::Field("active_run", &C::ActiveRun, json::OmitEmpty));
  }
};

// One entry of the catalogue list: the registry entry and its extractor, when enabled.
struct CatalogSummary {
  std::string ID;
  std::string ProviderID;
  std::map<std::string, std::vector<std::string>> Scopes;
  bool Enabled = false;
  std::string ActiveRun;
  std::optional<CatalogExtractorContribution> Provider;
  bool Available = false;

  static constexpr auto JsonFields() {
    using C = CatalogSummary;
    return json::Fields(json::Field("id", &C::ID), json::Field("provider_id", &C::ProviderID),
                        json::Field("scopes", &C::Scopes), json::Field("enabled", &C::Enabled),
                        json::Field("active_run", &C::ActiveRun, json::OmitEmpty),
                        json::Field("provider", &C::Provider, json::OmitEmpty),
                        json::Field("available", &C::Available));
  }
};

// The volumes a catalogue covers: its scope keys in byte order, or home without scopes.
std::vector<std::string> catalogVolumes(const CatalogConfig& c);
// "catalog:<catalogue>:<volume>", the catalogue's consumer of that volume's change feed.
std::string catalogConsumerID(std::string_view catalog_id, std::string_view volume);

// Whether the run is running or paused: only then are a new run and a change of
// provider or scopes refused. A status that cannot be read blocks nothing.
bool catalogRunActive(catalog::Store& store, std::string_view run_id);

// The tasks of one run in flight, so that a pause or cancel can stop them.
struct CatalogTaskGroup {
  std::mutex controlMu;  // held for one whole control of the run
  // The rest is guarded by the room's task_mu_.
  bool stopping = false;  // while true no task of the run may begin
  uint64_t nextID = 0;
  std::map<uint64_t, base::CancelFunc> cancels;
  base::WaitGroup wg;
};

// What the status marks of a page are made from: the volumes (none when they could not
// be listed) and the enabled extractors.
struct CatalogPageMarks {
  std::optional<std::vector<VolumeInfo>> Volumes;
  std::vector<CatalogExtractorContribution> Extractors;
};

// A task begun in a run's group: its context, and the finish to call exactly once.
struct CatalogTask {
  base::Context ctx;
  std::function<void()> finish;
};

class ProjectCatalogs {
 public:
  ProjectCatalogs(Core& core, ProjectReads& reads, ProjectVolumes& volumes);
  ~ProjectCatalogs();
  ProjectCatalogs(const ProjectCatalogs&) = delete;
  ProjectCatalogs& operator=(const ProjectCatalogs&) = delete;

  // ---- Registry (registry.cpp) ----
  // Every catalogue by id, with its extractor when that is enabled.
  Result<std::vector<CatalogSummary>> Catalogs();
  // Creates a catalogue or changes one.
  Result<CatalogSummary> ConfigureCatalog(CatalogConfig cfg);
  // A volume renamed: scopes, catalogue indexes and consumers follow. Called with the
  // main lock held; index is the file index store holding the volume's rows, or null.
  Status RewriteCatalogVolume(std::string_view old_id, std::string_view new_id,
                              const std::shared_ptr<files::Store>& index);
  // A volume removed: its catalogue rows, queued work, scopes and consumers go. Called
  // with the main lock held; index is the volume's file index store, or null.
  Status RemoveCatalogVolume(std::string_view id, const std::shared_ptr<files::Store>& index);

  // ---- Runs (runs.cpp) ----
  Result<catalog::RunStatus> StartCatalogRun(std::string_view id);
  Result<catalog::RunStatus> CatalogRun(std::string_view id);
  // action: pause, resume or cancel.
  Status ControlCatalogRun(std::string_view id, std::string_view action);

  // ---- Sources and change feed (sources.cpp) ----
  Result<std::vector<CatalogExtractorContribution>> CatalogExtractorContributions();
  Result<CatalogExtraction> InvokeCatalogExtractor(const base::Context& ctx, std::string_view catalog_id,
                                                   std::string_view attempt_id, std::string_view continuation,
                                                   const CatalogExtractorContribution& contribution,
                                                   const catalog::Source& source, int64_t offset);
  Result<std::vector<files::CatalogSource>> CatalogSourcesPageExtensions(const base::Context& ctx,
                                                                         std::string_view volume,
                                                                         std::vector<std::string> extensions,
                                                                         int limit,
                                                                         const std::vector<std::string>& scopes,
                                                                         std::string_view after);
  Result<int64_t> BeginCatalogChangeFeed(const base::Context& ctx, std::string_view volume,
                                         std::string_view consumer_id);
  Result<std::vector<files::SourceChange>> CatalogChangesAfterIndex(const base::Context& ctx, std::string_view volume,
                                                                    int64_t position, int limit);
  Status AdvanceCatalogChangeFeed(const base::Context& ctx, std::string_view volume, std::string_view consumer_id,
                                  int64_t position);
  Status RemoveCatalogChangeFeed(const base::Context& ctx, std::string_view volume, std::string_view consumer_id);

  // ---- Browse and search (search.cpp) ----
  // One page of a catalogue, browsed or searched, each hit's status marked: "unavailable"
  // on a volume not online, "stale" when the extractor changed since its extraction,
  // "provider-unavailable" when the extractor is not enabled.
  Result<catalog::SearchPage> catalogPage(std::string_view id, std::string_view query, std::string_view cursor,
                                          int64_t limit, bool browse);
  // One query over several catalogues, merged one hit per catalogue per pass.
  Result<catalog::SearchPage> ResearchSearch(const std::vector<std::string>& ids, std::string_view query,
                                             std::string_view cursor, int64_t limit);

  // ---- Package interface: the catalogue worker, the engine and the tests ----
  Result<std::vector<CatalogConfig>> readCatalogConfigs();
  Status writeCatalogConfigs(const std::vector<CatalogConfig>& list);
  // One read-change-write of the registry under the registry lock, read again inside
  // it; change answers whether to write. change must not take the main lock, ask the
  // plugin host or wait for a task.
  Status editCatalogRegistry(const std::function<Result<bool>(std::vector<CatalogConfig>&)>& change);
  // The open store of a catalogue, opened and cached on first use.
  Result<std::shared_ptr<catalog::Store>> catalogStore(std::string_view id);
  // Closes every cached store, keeping the first error; expects the main lock.
  Status closeCatalogStoresLocked() REQUIRES(mainLock);
  static Result<std::string> randomCatalogID();
  std::shared_ptr<CatalogTaskGroup> catalogTaskGroup(std::string_view run_id);
  // Not when the run's tasks are being stopped.
  std::optional<CatalogTask> beginCatalogTask(const base::Context& ctx, std::string_view run_id);
  void stopCatalogTasks(CatalogTaskGroup& group);
  // One element per source task in flight, engine-wide (2 places).
  base::BoundedQueue<bool>& catalogSlots() { return slots_; }
  // A pending request for one more worker step (1 place).
  base::BoundedQueue<bool>& catalogWake() { return wake_; }
  // Asks the worker for a step without waiting.
  void wakeCatalogWorker() { (void)wake_.TrySend(true); }
  // The file index store holding the volume's rows, or null; takes the main lock.
  Result<std::shared_ptr<files::Store>> catalogVolumeIndex(std::string_view volume);

  // ---- The worker (worker.h) ----
  // Starts the catalogue worker, at most once per engine; a running server calls it.
  void StartCatalogWorker();
  CatalogWorker& worker() { return *worker_; }

 private:
  CatalogPageMarks pageMarks();
  // catalogPage with the marks' sources read already, or read now when marks is null.
  Result<catalog::SearchPage> catalogPageWith(std::string_view id, std::string_view query, std::string_view cursor,
                                              int64_t limit, bool browse, const CatalogPageMarks* marks);
  Status removeVolumeFeedsAfterConfigure(const CatalogConfig& before, const CatalogConfig& after);

  Core& core_;
  ProjectReads& reads_;
  ProjectVolumes& volumes_;
  std::mutex registry_mu_;
  std::mutex catalog_mu_;  // stores_
  std::map<std::string, std::shared_ptr<catalog::Store>, std::less<>> stores_;
  base::BoundedQueue<bool> slots_{2};
  base::BoundedQueue<bool> wake_{1};
  std::mutex task_mu_;  // tasks_ and every group's stopping, nextID and cancels
  std::map<std::string, std::shared_ptr<CatalogTaskGroup>, std::less<>> tasks_;
  // Last: it goes first, joining its threads while everything they use is still here.
  std::unique_ptr<CatalogWorker> worker_;
};

}  // namespace zar::app
