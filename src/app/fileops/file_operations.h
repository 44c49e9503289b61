// The background file operations room: copy, move and trash jobs that copy outside the
// main lock, report their progress and can be cancelled until they commit; the table of
// jobs and recovery notices; the private stage folders (.zevarizov/file-operations of
// each volume) whose holds and manifests let the next open finish or undo a commit a
// crash interrupted. A class over the engine core and the moves, sidecar and trash rooms.
//
// Thread-safe. Lock order: the engine's close lock, then mu_ (the table's leaf lock).
// mu_ is held only for table reads and updates, never during file work and never while
// taking the main lock; the job bodies take the main lock only to plan and to commit.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/engine_part.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/index/tree.h"
#include "trash/store.h"

namespace zar::app {

class Core;
class FileIndex;
class ProjectMoves;
class ProjectMeta;
class ProjectTrash;

// "copy", "move" or "trash", compared case-sensitively.
using FileOperationKind = std::string;

// The request of a job.
struct FileOperationRequest {
  FileOperationKind Kind;
  std::vector<std::string> Paths;
  std::string Dest;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = FileOperationRequest;
    return json::Fields(Field("kind", &R::Kind), Field("paths", &R::Paths), Field("dest", &R::Dest, json::OmitEmpty));
  }
};

// One job or recovery notice: the answer of the job routes and the content of a
// recovery file.
struct FileOperationStatus {
  std::string ID;
  FileOperationKind Kind;
  std::string State;  // "running", "complete", "failed", "canceled"
  std::string Phase;
  std::vector<std::string> Paths;
  std::string Dest;
  std::vector<std::string> OutputPaths;  // copy and move, once complete
  std::vector<trash::Item> TrashItems;   // trash, once complete
  int64_t CompletedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t CompletedFiles = 0;
  int64_t TotalFiles = 0;
  bool CanCancel = false;
  std::string Error;
  base::Time StartedAt;
  base::Time UpdatedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = FileOperationStatus;
    return json::Fields(
        Field("id", &S::ID), Field("kind", &S::Kind), Field("state", &S::State), Field("phase", &S::Phase),
        Field("paths", &S::Paths), Field("dest", &S::Dest, OmitEmpty), Field("outputPaths", &S::OutputPaths, OmitEmpty),
        Field("trashItems", &S::TrashItems, OmitEmpty), Field("completedBytes", &S::CompletedBytes),
        Field("totalBytes", &S::TotalBytes), Field("completedFiles", &S::CompletedFiles),
        Field("totalFiles", &S::TotalFiles), Field("canCancel", &S::CanCancel), Field("error", &S::Error, OmitEmpty),
        Field("startedAt", &S::StartedAt), Field("updatedAt", &S::UpdatedAt));
  }
};

// One source a move or trash commit parks in its hold (an entry of held-sources.json).
struct heldFileOperationSource {
  std::string Original;     // absolute source
  std::string Destination;  // absolute destination (trash: the item's payload)
  std::string Hold;         // absolute held-<n> entry of the job stage
  std::string SourceZAR;
  std::string DestZAR;  // empty for trash
  std::string Kind;     // "move" or "trash"; empty reads as "move"

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using H = heldFileOperationSource;
    return json::Fields(Field("original", &H::Original), Field("destination", &H::Destination), Field("hold", &H::Hold),
                        Field("sourceZar", &H::SourceZAR, OmitEmpty), Field("destZar", &H::DestZAR, OmitEmpty),
                        Field("kind", &H::Kind, OmitEmpty));
  }
};

// One path a commit is about to change, as the job's commit stage records it before the
// point of no return (an entry of commit-paths.json): whatever a crash leaves, the next
// open knows which index rows, trash rows and user data to bring in line with the disk.
struct committedFileOperationPath {
  std::string Kind;         // "copy", "move" or "trash"
  std::string Source;       // project path of the source
  std::string Destination;  // project path it goes to; empty for trash
  std::string TrashID;      // trash: the item's id, the name of its payload
  int64_t Size = 0;         // trash: bytes of the item
  bool Held = false;        // the source is parked in a hold on its own volume meanwhile

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using C = committedFileOperationPath;
    return json::Fields(Field("kind", &C::Kind), Field("source", &C::Source),
                        Field("destination", &C::Destination, OmitEmpty), Field("trashId", &C::TrashID, OmitEmpty),
                        Field("size", &C::Size, OmitEmpty), Field("held", &C::Held, OmitEmpty));
  }
};

// Names inside a stage root and a job stage.
inline constexpr std::string_view kFileOperationStageFolder = "file-operations";
inline constexpr std::string_view kFileOperationOwnerFile = "OWNER";
inline constexpr std::string_view kFileOperationOwnerText = "ZAR private file operation stages v1\n";
inline constexpr std::string_view kHeldSourcesFile = "held-sources.json";
inline constexpr std::string_view kCommittedFile = "committed";
inline constexpr std::string_view kCommitPathsFile = "commit-paths.json";

