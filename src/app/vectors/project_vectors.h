// The vector room: the catalogue of the project's vector indexes (listing with a
// freshness flag, creating one per folder and model, deleting), meaning search, the
// folder-membership rule every vector feature uses, the encoder choice with its fallback
// to the built-in model, the embedding of one file record, and model downloads (one at
// a time, in a task of the room's own) and removal. Beside them, over the files' mean
// vectors: similar files (similar.cpp), clusters and tag suggestions (clusters.cpp) and
// the similarity graph (graph.cpp).
//
// Thread-safe. Vector lock order, outermost first: vectorWriteMu_ (every writer of index
// contents), the engine's main lock, vectorTouchMu_, the vector status lock, the event
// hub's subscriber lock. modelMu_ and graphMu_ are leaves: each guards only its status
// record and is never held across input or output or while publishing.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "app/index/listener.h"
#include "app/vectors/clusters.h"
#include "app/vectors/graph.h"
#include "app/vectors/labels.h"
#include "base/context.h"
#include "base/error.h"
#include "embed/encoder.h"
#include "files/index/record.h"
#include "models/models.h"
#include "vectors/chunk.h"
#include "vectors/store.h"

namespace zar::files {
class Store;
}  // namespace zar::files

namespace zar::app {

class Core;
class FileIndex;
class ProjectTags;

// A file belongs to the index of folder when its volume-relative path is the folder or
// lies below it; the empty folder covers every file. The volume is not compared.
bool inFolder(std::string_view folder, std::string_view path);
// Whether an index over folder with these sources is out of date against the records:
// a member without its source, a source that no longer matches its member, or a source
// no member has.
bool indexStale(std::string_view folder, const std::vector<vectors::Source>& sources,
                const std::vector<files::Record>& records);

// One record's chunks and their vectors, the i-th vector the i-th chunk's.
struct EmbeddedRecord {
  std::vector<vectors::Chunk> Chunks;
  std::vector<std::vector<float>> Vectors;
};

// Closes an open index when the scope that opened it ends, on every way out.
struct indexCloser {
  vectors::Store& st;
  ~indexCloser() { (void)st.Close(); }
};

class ProjectVectors : public IndexListener {
 public:
  // tags is not used while constructing: the tags room may be built after this one.
  ProjectVectors(Core& core, FileIndex& index, ProjectTags& tags) : core_(core), index_(index), tags_(tags) {}
  // Waits for a download StartAddModel began.
  ~ProjectVectors() override;
  ProjectVectors(const ProjectVectors&) = delete;
  ProjectVectors& operator=(const ProjectVectors&) = delete;

  // Every index with its counts and Stale; an index that cannot be opened fails the list.
  Result<std::vector<vectors::Meta>> VectorIndexes(const base::Context& ctx);
  // The index of folder for model (empty: the configured default), made when the folder
  // has none for that model yet; not built.
  Result<vectors::Meta> CreateVectorIndex(const base::Context& ctx, std::string_view folder, std::string_view name,
                                          std::string_view model);
  // Removes an index once the writes in progress are done; the last one also ends the
  // pending incremental work.
  Status DeleteVectorIndex(const base::Context& ctx, std::string_view id);
  // The k nearest chunks to the query (k 0 or less: 20, at most 100), without the hits
  // in the excluded volumes.
  Result<std::vector<vectors::Hit>> SearchVectors(const base::Context& ctx, std::string_view id,
                                                  std::string_view query, int k,
                                                  const std::vector<std::string>& excluded);
  // SearchVectors once the index is open. by_file: the hits are ranked as files (see
  // rankByFile), for a search that answers files rather than passages.
  Result<std::vector<vectors::Hit>> searchStore(vectors::Store& st, const std::string& query, int k,
                                                const std::vector<std::string>& excluded, bool by_file = false);
  // The folder exists as a directory of the project ("" always does).
  Status folderExists(std::string_view folder);

  // The catalogue's encoder for name, else for exactly "potion-base-8M" the built-in model.
  Result<std::shared_ptr<embed::TextEncoder>> resolveEncoder(std::string_view name);
  // One image chunk "[image]" for a still picture when enc sees images, else the body's
  // text chunks; nothing for a blank body.
  Result<EmbeddedRecord> embedRecord(const embed::TextEncoder& enc, std::string_view body,
                                     const files::Record& rec);

