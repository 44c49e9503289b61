// The vector room: the catalogue of the project's vector indexes (listing with a
// freshness flag, creating one per folder and model, deleting), meaning search, the
// folder-membership rule every vector feature uses, the encoder choice with its fallback
// to the built-in model, the embedding of one file record, and model downloads (one at
// a time, in a task of the room's own) and removal.
//
// Thread-safe. Vector lock order, outermost first: vectorWriteMu_ (every writer of index
// contents), the engine's main lock, vectorTouchMu_, the vector status lock, the event
// hub's subscriber lock. modelMu_ is a leaf: it guards only the model status and is never
// held across input or output or while publishing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/events/events.h"
#include "app/vectors/labels.h"
#include "base/context.h"
#include "base/error.h"
#include "embed/encoder.h"
#include "files/index/record.h"
#include "models/models.h"
#include "vectors/chunk.h"
#include "vectors/store.h"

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

class ProjectVectors {
 public:
  ProjectVectors(Core& core, FileIndex& index, ProjectTags& tags) : core_(core), index_(index), tags_(tags) {}
  // Waits for a download StartAddModel began.
  ~ProjectVectors();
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
  Result<std::optional<std::vector<files::Record>>> memberRecordsLocked();

  // Guards every writer of index contents (builds, incremental batches, deletions).
  std::mutex& vectorWriteMu() { return vectorWriteMu_; }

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

 private:
  void publishModel(const app::ModelStatus& s);

  Core& core_;
  FileIndex& index_;
  std::mutex vectorWriteMu_;
  // Guards the incremental-update state: the touch-pending marker flag (and the queue
  // and runner the incremental updates bring).
  std::mutex vectorTouchMu_;
  bool touchPending_ = false;  // the marker file is known to exist; guarded by vectorTouchMu_
  std::mutex modelMu_;
  app::ModelStatus modelState_;  // guarded by modelMu_
  std::mutex taskMu_;
  std::thread task_;  // the download StartAddModel began; guarded by taskMu_

  // Zero-shot labels. labelMu_ is a leaf lock held only to copy or assign these; the
  // rows are those of the last successful run, of index labelRowsID_.
  ProjectTags& tags_;
  std::mutex labelMu_;
  app::LabelStatus labelState_;
  std::vector<FileLabel> labelRows_;
  std::string labelRowsID_;
  // Last: a running label run ends before anything it uses goes.
  labelTask labelTask_;
};

}  // namespace zar::app