// Finds or creates the stage root of a volume (links in the volume root resolved; a
// level that is a link or no folder is "path escapes project root"); a new one gets
// its OWNER marker, an existing one must carry it.
Result<std::string> fileOperationStageDir(const std::string& volume_root);
// The stage root's OWNER is a regular file holding exactly the marker text.
Status verifyFileOperationStageMarker(const std::string& stage_root);
// Creates the job's own stage folder job-<id> (0700, must be new) in the volume's root.
Result<std::string> createFileOperationStage(const std::string& volume_root, std::string_view job_id);
// Deletes every stage tree; every one is attempted, the failures come joined.
Status removeFileOperationStages(const std::vector<std::string>& stages);
// While a job runs, each of its stages is held live by a lock beside it
// ("live-<id>" in the stage root), which the recovery at open of any engine, in this
// process or another, leaves alone with its stage. The guard lets the job's locks go
// (and removes their files) when the job ends, whatever became of its stages.
class LiveStageGuard {
 public:
  explicit LiveStageGuard(std::string job_id) : job_id_(std::move(job_id)) {}
  ~LiveStageGuard();
  LiveStageGuard(const LiveStageGuard&) = delete;
  LiveStageGuard& operator=(const LiveStageGuard&) = delete;

 private:
  std::string job_id_;
};

class FileOperationJobs {
 public:
  // close_mu is the engine's close lock, held by Close from its start to its end.
  FileOperationJobs(Core& core, FileIndex& index, ProjectMoves& moves, ProjectMeta& meta, ProjectTrash& trash,
                    std::mutex& close_mu)
      : core_(core), index_(index), moves_(moves), meta_(meta), trash_(trash), close_mu_(close_mu) {}
  ~FileOperationJobs();
  FileOperationJobs(const FileOperationJobs&) = delete;
  FileOperationJobs& operator=(const FileOperationJobs&) = delete;

  // Validates and starts a job; its status ("running", "queued"). One job at a time.
  Result<app::FileOperationStatus> StartFileOperation(const base::Context& ctx, std::string_view kind,
                                                      const std::vector<std::string>& paths, std::string_view dest);
  // One job or notice.
  Result<app::FileOperationStatus> FileOperationStatus(const base::Context& ctx, std::string_view id);
  // Every job and notice, newest start first.
  Result<std::vector<app::FileOperationStatus>> FileOperations(const base::Context& ctx);
  // A move run in the caller's task as the jobs run, for the command line: the bytes go
  // into a stage on the destination volume first, ctx cancels it until its commit, and
  // the recovery at the next open finishes or undoes one a kill cut short. exact, when
  // given, is the one path's target in place of dest/<its name>. progress (may be
  // empty) hears the job's status at each report, on the caller's thread. The new paths.
  using StatusFunc = std::function<void(const app::FileOperationStatus&)>;
  Result<std::vector<std::string>> MoveInTask(const base::Context& ctx, const std::vector<std::string>& paths,
                                              std::string_view dest, std::string_view exact,
                                              const StatusFunc& progress);
  // Cancels a running job, or dismisses a finished job or a notice (deleting its file);
  // the status as it stood after the change, with the refusal where there is one.
  std::pair<app::FileOperationStatus, Status> CancelFileOperation(const base::Context& ctx, std::string_view id);

  // ---- Open and close steps ----
  // Finishes or undoes every interrupted commit found in the volumes' stage roots and
  // loads the recovery notices; the first failure ends the pass.
  Status recoverFileOperationStagesOnOpen();
  // Whether that recovery may find more than the OWNER marker in a stage root
  // (BackgroundTask::LeftForRecovery).
  bool fileOperationStagesLeft();
  // Cancels the jobs that may still be cancelled and waits for every job task.
  Status stopFileOperations(const CloseWait& wait);

  // ---- Package interface: the job bodies and tests ----
  // Progress of a running job.
  void reportFileOperation(std::string_view id, std::string_view phase, int64_t completed_bytes, int64_t total_bytes,
                           int64_t completed_files, int64_t total_files);
  // A phase change of a running job, counters kept.
  void phaseFileOperation(std::string_view id, std::string_view phase);
  // The point of no return: fails once the job was cancelled.
  Status beginFileOperationCommit(const base::Context& ctx, std::string_view id);
  // Writes a recovery notice into the stage root and lists it.
  Status recordFileOperationRecovery(const std::string& stage_root, std::string_view job_folder, size_t index,
                                     const heldFileOperationSource& held);

