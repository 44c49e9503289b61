// The binary transactions room: large files read through private snapshots, created
// and replaced through leased stages and commit journals (stage.h, journal.h), within
// two slots per engine, a size limit and a free-space check; the recovery of journals
// a crash left (at open, with a quarantine for journals that cannot be settled, and
// every 60 s) and the cleanup of abandoned stages. A class over the engine core and
// the index room.
//
// Thread-safe. The main lock is held only to resolve paths and for a commit (journal,
// previous version, rename or link, index update); bytes are received and copied
// without it, and progress and events are reported after it is released. slots_->mu,
// cleanup_mu_ and the space release's lock are leaf locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/binary/faults.h"
#include "app/binary/journal.h"
#include "app/binary/stage.h"
#include "app/core/editing_state.h"
#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "trash/store.h"

namespace zar::app {

class Core;
class FileIndex;
class TrashRows;

// What a create or replace wrote.
struct BinarySaveResult {
  std::string Path;  // canonical volume path
  int64_t Size = 0;
  base::Time Modified;
  std::string Version;
  trash::Item Previous;  // the kept version of a replace; all empty after a create

  static constexpr auto JsonFields() {
    using json::Field;
    using R = BinarySaveResult;
    return json::Fields(Field("path", &R::Path), Field("size", &R::Size), Field("modified", &R::Modified),
                        Field("version", &R::Version), Field("previous", &R::Previous));
  }
};

// One progress report: "receiving", "validating", "committing", "indexing",
// "complete", or "committed" when the index update failed.
struct BinaryProgress {
  std::string ID;  // 16 lower-case hex digits, one per transaction
  std::string Phase;
  int64_t Received = 0;
  int64_t Total = 0;  // 0 when unknown

