// The engine's open and close steps that are not a feature room: the per-project
// engines, the index stores' close, the document type registry and the background
// tasks of the rooms, with the waits Close gave up on. Owned by the engine; called from
// Open and Close only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/main_lock.h"
#include "app/engine_part.h"

namespace zar::plugins {
class Host;
}  // namespace zar::plugins

namespace zar::app {

class Core;
class BinaryTransactions;
class Engine;
class ExecutableOperations;
class ExtensionFetches;
class FileIndex;
class FileOperationJobs;
class ProjectPlugins;
class ProjectReads;
class ProjectSearch;
class ProjectThumbs;
class ProjectVectors;
class ProjectVolumes;
class ProjectCatalogs;
class ProjectExtensions;
class ProjectSaves;
class ProjectTrash;
class ProjectStats;
class ProjectZizozaz;
class RelatedFiles;

// The per-project engines: at Open, before any store opens, the engine builds the
// collection fetcher (30 s) and the download fetcher (300 s), kept until it goes, and
// takes the process's included extension set; at Close the job runner goes back to the in-process one (the worker pool closed),
// the media, vision and CRDT engines are released and the included set is let go.
class LocalEngines : public EnginePart {
 public:
  LocalEngines(Core& core, ProjectExtensions& extensions, ProjectZizozaz& zizozaz, ExtensionFetches& network)
      : core_(core), extensions_(extensions), zizozaz_(zizozaz), network_(network) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;
  // The included extension set beside the executable.
  void ListOpenInputs(OpenInputs& inputs) const override;
  // Whether the set taken at Open could not be loaded, which the process reported.
  bool SaidAnything() const override { return reported_; }

 private:
  void takeBundledExtensions();
  void makeZizozazFetcher();
  void makeDownloadFetcher();

  Core& core_;  // its job runner and the project folder, whose media, vision and CRDT engines close with the engine
  ProjectExtensions& extensions_;
  ProjectZizozaz& zizozaz_;
  ExtensionFetches& network_;
  bool reported_ = false;  // set by takeBundledExtensions
};

// Closes the shared index, every shard and the side stores under the main lock.
class IndexStores : public EnginePart {
 public:
  IndexStores(Core& core, ProjectCatalogs& catalogs) : core_(core), catalogs_(catalogs) {}
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  // Every open catalogue index; expects the main lock.
  Status closeCatalogStoresLocked() REQUIRES(mainLock);

  Core& core_;
  ProjectCatalogs& catalogs_;
};

// The rooms the plugin host's readers and backends point into.
struct PluginHostRooms {
  Core& core;
  ProjectPlugins& plugins;
  ProjectReads& reads;
  ProjectSearch& search;
  ProjectVectors& vectors;
  RelatedFiles& related;
  ProjectVolumes& volumes;
  ProjectThumbs& thumbs;
  BinaryTransactions& binary;
  ProjectSaves& saves;
  FileIndex& index;
  ExecutableOperations& executableOps;
};

// The project's plugin host. At Open: the host is loaded (its failure fails Open) with
// its ten readers, the core's plugin seams are pointed at it, the plugins included
// beside the executable are provisioned (never failing Open), the document types are
// read (their failure fails Open), and only then are the six backends that write into
// the project installed. At Close, after the rooms' background work and before the
// stores close, the host shuts down within the deadline: its job runner, its services,
// then every plugin worker.
class PluginHost : public EnginePart {
 public:
  PluginHost(Engine& engine, PluginHostRooms rooms) : engine_(engine), rooms_(rooms) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;
  // The type files, the project's plugin folder, registry, trust store and state
  // journals, the typed-view cache the type reload empties, and the included plugin set
  // beside the executable.
  void ListOpenInputs(OpenInputs& inputs) const override;
  // Whether provisioning the included set wrote any line on standard error.
  bool SaidAnything() const override { return said_; }