  // One item to transfer.
  struct fileTransferPlan {
    std::string src, dest;  // project paths
    std::string srcAbs, destAbs;
    std::string srcVol, destVol;
    std::string srcRoot, destRoot;
    std::string stage;  // the item's payload; empty when not staged
    files::TreeSnapshot snapshot;
  };
  // exact, when given, is the one path's target in place of dest/<its name>.
  Result<std::vector<fileTransferPlan>> planFileTransfers(const base::Context& ctx,
                                                          const std::vector<std::string>& paths, std::string_view dest,
                                                          bool is_move, std::string_view exact = {});
  // Copies the items whose bytes must travel into a stage on the destination volume;
  // the stages made come back on failure too.
  std::pair<std::vector<std::string>, Status> stageFileTransfers(const base::Context& ctx, std::string_view id,
                                                                 std::vector<fileTransferPlan>& plans, bool is_copy);
  std::pair<std::vector<std::string>, Status> copyFileOperation(const base::Context& ctx, std::string_view id,
                                                                const std::vector<std::string>& paths,
                                                                std::string_view dest);
  std::pair<std::vector<std::string>, Status> moveFileOperation(const base::Context& ctx, std::string_view id,
                                                                const std::vector<std::string>& paths,
                                                                std::string_view dest, std::string_view exact = {});
  std::pair<std::vector<trash::Item>, Status> trashFileOperation(const base::Context& ctx, std::string_view id,
                                                                 const std::vector<std::string>& paths);

  // Called by the job task, with the job's context, at each boundary between the steps
  // of a job ("planned", "sized", "staged", "held", "committing", "committed",
  // "marked", "released"), so tests can stop a job there. Set before a job starts.
  std::function<void(std::string_view boundary, const base::Context& job)> boundaryHook;

 private:
  struct fileOperation {
    app::FileOperationStatus status;
    base::CancelFunc cancel;  // empty for a recovery notice
    base::Context ctx;        // the job's own context
    std::string recoveryFile;
    StatusFunc progress;  // a job run in the caller's task: told each report
  };
  // A job's end in the table: its state from result, its outputs once complete.
  void endFileOperation(const base::Context& ctx, const std::string& id, const Status& result,
                        std::vector<std::string> outputs, std::vector<trash::Item> items);
  void runFileOperation(const base::Context& ctx, const std::string& id, const std::string& kind,
                        const std::vector<std::string>& paths, const std::string& dest);
  void pruneFileOperationsLocked();
  void boundary(std::string_view name, const base::Context& ctx);
  // The move and trash commits share their ending: the committed markers, the holds
  // removed, and what is kept when a hold stays.
  struct heldCommit {
    std::vector<std::string> stages;
    std::string commitStage;  // holds commit-paths.json; marked committed with the source stages
    std::vector<std::string> sourceStages;
    std::vector<std::pair<std::string, std::string>> holds;  // project path, hold
  };
  Status finishHeldCommit(const base::Context& ctx, const heldCommit& held, Status committed,
                          std::string_view marked_message, std::string_view released_message);
  // Writes each source stage's manifest.
  Status writeHeldSources(const std::map<std::string, std::vector<heldFileOperationSource>>& by_stage);
  // The job stage that records the commit's paths: the one staging made on the
  // destination volume, else a new one there, which joins stages.
  Result<std::string> commitStageOn(std::vector<std::string>& stages, const std::string& dest_root,
                                    std::string_view id);
  Status writeCommitPaths(const std::string& stage, const std::vector<committedFileOperationPath>& paths);

  // What the recovery pass brings in line with the disk once every hold is settled:
  // the recorded paths of one job stage (or those its held records name, for a stage
  // of an earlier version), and the stage to delete afterwards.
  struct pendingCommit {
    std::string stageRoot, jobDir, jobName;
    std::vector<committedFileOperationPath> paths;
    bool committed = false;
    bool removeAfter = false;  // the job folder waits for the index to be settled
  };
  Status recoverJobStage(const std::string& stage_root, const std::string& job_dir, const std::string& job_name,
                         const std::vector<std::string>& volume_roots, std::vector<pendingCommit>& pending);
  // Makes user data, sidecars, trash rows and index rows follow where each recorded
  // path now is on disk, then deletes the stages that waited for it.
  Status settleCommittedPaths(const std::vector<pendingCommit>& pending);
  Status settleCommittedPathLocked(const pendingCommit& job, size_t index, const committedFileOperationPath& p,
                                   std::vector<std::string>& reapply) REQUIRES(mainLock);
  // Lists a recovery notice (its file written into stage_root first).
  Status listRecoveryNotice(const std::string& stage_root, app::FileOperationStatus notice);

  Core& core_;
  // Not used while constructing: the index room may be built after this one.
  FileIndex& index_;
  ProjectMoves& moves_;
  ProjectMeta& meta_;
  ProjectTrash& trash_;
  std::mutex& close_mu_;

  std::mutex mu_;                                          // the job table's leaf lock
  std::map<std::string, fileOperation, std::less<>> ops_;  // guarded by mu_
  std::string active_;                                     // guarded by mu_; empty when no job runs
  int running_ = 0;                                        // guarded by mu_: job tasks not yet ended
  std::condition_variable idle_;                           // signalled when running_ drops
  // Last, so every job task is joined before the state it uses goes away; guarded by mu_.
  std::vector<std::jthread> tasks_;
};

}  // namespace zar::app
