// The content-save room: replacing the whole content of an existing project file with
// bytes in memory after an optional check that it is still what the caller read,
// keeping the previous bytes as a "superseded" trash item (listed by Versions, read
// back by VersionContent, restored like any trashed file), and creating new audio
// recordings. The new content goes to a temporary file in the target's folder that
// takes over the target's permission bits and (where the process may) its owner, is
// flushed and renamed over it, so no crash or failed write leaves a torn file; a
// target with other hard links becomes a file of its own. Each write in flight is
// marked (pending_writes.h), so the open after a crash removes its temporary and
// inspects the file again. A class over the engine core and the index room.
//
// Thread-safe: every operation holds the main lock for its checks, copy and write
// (the index update releases it around each file inspection) and publishes once it
// is released; the ...Locked ones expect it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "app/resolved.h"
#include "app/save/pending_writes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/timefmt.h"
#include "trash/store.h"

namespace zar::app {

class Core;
class FileIndex;
class TrashRows;

// What the caller last saw of a file; all zero checks nothing.
struct Precondition {
  base::Time Modified;
  int64_t Size = 0;
  bool Present = false;
  // True without Present; otherwise when the size and the modification instant equal.
  bool matches(const base::FileInfo& info) const;
};

// The file after a save.
struct SaveResult {
  std::string Path;  // canonical volume path
  int64_t Size = 0;
  base::Time Modified;  // UTC
  trash::Item Previous;  // the kept version; empty for a new recording
};

// New files of one writer (writeConvertedLocked's creates) that share the flush of
// their folders, one pending-write marker, one index transaction and one event: each
// file is put in place whole and flushed when added, and
// ProjectSaves::commitConvertedLocked makes their names durable and indexes them all.
// Until then the marker names them, so files a killed process never committed are
// indexed by the next open. Move-only; one thread at a time.
class ConvertedBatch {
 public:
  explicit ConvertedBatch(std::string reason = "convert") : reason_(std::move(reason)) {}
  bool empty() const { return files_.empty(); }

 private:
  friend class ProjectSaves;
  struct file {
    std::string canonical;
    bool home = false;
  };
  PendingWriteSet markers_;  // one marker naming every file of the batch
  std::vector<file> files_;
  std::map<std::string, base::Fd> folders_;  // folder path -> the folder, open
  std::string reason_;
};

class ProjectSaves {
 public:
  ProjectSaves(Core& core, FileIndex& index, TrashRows& trash) : core_(core), index_(index), trash_(trash) {}

  // Replaces the content of the existing regular file at path, keeping the previous
  // content as a version; publishes the index event of the save.
  Result<SaveResult> Save(const base::Context& ctx, std::string_view path, std::string_view content,
                          Precondition pre);
  // Every trash item of path, newest first (kept versions and trashed copies alike).
  Result<std::vector<trash::Item>> Versions(const base::Context& ctx, std::string_view path);
  // The bytes of a kept file item, within 2 MiB (32 MiB for a lab snapshot).
  Result<std::pair<std::string, trash::Item>> VersionContent(const base::Context& ctx, std::string_view id);
  // Save of a WAV recording: the name and data must pass the audio check first.
  Result<SaveResult> SaveAudio(const base::Context& ctx, std::string_view path, std::string_view data,
                               Precondition pre);
  // Creates a new WAV recording (never overwrites), making missing parent folders.
  // path is a home path or a volume path of a folder volume.
  Result<SaveResult> WriteAudio(const base::Context& ctx, std::string_view path, std::string_view data);

  // ---- For the engine's writers (mu_ held) ----
  // Save without publishing; ev is the commit's event, empty on failure.
  Result<SaveResult> saveLocked(const base::Context& ctx, std::string_view path, std::string_view content,
                                Precondition pre, IndexEvent& ev) REQUIRES(mainLock);
  // Creates abs (resolved as rp) with data (mode 0644) without ever replacing a file or
  // leaving a torn one, then indexes and commits it with reason ("convert" unless the
  // writer names its own). An existing file fails with "destination already exists"
  // and shown (the path as the caller names it; rp's volume path when empty).
  Result<IndexEvent> writeConvertedLocked(const base::Context& ctx, const resolvedPath& rp, const std::string& abs,
                                          std::string_view data, std::string_view shown = {},
                                          std::string_view reason = "convert") REQUIRES(mainLock);

  // writeConvertedLocked's checks and create for a file of batch: in place and flushed
  // on return, its name, its row and its event left to commitConvertedLocked.
  Status addConvertedLocked(ConvertedBatch& batch, const resolvedPath& rp, const std::string& abs,
                            std::string_view data, std::string_view shown = {}) REQUIRES(mainLock);
  // Flushes the folders of the batch's files, then indexes all of them and commits the
  // index with the batch's reason, and answers the event (empty for an empty batch); the
  // batch is then empty. On failure the files keep their markers for the next open.
  Result<IndexEvent> commitConvertedLocked(const base::Context& ctx, ConvertedBatch& batch) REQUIRES(mainLock);

  // ---- Open step ----
  // Settles the writes a killed process left: removes their temporaries and indexes
  // their targets as they are now. Takes the main lock through the index room.
  Status recoverInterruptedSavesOnOpen();
  // Whether that recovery may find a marker (BackgroundTask::LeftForRecovery).
  bool interruptedSavesLeft() const;

  // Crash tests: called with the write's temporary at "marked" (the write is marked,
  // nothing written yet) and "replaced" (the new content in place, the index not yet
  // told). Unset outside tests.
  std::function<void(std::string_view boundary, const std::string& temporary)> boundaryHook;

 private:
  Core& core_;
  // Not used while constructing: the index room may be built after this one.
  FileIndex& index_;
  TrashRows& trash_;  // the trash store, for the saved-over bytes
};

}  // namespace zar::app