  // A copy of the current or last download's status.
  app::ModelStatus ModelStatus();
  // Starts the download of name in a task; false while another one runs.
  bool StartAddModel(std::string_view name);
  // Claims the download slot for name; false while another download holds it.
  bool beginModelDownload(std::string_view name);
  // Runs the download the slot was claimed for, publishing its progress and end.
  Result<models::Info> finishModelDownload(std::string_view name);
  // Deletes an installed model unless an index uses it or it is the built-in one.
  Status RemoveModel(std::string_view name);

  // The records of every file of the project, the members an index is compared with:
  // the shared file index's, then those of each sharded volume's own index; none
  // without a file index. Main lock held.
  Result<std::optional<std::vector<files::Record>>> memberRecordsLocked() REQUIRES(mainLock);
  // The same members handed to fn one at a time, the shared index's read in place in
  // the record cache; false without a file index. Main lock held.
  Result<bool> forEachMemberLocked(const std::function<void(const files::Record&)>& fn) REQUIRES(mainLock);

  // Guards every writer of index contents (builds, incremental batches, deletions).
  std::mutex& vectorWriteMu() { return vectorWriteMu_; }

  // Files alike in meaning (similar.cpp).

  // The files nearest in meaning to path in index id, one hit (its nearest chunk) per
  // file, never path itself; limit 0 or less means 20. Fewer may come back when several
  // chunks of one file are among the nearest.
  Result<std::vector<vectors::Hit>> SearchSimilar(const base::Context& ctx, std::string_view id,
                                                  std::string_view path, int limit);
  // The index serving folder: of those covering it the one with the longest root (the
  // last in file-name order on a tie), else the first index; found is false only when
  // the project has no readable index.
  std::pair<vectors::Meta, bool> IndexCovering(std::string_view folder);
  // SearchVectors over the index IndexCovering picks for folder, read through the
  // connection the choice opened, ranked as files; nullopt when the project has no
  // readable index.
  Result<std::optional<std::vector<vectors::Hit>>> SearchCovering(const base::Context& ctx, std::string_view folder,
                                                                  std::string_view query, int k);

  // Clusters and tag suggestions (clusters.cpp).

  // The index's files grouped by their means; k 0 or less picks a count from the number
  // of files. Empty clusters are left out and the numbers keep their gaps.
  Result<std::vector<VectorCluster>> ClusterVectors(const base::Context& ctx, std::string_view id, int k);
  // For each indexed file at most one tag it does not carry, the nearest tag centroid
  // within a distance of 0.5, in source order.
  Result<std::vector<ClassSuggestion>> ClassifyVectors(const base::Context& ctx, std::string_view id);
  // Tags each suggested file in order; the first failure stops the walk, the files
  // before it stay tagged.
  Status ApplyClassSuggestions(const base::Context& ctx, const std::vector<ClassSuggestion>& suggestions);

  // The vector graph (graph.cpp). Each call opens its own handle on the index; two
  // computations on one index are not serialised: each stores in one transaction and
  // the last wins.

