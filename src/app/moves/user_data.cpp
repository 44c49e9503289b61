// The user data that follows a path: tag memberships, folder covers and live-note
// data, kept by the side stores under their own keys. A move shifts it, a copy
// duplicates it, and a copy taken back removes the duplicate again.
#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/moves/project_moves.h"
#include "app/notes/project_notes.h"
#include "crdt/engine.h"
#include "crdt/sidecar.h"
#include "files/index/paths.h"

namespace zar::app {

Status ProjectMoves::followUserData(std::string_view from, std::string_view to, bool is_dir) {
  if (Core::userDataStoragePath(from) == Core::userDataStoragePath(to)) return {};
  ZAR_CHECK(core_.sideStores().followPathLocked(from, to, is_dir, false));
  return rewriteCRDT(from, to, is_dir, true);
}

Status ProjectMoves::duplicateUserData(std::string_view from, std::string_view to, bool is_dir) {
  if (Core::userDataStoragePath(from) == Core::userDataStoragePath(to)) return {};
  ZAR_CHECK(core_.sideStores().followPathLocked(from, to, is_dir, true));
  return rewriteCRDT(from, to, is_dir, false);
}

Status ProjectMoves::removeDuplicatedUserData(std::string_view path, bool is_dir) {
  std::vector<Error> errs;
  if (auto st = core_.sideStores().removeCopiedPathLocked(path, is_dir); !st) errs.push_back(st.error());
  if (auto st = removeLiveNoteData(Core::userDataStoragePath(path), is_dir); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return {};
}

Status ProjectMoves::rewriteCRDT(std::string_view from, std::string_view to, bool is_dir, bool move) {
  // Sidecars are filed under the user-data keys: home paths bare, other volumes' in
  // volume form.
  std::string src = Core::userDataStoragePath(from);
  std::string dst = Core::userDataStoragePath(to);
  ZAR_CHECK(crdt::RewritePaths(core_.Root, src, dst, is_dir, move));
  // A move forgets the document held under the old path (for a folder only its own
  // id); a copy leaves the source's alone, edits not yet committed included. One held
  // under the destination belongs to a note that is gone (the destination did not
  // exist), and a later open would merge it into the arriving note's history.
  if (move) crdt::DropLoaded(core_.Root, noteDocID(src));
  crdt::DropLoaded(core_.Root, noteDocID(dst));
  return {};
}

Status ProjectMoves::removeLiveNoteData(std::string_view key, bool is_dir) {
  if (files::MustSlash(key).empty()) return {};
  return crdt::RemoveSidecars(core_.Root, key, is_dir);
}

}  // namespace zar::app
