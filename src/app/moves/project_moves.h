// The moves room: the engine's synchronous changes to the project tree. Renames, moves
// and copies of several paths into a folder, a copy or a move to an exact path, new
// folders and new files. A move carries everything attached to a path: the managed
// link files pointing at it are rewritten, its user data (tags, folder covers,
// live-note data) and its `.meta` sidecar follow, its thumbnails are dropped; either
// every pair completes or everything is put back. A copy gives the copy a duplicate of
// the user data and leaves the sidecar alone; a failed copy takes its copies back.
//
// Thread-safe: each public operation holds the main lock from its first check to its
// index update (file copies included) and publishes one event after releasing it; the
// ...Locked steps and the relocation steps expect it held and leave publishing to the
// caller.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::trash {
class Store;
}
namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectLinks;
class ProjectMeta;
class TrashRows;

class ProjectMoves {
 public:
  ProjectMoves(Core& core, FileIndex& index, ProjectLinks& links, ProjectMeta& meta, TrashRows& trash)
      : core_(core), index_(index), links_(links), meta_(meta), trash_(trash) {}

  // A source and the exact path it goes to.
  struct Pair {
    std::string src;
    std::string dest;
  };

  // Renames path within its folder; the new canonical path (the destination as built
  // when nothing changed). Event "rename".
  Result<std::string> Rename(const base::Context& ctx, std::string_view path, std::string_view new_name);
  // Moves the paths into the folder; the new paths in source order, sources already in
  // the folder left out. Event "move".
  Result<std::vector<std::string>> Move(const base::Context& ctx, const std::vector<std::string>& paths,
                                        std::string_view dest_dir);
  // Copies the paths into the folder; the new paths in source order. Event "copy".
  Result<std::vector<std::string>> Copy(const base::Context& ctx, const std::vector<std::string>& paths,
                                        std::string_view dest_dir);
  // Copies src to exactly dest; the written path. Event "copy".
  Result<std::string> CopyTo(const base::Context& ctx, std::string_view src, std::string_view dest);
  // Creates the folder name in dir (missing parents too); its canonical path. Event "mkdir".
  Result<std::string> Mkdir(const base::Context& ctx, std::string_view dir, std::string_view name);
  // Creates the file name in dir with its starter content; its canonical path. Event "create".
  Result<std::string> Create(const base::Context& ctx, std::string_view dir, std::string_view name);
  // The engine's single-path move to an exact destination, announced with reason.
  Result<std::string> relocatePath(const base::Context& ctx, std::string_view from, std::string_view to,
                                   std::string_view reason);