  // One view of index id: a neighbourhood (with a centre), the scatter view ("points"),
  // else the stored graph, built first when it is missing or stale.
  Result<app::VectorGraph> VectorGraph(const base::Context& ctx, std::string_view id, VectorGraphOpts opts);
  // Recomputes and stores the graph, then answers it as VectorGraph would.
  Result<app::VectorGraph> BuildVectorGraph(const base::Context& ctx, std::string_view id, VectorGraphOpts opts);
  // A copy of the current or last graph run's status, its times live while it runs.
  app::GraphStatus GraphStatus();
  void beginGraph(std::string_view id, std::string_view phase, int64_t total);
  void onGraphProgress(std::string_view phase, std::string_view current, int64_t files, int64_t total);
  // err may be null.
  void endGraph(const Error* err);
  Result<app::VectorGraph> buildVectorGraphLocked(const base::Context& ctx, vectors::Store& st,
                                                  const VectorGraphOpts& o);
  // The files' means; cached when they came from the index's table of means rather than
  // from its chunk vectors (which begins a run, left for the caller to end).
  struct graphRows {
    std::vector<vectors::FileVec> rows;
    bool cached = false;
  };
  Result<graphRows> loadFileVecs(const base::Context& ctx, vectors::Store& st, std::string_view id);
  Result<app::VectorGraph> neighbourhoodGraph(const base::Context& ctx, vectors::Store& st, const VectorGraphOpts& o);
  Result<app::VectorGraph> pointsGraph(const base::Context& ctx, vectors::Store& st, const VectorGraphOpts& o);
  // Also handed every graph status as it is published; set by tests before any graph work.
  std::function<void(const app::GraphStatus&)> graphObserver;
  // Zero-shot labels (labels.cpp): runs over the rasters of an index's folder, one at a
  // time, in a task of the room's own.

  // Starts a label run of index id in a task; false while another one runs.
  bool StartLabelVectors(const base::Context& ctx, std::string_view id, bool rebuild);
  // A copy of the current or last run's status.
  app::LabelStatus LabelStatus();
  // The rows of the last successful run when it labelled id; none for "" or another id.
  std::vector<FileLabel> LastLabelRows(std::string_view id);
  // The rows stored in index id, when they were made with the current label key.
  Result<std::vector<FileLabel>> StoredLabelRows(const base::Context& ctx, std::string_view id);
  // Tags each path with the best label of each of its sources.
  Status ApplyFileLabels(const base::Context& ctx, const std::vector<FileLabel>& rows);
  // Tags path with name when the name is a known label.
  Status ApplyVectorLabel(const base::Context& ctx, std::string_view path, std::string_view name);
  // Claims the run slot for id, clearing the last run's rows; false while a run holds it.
  bool beginLabel(std::string_view id);
  // Stores a run's status and publishes it.
  void onLabelProgress(const app::LabelStatus& s);
  // Ends the run of status s: the rows are kept when there is no error.
  void endLabel(std::vector<FileLabel> rows, const Error* err, app::LabelStatus s);
  // One run on the calling thread, the slot claimed by beginLabel; it ends with endLabel.
  Result<std::vector<FileLabel>> runLabelVectors(const base::Context& ctx, std::string_view id, bool rebuild);
  // What labels made now over an index of model with these phrases would be made with.
  vectors::LabelKey labelKey(std::string_view model, const std::vector<phrase>& phrases);
  // The phrases' text vectors by enc, computed once per process for a root, encoder and
  // phrase set. progress gets the count done and the phrase's name after each.
  using phraseProgress = std::function<void(int64_t done, const std::string& name)>;
  Result<std::vector<phraseVec>> cachedPhraseVecs(const embed::TextEncoder& enc, const std::vector<phrase>& phrases,
                                                  const phraseProgress& progress);

  // ---- Full builds (build.cpp) ----
  // At most one full build runs at a time. The building marker names an index whose
  // build began and has not ended well, so the next server start resumes it.

