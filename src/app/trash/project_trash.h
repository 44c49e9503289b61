// The trash room: moving project paths into the trash, listing, restoring and purging
// its items. Payloads move under .zevarizov/trash, rows live in the trash store (held
// by the room's side store, TrashRows), and every change of the index ends with the core's
// commitIndex, whose event the public operations publish once the main lock is
// released. A class over the engine core and the index room.
//
// Thread-safe: the public operations hold the main lock for their whole run (tree
// sizes and copies across devices included); the ...Locked ones expect it held.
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
#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "files/index/store.h"
#include "trash/store.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;
class TrashRows;

class ProjectTrash {
 public:
  ProjectTrash(Core& core, FileIndex& index, TrashRows& rows) : core_(core), index_(index), rows_(rows) {}

  // The side store holding the trash store, for the writers that keep previous bytes.
  TrashRows& rows() { return rows_; }

  // Moves the paths to the trash, one item each (repeats dropped). Nothing moves
  // unless every path passes the checks; a failure later keeps the items made before
  // it, which come back with the error, and publishes nothing.
  std::pair<std::vector<trash::Item>, Status> Trash(const base::Context& ctx, const std::vector<std::string>& paths);
  // Every item: newest first by the stored time text, then by original path.
  Result<std::vector<trash::Item>> TrashList(const base::Context& ctx);
  // Moves the items back to their original paths; the items restored before a failure
  // come back with it, unpublished and not re-indexed.
  std::pair<std::vector<trash::Item>, Status> Restore(const base::Context& ctx, const std::vector<std::string>& ids);
  // Deletes the items' payloads and rows; the side stores then drop their paths (tags,
  // covers and what else a restore would have brought back). Ids before a failing one
  // stay purged; a cancel stops before the next item. Publishes nothing. progress, when
  // given, hears after each deleted entry how many of the payloads' entries are gone
  // and how many there were; it runs under the main lock, so it must only hand the
  // figures on.
  using PurgeProgress = std::function<void(int64_t gone, int64_t total)>;
  Status Purge(const base::Context& ctx, const std::vector<std::string>& ids, const PurgeProgress& progress = {});

  // ---- For the engine's writers (mu_ held) ----
  // What a background trash operation worked out in advance, by canonical path; a
  // missing entry is worked out by the move itself.
  struct trashPrepared {
    std::map<std::string, int64_t, std::less<>> sizes;       // bytes of the target
    std::map<std::string, std::string, std::less<>> staged;  // a copy of the target made ahead
    std::map<std::string, std::string, std::less<>> stages;  // where the original goes meanwhile
    std::map<std::string, std::string, std::less<>> ids;     // the trash id to use
  };
  // The trash move; ev is the commit's event, empty on any failure.
  std::pair<std::vector<trash::Item>, Status> trashWithSizesLocked(const base::Context& ctx,
                                                                   const std::vector<std::string>& paths,
                                                                   const trashPrepared& prep, IndexEvent& ev)
      REQUIRES(mainLock);
  std::pair<std::vector<trash::Item>, Status> restoreLocked(const base::Context& ctx,
                                                            const std::vector<std::string>& ids, IndexEvent& ev)
      REQUIRES(mainLock);
  Status purgeLocked(const base::Context& ctx, const std::vector<std::string>& ids, const PurgeProgress& progress = {})
      REQUIRES(mainLock);
  // At open: settles what purges cut short left in their stages (a payload whose row is
  // still there goes back, any other is deleted); whether any stage is there.
  Status removePurgeStagesOnOpen();
  bool purgeStagesLeft() const;
  // "cannot operate on <outer> together with <inner>" for the first pair, in list
  // order, of which the second lies in the first.
  static Status refuseOverlap(const std::vector<std::string>& paths);

 private:
  // One target of a trash move after its checks.
  struct trashed {
    resolvedPath rp;
    std::string abs;      // the entry on disk
    base::FileInfo info;  // read without following a link
  };
  // The row deletes that take the path (the whole tree for a folder) out of its
  // volume's index, appended to rows.
  static void appendIndexedRows(std::vector<files::Store::Change>& rows, const resolvedPath& rp, bool folder);
  // Forgets the path's folders, cached records and thumbnails.
  void forgetIndexed(const resolvedPath& rp, bool folder) REQUIRES(mainLock);
  // Puts a moved target back: from its stage when a staged copy was used.
  Status undoMove(const trashed& t, const std::string& payload, const std::string& stage);


  Core& core_;
  // Not used while constructing: the index room may be built after this one.
  FileIndex& index_;
  TrashRows& rows_;
};

}  // namespace zar::app