  // ---- For the engine's writers (mu_ held; ev filled on success only) ----
  Result<std::vector<std::string>> moveLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                              std::string_view dest_dir, IndexEvent& ev) REQUIRES(mainLock);
  Result<std::vector<std::string>> copyLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                              std::string_view dest_dir, IndexEvent& ev) REQUIRES(mainLock);
  Status mkdirLocked(const base::Context& ctx, std::string_view path, IndexEvent& ev) REQUIRES(mainLock);
  Status createLocked(const base::Context& ctx, std::string_view path, IndexEvent& ev) REQUIRES(mainLock);

  // Ready copies of sources by destination canonical path, and where each source is
  // parked meanwhile by source canonical path (background jobs; absent for the
  // synchronous operations).
  using PathMap = std::map<std::string, std::string, std::less<>>;
  // Moves the pairs with everything attached to them, or puts everything back; the new
  // paths in pair order (the normalised destinations when every pair was a no-op).
  Result<std::vector<std::string>> relocateWithStagesLocked(const base::Context& ctx, const std::vector<Pair>& pairs,
                                                            std::string_view reason, const PathMap* payloads,
                                                            const PathMap* holds, IndexEvent& ev) REQUIRES(mainLock);
  // The checks of Copy: the pairs its sources make in dest_dir.
  Result<std::vector<Pair>> copyPairsLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                            std::string_view dest_dir) REQUIRES(mainLock) {
    return planPairsLocked(ctx, paths, dest_dir, false);
  }
  // Copies the pairs with a duplicate of their user data; a failure removes what this
  // call copied. The written paths in pair order.
  Result<std::vector<std::string>> copyPairsWithStagesLocked(const base::Context& ctx, const std::vector<Pair>& pairs,
                                                             const PathMap* payloads, IndexEvent& ev)
      REQUIRES(mainLock);

  // ---- User data that follows a path (mu_ held) ----
  // Moves the user data of from (the tree below it with is_dir) to to.
  Status followUserData(std::string_view from, std::string_view to, bool is_dir) REQUIRES(mainLock);
  // Copies it, leaving the old data in place.
  Status duplicateUserData(std::string_view from, std::string_view to, bool is_dir) REQUIRES(mainLock);
  // Removes what a copy at path received; every step runs, the failures come joined.
  Status removeDuplicatedUserData(std::string_view path, bool is_dir) REQUIRES(mainLock);

  // One pair after its checks.
  struct relocateJob {
    std::string src, dest;        // canonical
    std::string srcAbs, destAbs;  // on disk
    std::string srcVol, destVol;
    bool dir = false;  // the source is a folder (a link at its end not followed)
  };
  // One managed link file to rewrite, and one rewritten.
  struct linkRewritePlan {
    std::string linkPath;  // canonical
    std::string abs;
    std::string prevData, newData;
  };
  struct stagedLinkRewrite {
    std::string linkPath;
    std::string abs;
    std::string prevData;
    std::string trashID;
  };
  // The checks of the pair copy, before anything is copied (missing parent folders of
  // the destinations are made): one job per pair.
  Result<std::vector<relocateJob>> checkCopyPairsLocked(const std::vector<Pair>& pairs) REQUIRES(mainLock);
  // The link files whose stored target is a job's source or lies below a folder source;
  // reads only.
  Result<std::vector<linkRewritePlan>> planLinkTargetRewrites(files::Store& st, const std::vector<relocateJob>& jobs)
      REQUIRES(mainLock);
  // Rewrites the planned links, each keeping its previous bytes as a trash item; the
  // staged list and the rewritten link paths. On failure everything is put back.
  Result<std::pair<std::vector<stagedLinkRewrite>, std::vector<std::string>>> stageLinkTargetRewrites(
      const base::Context& ctx, files::Store& st, const std::vector<linkRewritePlan>& plans) REQUIRES(mainLock);
  // Restores the staged links and removes their trash items; every failure collected.
  Status rollbackStagedLinkRewrites(trash::Store& ts, const std::vector<stagedLinkRewrite>& staged);

 private:
  // One job whose file step completed, for the rollback.
  struct relocateProgress {
    relocateJob job;
    bool userData = false;
    std::vector<std::string> metaPaths;  // source sidecar, destination sidecar
    std::string sourceHold;
  };
  Status rollbackRelocateMoves(const std::vector<relocateProgress>& progress) REQUIRES(mainLock);
  // The shared checks of Move and Copy: the pairs, or an empty list when every source
  // of a move already lies in the folder.
  Result<std::vector<Pair>> planPairsLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                            std::string_view dest_dir, bool move) REQUIRES(mainLock);
  // The shared steps of mkdirLocked and createLocked.
  Status makeEntryLocked(const base::Context& ctx, std::string_view path, bool folder, IndexEvent& ev)
      REQUIRES(mainLock);
  // The canonical form of a new entry's path, or the joined path when it does not resolve.
  std::string canonicalOr(const std::string& path);

  // The note sidecars of the CRDT store follow a move or copy (rewriteCRDT) and leave
  // with a copy taken back (removeLiveNoteData).
  Status rewriteCRDT(std::string_view from, std::string_view to, bool is_dir, bool move);
  Status removeLiveNoteData(std::string_view key, bool is_dir);

  // Seams of subsystems this engine does not carry.
  // Starter content of a new file, from the type catalogue.
  std::string starterFor(std::string_view rel);

  Core& core_;
  // Not used while constructing: these rooms may be built after this one.
  FileIndex& index_;
  ProjectLinks& links_;
  ProjectMeta& meta_;
  TrashRows& trash_;  // the trash store, for the earlier bytes of rewritten links
};

}  // namespace zar::app