  // A copy of the current or last build's status.
  app::VectorStatus VectorStatus();
  // A build is in progress or a build or resume task holds its cancel function.
  bool vectorRunning();
  // Starts BuildVectorIndex in a task of the room, bound to ctx (which outlives the
  // caller's request); false while another build or resume runs or the engine closes.
  bool StartVectorBuild(const base::Context& ctx, std::string_view id);
  // Cancels the build or resume task; false when none runs.
  bool StopVectorBuild();
  // Brings the index up to date with the file index, in the caller's task.
  Result<vectors::Meta> BuildVectorIndex(const base::Context& ctx, std::string_view id);
  // Starts the builds left incomplete in a task bound to ctx; false when there are none.
  bool ResumeVectorBuilds(const base::Context& ctx);
  // The steps of a run: begin (marker written, status reset), progress (stored and
  // published), end (stored, published, logged; the marker cleared on success only).
  Status beginVectorBuild(std::string_view id);
  void onVectorProgress(const app::VectorStatus& s);
  app::VectorStatus endVectorBuild(app::VectorStatus s, const std::optional<Error>& err);
  // A child of ctx whose cancel function the room keeps, or none while a build or a
  // task runs or the engine closes.
  std::optional<base::Context> attachVectorCancel(const base::Context& ctx);
  void dropVectorCancel();
  // Ties the stored vectors to this program's built-in model: when the model the
  // indexes were made with (the built-in-model marker) is another, every index the
  // built-in model serves forgets its files and the updates are marked pending, so
  // that the next resume embeds them again and no index mixes two models' vectors.
  void settleBuiltInModel();
  // The indexes to build at server start: the interrupted one first, then those never
  // built whose model resolves, or every index when incremental work was pending.
  std::vector<std::string> incompleteVectorIDs();
  void runIncompleteVectorBuilds(const base::Context& ctx, const std::vector<std::string>& ids);
  // The embedding workers of a build: [scan] workers when positive, else the logical
  // processors this process may run on; 1 to 8.
  int vectorWorkers();
  // Every status the room publishes is also handed to fn (tests watch the sequence).
  void observeVectorStatus(std::function<void(const app::VectorStatus&)> fn);
  // Blocks until no build runs, polling vectorRunning every 5 ms (the close's wait).
  void waitVectorBuild();

  // ---- Incremental updates (touch.cpp) ----
  // The apply step hands the changed paths over here, under the main lock; a batch is
  // applied afterwards by the one runner, so a save never waits for embedding.

  // Queues the paths (volume form) for the indexes and starts the runner when none is
  // active; nothing is queued while no index file exists. A path that does not parse
  // fails the call before anything is queued.
  Status TouchVectorIndexes(const base::Context& ctx, const std::vector<std::string>& paths);
  // The runner's body: batch after batch until the queue is empty (the marker then
  // goes), three failed attempts in a row, or ctx's end.
  void runVectorTouches(const base::Context& ctx, const base::CancelFunc& done);
  // The indexes one runner keeps open from batch to batch (touch.cpp).
  struct touchIndexes;
  // One batch: full builds of every index, or the paths re-embedded where they changed.
  Status applyVectorTouches(const base::Context& ctx, touchIndexes& open, const std::vector<std::string>& paths,
                            bool rebuild_all);
  // The file records of touched paths by stored path, and each volume's file index.
  struct touchedRecords {
    std::map<std::string, files::Record> records;
    std::map<std::string, std::shared_ptr<files::Store>> stores;
  };
  Result<touchedRecords> recordsForTouchedPaths(const base::Context& ctx, const std::vector<std::string>& paths);
  Status touchOneIndex(const base::Context& ctx, vectors::Store& st, const std::vector<std::string>& paths,
                       const touchedRecords& found);
  // The status with phase "touch-error" and the message, and a "vector-touch" log line.
  void reportVectorTouchError(const Error& err);
  // At close: touches refused from now on and the runner cancelled; then its threads joined.
  void closeVectorTouches();
  void waitVectorTouches();
  // Whether waitVectorTouches has no runner to join.
  bool vectorTouchesJoined();
  Status pathsAppliedLocked(const std::vector<std::string>& changed) REQUIRES(mainLock) override;
  // A scan writes its rows past the apply step: one that changed rows of a volume an
  // index covers records a rebuild of every index through the touch queue and its
  // marker. A serving engine starts it; any other process leaves the marker, which the
  // next server start (or the running server, followPendingMarker) picks up.
  void scanFinished(const ScanEnd& end) override;
  // A watched path whose row another process wrote (a command's scan) is queued like
  // a changed one: that process's touches ended with it.
  void pathIndexedLocked(const IndexedPath& p) REQUIRES(mainLock) override;
  // Picks up a touch-pending marker another process left while this engine serves:
  // the record cache is read again (that process wrote the index) and every index is
  // rebuilt by the touch runner. One stat per call while nothing is pending.
  void followPendingMarker();
  // The engine serves from now on (the resumption task started).
  void markServing() { serving_.store(true); }

  // ---- The built-in vectors plugin (plugin_ops.cpp) ----

