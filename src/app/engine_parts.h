// The engine's open and close steps that are not a feature room: the local engines
// and fetchers, the index stores' close, the plugin host (with the type registry) and
// the background work of file operations, binary transactions, vectors, statistics,
// catalogues and web collections. Owned by the engine; called from Open and Close only.
#pragma once

#include <string>
#include <utility>

#include "app/engine_part.h"

namespace zar::app {

class Core;
class BinaryTransactions;
class Engine;
class FileOperationJobs;
class ProjectSaves;
class ProjectStats;

// Fetchers, the bundled extensions, feature signals, the job runner and the media,
// vision and CRDT engines. Only the job runner (back to the in-process one, the worker
// pool closed) and the media engines are part of this engine; the other steps do
// nothing and succeed.
class LocalEngines : public EnginePart {
 public:
  explicit LocalEngines(Core& core) : core_(core) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  void makeZizozazFetcher();
  void takeBundledExtensions();
  void makeFeatureSignals();
  void makeDownloadFetcher();
  void installLocalRunner();
  Status restoreLocalRunner();
  Status releaseMediaEngines();
  Status releaseVisionEngine();
  Status releaseCrdtEngine();

  Core& core_;  // its job runner and the project folder, whose media engines close with the engine
};

// Closes the shared index, every shard and the side stores under the main lock (the
// research catalogues first: there are none in this engine, so that step does nothing).
class IndexStores : public EnginePart {
 public:
  explicit IndexStores(Core& core) : core_(core) {}
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  Status closeCatalogStoresLocked();
  Core& core_;
};

// The plugin host and the document type registry built after its plugins. No plugin
// host runs in this engine: its steps do nothing and succeed; the type files are read
// and checked (the registry itself is built on first use).
class PluginHost : public EnginePart {
 public:
  explicit PluginHost(Engine& engine) : engine_(engine) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  Status loadPluginHost();
  void installPluginReaders();
  void loadIncludedPlugins();
  void installPluginBackends();
  Status shutdownPluginHost(const base::Context& ctx);
  Engine& engine_;
};

// Recovery of file-operation stages, binary transactions and interrupted saves, the
// binary cleanup, and the vector, statistics, catalogue and web-collection work stopped
// at close. Only the three recoveries, the binary cleanup, the file-operation jobs and
// the statistics rebuild run in this engine; every other step does nothing and succeeds.
class BackgroundWork : public EnginePart {
 public:
  BackgroundWork(ProjectStats& stats, BinaryTransactions& binary, FileOperationJobs& file_ops, ProjectSaves& saves)
      : stats_(stats), binary_(binary), file_ops_(file_ops), saves_(saves) {}
  Status Open() override;
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;
  // The recoveries may already have started work of the engine.
  bool CloseOnFailedOpen() const override { return true; }

 private:
  Status recoverFileOperationStagesOnOpen();
  Status recoverBinaryTransactionsOnOpen();
  Status recoverInterruptedSavesOnOpen();
  void startBinaryCleanup();
  void closeVectorTouches();
  void stopVectorBuild();
  void stopStatsRebuilds();
  Status stopBinaryCleanup(CloseDeadline& deadline);
  Status stopFileOperations(const CloseWait& wait);
  Status stopCatalogWork(const base::Context& ctx);
  Status stopZizozaz(const base::Context& ctx);
  Status waitStatsRebuild(const base::Context& ctx, const CloseWait& wait);
  Status waitVectorTouches(const base::Context& ctx);
  Status waitVectorBuild(const base::Context& ctx);

  ProjectStats& stats_;
  BinaryTransactions& binary_;
  FileOperationJobs& file_ops_;
  ProjectSaves& saves_;
};

}  // namespace zar::app