 private:
  Status loadPluginHost();
  void installPluginReaders();
  void loadIncludedPlugins();
  void installPluginBackends();
  Status shutdownPluginHost(CloseDeadline& deadline);

  Engine& engine_;
  PluginHostRooms rooms_;
  std::shared_ptr<plugins::Host> host_;  // set by loadPluginHost
  bool said_ = false;                    // set by loadIncludedPlugins, on the opening thread
};

// The rooms' background tasks, in the order Close stops them. Open recovers them in the
// reverse order, a task stopped later having come up earlier, and then starts them in
// that order; Close asks every task to stop before it stops the first one.
class BackgroundWork : public EnginePart {
 public:
  explicit BackgroundWork(std::vector<BackgroundTask*> tasks) : tasks_(std::move(tasks)) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;
  // The recoveries may already have started work of the engine.
  bool CloseOnFailedOpen() const override { return true; }
  // Whether any task may find something to recover (BackgroundTask::LeftForRecovery).
  bool LeftForRecovery() const;

 private:
  std::vector<BackgroundTask*> tasks_;  // not owned: each outlives the engine's parts
};

// The tasks of the background work, each over its room.

// Saves a killed writer left: the temporary removed and the target inspected again.
// Purges cut short by a kill: their payload stages deleted at Open.
class InterruptedPurges : public BackgroundTask {
 public:
  explicit InterruptedPurges(ProjectTrash& trash) : trash_(trash) {}
  Status Recover() override;
  bool LeftForRecovery() override;

 private:
  ProjectTrash& trash_;
};

class InterruptedSaves : public BackgroundTask {
 public:
  explicit InterruptedSaves(ProjectSaves& saves) : saves_(saves) {}
  Status Recover() override;
  bool LeftForRecovery() override;

 private:
  ProjectSaves& saves_;
};

// Binary transactions: their journals settled at Open, then the periodic cleanup,
// stopped and waited for at Close ("binary cleanup").
class BinaryCleanup : public BackgroundTask {
 public:
  explicit BinaryCleanup(BinaryTransactions& binary) : binary_(binary) {}
  Status Recover() override;
  bool LeftForRecovery() override;
  void Start() override;
  Status Stop(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  BinaryTransactions& binary_;
};

// Background file operations: interrupted commits finished or undone at Open; at Close
// the jobs that may still be cancelled are, and every job is waited for ("file operations").
class FileOperationWork : public BackgroundTask {
 public:
  explicit FileOperationWork(FileOperationJobs& jobs) : jobs_(jobs) {}
  Status Recover() override;
  bool LeftForRecovery() override;
  Status Stop(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  FileOperationJobs& jobs_;
};

// The statistics rebuild: refused and cancelled as Close begins, waited for once the
// tasks before it have stopped ("stats rebuild").
class StatsRebuild : public BackgroundTask {
 public:
  explicit StatsRebuild(ProjectStats& stats) : stats_(stats) {}
  bool LeftForRecovery() override { return false; }
  void RequestStop() override;
  Status Stop(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  ProjectStats& stats_;
};

// The catalogue worker, started by a running server: cancelled and waited for once the
// file operations have stopped, before the catalogue stores close ("catalog work").
class CatalogWork : public BackgroundTask {
 public:
  explicit CatalogWork(ProjectCatalogs& catalogs) : catalogs_(catalogs) {}
  bool LeftForRecovery() override { return false; }
  Status Stop(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  ProjectCatalogs& catalogs_;
};

// The waits of Close. Each runs its step in a task of its own, so that Close can stop
// waiting at the deadline; a task given up on finishes on its own and is joined when
// this goes. Safe from any thread.
class CloseWaiters {
 public:
  // Runs step in a task and waits for it or for ctx's end; then
  // "<name> did not stop before stores close: <ctx error>", the task left running.
  Status Wait(const base::Context& ctx, std::string_view name, std::function<void()> step);

 private:
  std::mutex mu_;
  std::vector<std::jthread> left_;  // guarded by mu_; joined on destruction
};

}  // namespace zar::app