  // Whether meaning search is offered: the plugins feature is on and the enabled plugins
  // contribute the available "zar.vectors" panel "workshop".
  bool VectorPluginActive();
  // The model catalogue of the project.
  std::vector<models::Info> Models();
  // Claims the graph slot for id and builds the graph in the room's graph task under
  // ctx; the status as claimed (running, in the phase "starting"), or none, the status
  // untouched, while a graph build runs.
  std::optional<app::GraphStatus> StartGraphBuild(const base::Context& ctx, std::string_view id,
                                                  VectorGraphOpts opts);

 private:
  void publishModel(const app::ModelStatus& s);
  void publishGraph(const app::GraphStatus& s);
  void publishVectorStatus(const app::VectorStatus& s);
  // Runs work as the room's build task, once the task before it has ended.
  void startBuildTask(std::function<void()> work);
  // The helpers of the touch state below; vectorTouchMu_ held.
  // Nothing is queued and no rebuild of every index is pending.
  bool touchQueueEmptyLocked() const;
  // No runner is active either.
  bool touchIdleLocked() const;
  // Pending of the status: the queued paths, or one over the limit for a rebuild of all.
  int64_t touchPendingCountLocked() const;
  void queueTouchLocked(const std::string& path);
  void startTouchRunnerLocked();
  // The runner cancelled, the queue and the rebuild-all flag dropped.
  void dropVectorTouchesLocked();

  Core& core_;
  FileIndex& index_;
  std::mutex vectorWriteMu_;
  // Guards the incremental-update state below.
  std::mutex vectorTouchMu_;
  bool vectorTouchMarker_ = false;  // the marker file is known to exist
  // Records a rebuild of every index, with its marker; starts the runner when serving.
  void requestTouchRebuildLocked();
  std::atomic<bool> serving_{false};
  // The pending work is another process's: its rebuild reads the record cache afresh
  // (guarded by vectorTouchMu_).
  bool vectorTouchForeign_ = false;
  std::mutex modelMu_;
  app::ModelStatus modelState_;  // guarded by modelMu_
  std::mutex taskMu_;
  std::thread task_;  // the download StartAddModel began; guarded by taskMu_
  // The graph status: a leaf lock, held only to copy or change the record.
  std::mutex graphMu_;
  app::GraphStatus graphState_;             // guarded by graphMu_
  std::optional<base::Time> graphPhaseAt_;  // when the current phase began; guarded by graphMu_

  // Zero-shot labels. labelMu_ is a leaf lock held only to copy or assign these; the
  // rows are those of the last successful run, of index labelRowsID_.
  ProjectTags& tags_;
  std::mutex labelMu_;
  app::LabelStatus labelState_;
  std::vector<FileLabel> labelRows_;
  std::string labelRowsID_;

  // Full builds.
  std::mutex vectorMu_;
  app::VectorStatus vectorState_;  // guarded by vectorMu_
  base::CancelFunc vectorCancel_;  // of the build or resume task; guarded by vectorMu_
  std::function<void(const app::VectorStatus&)> statusObserver_;  // guarded by vectorMu_
  // Incremental updates, guarded by vectorTouchMu_.
  std::optional<std::set<std::string>> vectorTouchPending_;  // queued paths, volume form
  bool vectorTouchOverflow_ = false;                         // a rebuild of every index instead
  base::CancelFunc vectorTouchCancel_;                       // of the active runner
  base::CancelFunc vectorTouchDone_;  // closes the active runner's done signal; set while one is active
  bool vectorTouchClosed_ = false;    // the engine closes: no paths are taken
  std::condition_variable vectorTouchWake_;  // an idle runner's wait for more paths
  struct touchRunner {
    base::CancelableContext done;  // ended once the runner's body has finished
    std::thread thread;
  };
  std::vector<touchRunner> touchRunners_;  // joined once ended, or at close
  // The room's tasks last, so they end before anything they use goes: the build or
  // resume task first, then a graph build, then a label run.
  roomTask labelTask_;
  roomTask graphTask_;
  std::mutex buildTaskMu_;
  std::jthread buildTask_;  // the build or resume task; guarded by buildTaskMu_; last, joined first
};

}  // namespace zar::app