  static constexpr auto JsonFields() {
    using json::Field;
    using P = BinaryProgress;
    return json::Fields(Field("id", &P::ID), Field("phase", &P::Phase), Field("received", &P::Received),
                        Field("total", &P::Total, json::OmitEmpty));
  }
};
// Called on the transaction's own thread, never with the main lock held.
using BinaryProgressFunc = std::function<void(const BinaryProgress&)>;

// The incoming bytes of a create or replace.
class BinarySource {
 public:
  virtual ~BinarySource() = default;
  // Reads up to n bytes into buf; 0 means the input has ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The bytes left, when the source knows it.
  virtual std::optional<int64_t> Remaining() const { return std::nullopt; }
};

// A source over bytes in memory; knows its remaining length.
class BinaryBytesSource : public BinarySource {
 public:
  explicit BinaryBytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<int64_t> Remaining() const override { return static_cast<int64_t>(bytes_.size() - pos_); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The two transaction slots of an engine, shared with the readers that hold one.
struct binarySlots {
  std::mutex mu;
  int taken = 0;  // guarded by mu; at most kBinarySlots
};
inline constexpr int kBinarySlots = 2;

// The private snapshot of a read: reads and seeks go to the snapshot file; Close
// removes it, ends its lease and gives the slot back (the removed file's blocks are
// freed by the engine's space release, when one is given). Not shared between threads.
class binarySnapshotReader {
 public:
  binarySnapshotReader(int file, std::string path, std::unique_ptr<binaryStageLease> lease,
                       std::shared_ptr<binarySlots> slots, std::shared_ptr<binarySpaceRelease> space = {});
  ~binarySnapshotReader();
  binarySnapshotReader(const binarySnapshotReader&) = delete;
  binarySnapshotReader& operator=(const binarySnapshotReader&) = delete;

  // Reads up to n bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  // Moves the offset as lseek does (SEEK_SET, SEEK_CUR, SEEK_END); the new offset.
  Result<int64_t> Seek(int64_t offset, int whence);
  // Runs once: closes and removes the snapshot, ends the lease, gives the slot back.
  // Every call returns the first failure.
  Status Close();
  // The open snapshot file (-1 once closed).
  int File() const { return file_; }
  // The snapshot file's path.
  const std::string& path() const { return path_; }

 private:
  int file_;
  const std::string path_;
  std::unique_ptr<binaryStageLease> lease_;
  std::shared_ptr<binarySlots> release_;  // null once the slot is given back
  std::shared_ptr<binarySpaceRelease> space_;  // may be null: Close frees the blocks itself
  bool closed_ = false;
  Status err_;
};

// What OpenBinary hands over.
struct BinarySnapshot {
  std::unique_ptr<binarySnapshotReader> Reader;
  std::string Path;  // canonical volume path
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  base::Time Modified;
  std::string Version;
};

// A context that carries the declared size of the incoming bytes; a negative size
// gives ctx unchanged.
base::Context WithBinaryExpectedSize(const base::Context& ctx, int64_t size);

// Free space of the path's file system available to the caller, and its identity.
Result<binarySpace> binaryAvailableSpace(const std::string& path);
// Whether incoming bytes (in the volume) and previous bytes (in the project root) fit.
bool binarySpaceFits(const binarySpace& volume, const binarySpace& project, int64_t incoming, int64_t previous);
// An out-of-space failure as "insufficient disk space for binary transaction: <failure>"
// (matching both); anything else unchanged.
Error mapBinaryTransactionError(const Error& err);
// The declared size: the context's value, else the source's remaining length; -1 unknown.
int64_t binarySourceSize(const base::Context& ctx, const BinarySource& source);

class BinaryTransactions {
 public:
  BinaryTransactions(Core& core, FileIndex& index, TrashRows& trash);
  ~BinaryTransactions();
  BinaryTransactions(const BinaryTransactions&) = delete;
  BinaryTransactions& operator=(const BinaryTransactions&) = delete;

  // A private, verified copy of the file at path (limit 0: the configured limit).
  Result<BinarySnapshot> OpenBinary(const base::Context& ctx, std::string_view path, int64_t limit);
  // Receives a new file name in folder (a volume path; "" the home root); never
  // overwrites. After a committed create whose index update failed the result comes
  // with ErrBinaryIndexFailed.
  std::pair<BinarySaveResult, Status> CreateBinary(const base::Context& ctx, std::string_view folder,
                                                   std::string_view name, BinarySource* source, int64_t limit,
                                                   const BinaryProgressFunc& progress = {});
  // Replaces the file at path if it still has the expected version, keeping the
  // replaced bytes as a "superseded" trash item.
  std::pair<BinarySaveResult, Status> ReplaceBinary(const base::Context& ctx, std::string_view path,
                                                    std::string_view expected, BinarySource* source, int64_t limit,
                                                    const BinaryProgressFunc& progress = {});
  // ReplaceBinary for an external editor that presents its lock.
  std::pair<BinarySaveResult, Status> replaceBinary(const base::Context& ctx, std::string_view path,
                                                    std::string_view expected, BinarySource* source, int64_t limit,
                                                    const BinaryProgressFunc& progress,
                                                    const std::optional<editingLeaseCredentials>& creds);

  // ---- Recovery and cleanup (the engine's open and close steps) ----
  // Settles every root's journals (quarantining those that cannot be settled and
  // retrying the quarantined ones) and cleans its stage folder.
  Status recoverBinaryTransactionsOnOpen();
  // Whether that recovery may find a journal, a quarantined one or a stage to clean
  // (BackgroundTask::LeftForRecovery).
  bool binaryRecoveryLeft();
  // Starts the pass every 60 s; does nothing before recoverBinaryTransactionsOnOpen,
  // once running, and once stopped.
  void startBinaryCleanup();
  // The open step: startBinaryCleanup, except for an engine of a reading command, which
  // stages nothing and lives for one command: its pass starts with its first binary
  // transaction instead.
  void startBinaryCleanupOnOpen();
  // True while the periodic pass runs (tests).
  bool binaryCleanupRunning();
  // Stops the periodic pass and waits for it within ctx; the space of removed
  // snapshots is given back first, and later readers' Close frees it itself.
  Status stopBinaryCleanup(const base::Context& ctx);
  // The same, asking ctx_of for the context only when there is a pass to wait for.
  Status stopBinaryCleanup(const std::function<base::Context()>& ctx_of);

  // ---- Package interface (tests) ----
  // One root of recovery with the ids of the volumes whose root it is.
  struct binaryRoot {
    std::string root;
    std::vector<std::string> volumes;
  };
  // The project root, then every writable folder volume's root, without duplicates.
  Result<std::vector<binaryRoot>> binaryVolumeRoots();
  // Settles the journals of one root; the first failure ends the visit.
  Status recoverBinaryTransactions(const binaryRoot& root);
  // One pass of the periodic task.
  void binaryCleanupPass();
  // The size limit for a caller's limit.
  Result<int64_t> binaryLimit(int64_t limit);
  Status acquireBinarySlot(const base::Context& ctx);
  void releaseBinarySlot();
  Status checkBinaryCapacity(const std::string& volume_root, int64_t incoming, int64_t previous);

 private:
  // A stage with its bytes received.
  struct stagedBinary {
    std::string path;
    int64_t size = 0;
    std::string version;
    std::string id;
    std::unique_ptr<binaryStageLease> lease;
    base::FileInfo info;  // the flushed stage, described before it was closed
  };
  Result<stagedBinary> stageBinary(const base::Context& ctx, const std::string& volume_root, BinarySource& source,
                                   int64_t limit, const BinaryProgressFunc& progress);
  // The result (filled once the target is described, also on later failures), the
  // commit's event and the failure. written describes the stage that became the target:
  // while the target is still that file, the index takes the version's hash rather than
  // reading the bytes again.
  std::tuple<BinarySaveResult, IndexEvent, Status> indexBinaryCommitLocked(
      const base::Context& ctx, const std::string& target, int64_t size, std::string_view version,
      const base::FileInfo& written, const resolvedPath& rp, std::string_view reason) REQUIRES(mainLock);
  std::pair<BinarySaveResult, Status> createBinary(const base::Context& ctx, std::string_view folder,
                                                   std::string_view name, BinarySource* source, int64_t limit,
                                                   const BinaryProgressFunc& progress);

  // The replace target: its file path, description and resolution (mu_ held).
  struct replaceTarget {
    std::string abs;
    base::FileInfo info;
    resolvedPath rp;
  };
  Result<replaceTarget> binaryReplacementTargetLocked(std::string_view path) REQUIRES(mainLock);
  std::pair<BinarySaveResult, Status> commitBinaryReplacement(const base::Context& ctx, std::string_view path,
                                                              std::string_view expected, stagedBinary& staged,
                                                              const BinaryProgressFunc& progress,
                                                              const std::optional<editingLeaseCredentials>& creds);
  // The kept version of a replace: the store, the journal path and the trash item.
  struct preservedVersion {
    std::shared_ptr<trash::Store> store;
    std::string journal;
    trash::Item item;
  };
  Result<preservedVersion> preserveBinaryVersionLocked(const base::Context& ctx, const replaceTarget& target,
                                                       std::string_view expected, const std::string& stage,
                                                       std::string_view new_version) REQUIRES(mainLock);

  // Settling one journal. stage is where the stage file is now (its quarantine
  // folder, for a quarantined journal).
  // With check_lease a journal whose stage lease is fresh is left alone; with at_open
  // as well, its target is indexed again once its bytes are the new ones (the commit
  // happened, its index update may not have).
  Status settleBinaryJournal(const binaryRoot& root, const std::string& journal_path, const binaryCommitJournal& j,
                             const std::string& stage, bool check_lease, bool at_open = false);
  // Indexes the journal's target again from the disk.
  Status reindexCommittedTarget(const binaryCommitJournal& j);
  Status recoverBinaryCreate(const std::string& journal_path, const binaryCommitJournal& j, const std::string& stage);
  Status recoverBinaryReplace(const std::string& journal_path, const binaryCommitJournal& j, const std::string& stage);
  // Reads and checks one journal of root's stage folder, or of a quarantine folder
  // when stage_dir names the folder its stage was in.
  Result<binaryCommitJournal> readBinaryJournal(const binaryRoot& root, const std::string& journal_path);
  // Moves a journal (and its stage, when that is a stage file of root) into
  // .zevarizov/binary-quarantine/<journal id>/ and logs why.
  Status quarantineBinaryJournal(const binaryRoot& root, const std::string& journal_path, const Error& why);
  // Tries the quarantined journals of root again; settled ones leave the quarantine.
  Status retryQuarantinedJournals(const binaryRoot& root);
  // Where the stage leases of this engine report a touch that failed: the project log.
  std::function<void(const Error&)> leaseErrorLog();
  Status recoverBinaryTransactionsAt(const binaryRoot& root, bool quarantine);
  void logBinaryError(std::string_view event, std::string_view journal, const Error& err);

  Core& core_;
  FileIndex& index_;
  TrashRows& trash_;  // the trash store, for the replaced bytes
  std::shared_ptr<binarySlots> slots_ = std::make_shared<binarySlots>();
  // Frees the blocks of closed readers' snapshots and of replaced files off the
  // callers' threads (and, for a replace, outside the main lock).
  std::shared_ptr<binarySpaceRelease> space_ = std::make_shared<binarySpaceRelease>();

  // The periodic task: stop_ is made by recoverBinaryTransactionsOnOpen; guarded by
  // cleanup_mu_ (a leaf lock).
  std::mutex cleanup_mu_;
  std::optional<base::CancelableContext> stop_;
  std::shared_ptr<base::BoundedQueue<int>> cleanup_done_;
  // Last, so it is joined before the state it uses goes away.
  std::jthread cleanup_task_;
};

}  // namespace zar::app
