// The catalogue worker: the one background loop of an open engine that drives every
// catalogue's active run (enumeration pages into the work queue, extraction of queued
// sources on at most two source tasks shared by all catalogues, completion), turns the
// file index's change feed into change runs and an extractor's new release into a full
// run, and pauses the runs of catalogues that are disabled or lost their extractor.
//
// Started once by a running server (CatalogWorkerTask); the engine's close cancels it
// and waits for the loop and every source task (stopCatalogWork). Thread-safe. Lock
// order: mu_ (the start and the cancel) before anything of ProjectCatalogs; threads_mu_
// is a leaf. No lock is held across an extraction or a step.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/catalogs/project_catalogs.h"
#include "app/engine_part.h"
#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace zar::app {

class Core;
class ProjectReads;

class CatalogWorker {
 public:
  CatalogWorker(Core& core, ProjectCatalogs& catalogs, ProjectReads& reads);
  // Cancels what still runs and joins every thread the worker started.
  ~CatalogWorker();
  CatalogWorker(const CatalogWorker&) = delete;
  CatalogWorker& operator=(const CatalogWorker&) = delete;

  // Starts the worker at most once per engine: work left leased by a stopped process
  // goes back to pending, then the loop runs until the engine closes.
  void StartCatalogWorker();
  // At close: cancels the loop and the source tasks and waits for them through wait
  // ("catalog work did not stop before stores close: ...").
  Status stopCatalogWork(const CloseWait& wait);

  // ---- Package interface: the steps, for the loop and the tests ----
  Status catalogWorkerStep(const base::Context& ctx);
  Status catalogStep(const base::Context& ctx, const CatalogConfig& entry,
                     const CatalogExtractorContribution& contribution);
  Status processCatalogSource(const base::Context& ctx, catalog::Store& store, const CatalogConfig& entry,
                              const CatalogExtractorContribution& contribution, catalog::Source source);
  // Enqueues or removes the sources of one batch of the change feed for run, the active
  // run as the step read it; answers whether the batch held any change.
  Result<bool> replayCatalogChanges(const base::Context& ctx, catalog::Store& store, const CatalogConfig& entry,
                                    const CatalogExtractorContribution& contribution, const catalog::RunStatus& run);
  Result<bool> hasPendingCatalogChanges(const base::Context& ctx, catalog::Store& store, const CatalogConfig& entry);
  Result<bool> catalogConsumersReady(catalog::Store& store, const CatalogConfig& entry);
  Status releaseCatalogConsumers(const base::Context& ctx, catalog::Store& store, const CatalogConfig& entry);
  // One element per source task in flight over every catalogue.
  base::BoundedQueue<bool>& catalogSlotsChannel() { return catalogs_.catalogSlots(); }
  // The worker context; ended (and the worker not started) before StartCatalogWorker.
  base::Context workerContext();

 private:
  void loop(base::Context ctx);
  // catalogStep over the run as the caller read it: the worker step reads each run once.
  Status stepRun(const base::Context& ctx, const std::shared_ptr<catalog::Store>& store, const CatalogConfig& entry,
                 const CatalogExtractorContribution& contribution, const catalog::RunStatus& run);
  // Enqueues one enumeration page; answers whether enumeration is finished.
  Result<bool> enumerateCatalogPage(const base::Context& ctx, catalog::Store& store, const CatalogConfig& entry,
                                    const CatalogExtractorContribution& contribution, const catalog::RunStatus& run);
  void startSourceTask(std::shared_ptr<catalog::Store> store, CatalogConfig entry,
                       CatalogExtractorContribution contribution, catalog::Source source, CatalogTask task);
  void logFailure(std::string_view catalog_id, const Error& err);
  // Joins the source threads that have ended.
  void reapSourceThreads();
  // How many source tasks were started so far.
  uint64_t startedSources();

  Core& core_;
  ProjectCatalogs& catalogs_;
  ProjectReads& reads_;

  std::mutex mu_;  // started_, cancel_, ctx_
  bool started_ = false;
  base::CancelFunc cancel_;
  base::Context ctx_;
  base::WaitGroup wg_;  // the loop and every source task

  std::mutex threads_mu_;  // everything below
  std::jthread loop_thread_;
  uint64_t next_thread_ = 0;
  std::map<uint64_t, std::jthread> source_threads_;
  std::vector<uint64_t> ended_threads_;
};

// The serve task that starts the worker beside a running server; the engine's close,
// not the end of serving, stops it.
class CatalogWorkerTask final : public ServeTask {
 public:
  explicit CatalogWorkerTask(CatalogWorker& worker) : worker_(worker) {}
  void Start(ServeRun&) override { worker_.StartCatalogWorker(); }

 private:
  CatalogWorker& worker_;
};

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string_view text, size_t limit);

}  // namespace zar::app
