// The staged relocation and the pair copy. Every pair is checked before anything
// moves; then the links pointing at the sources are rewritten, each pair's file, user
// data and sidecar move, and the index is updated. Any failure after the links were
// rewritten puts everything back in reverse order and reports the failure together
// with every failure of the undo.
#include <algorithm>
#include <optional>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/meta/project_meta.h"
#include "app/core/move_entry.h"
#include "app/moves/project_moves.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"
#include "trash/store.h"

namespace zar::app {

namespace {

std::optional<std::string> lookup(const ProjectMoves::PathMap* m, std::string_view key) {
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// The destination lies in the source's own tree (or is the source): a folder would be
// copied or moved into itself.
bool insideSource(const resolvedPath& src, const resolvedPath& dest) {
  return src.volume == dest.volume && files::InsideTree(src.rel, dest.rel);
}

Status absent(const std::string& abs, const std::string& canonical) {
  auto there = base::Lstat(abs);
  if (there) return Fail(Errorf("%w: %s", ErrDestinationExists, canonical));
  if (!there.error().Is(base::ErrNotExist)) return Fail(there.error());
  return {};
}

Error failureWithUndo(Error first, std::vector<Error> undo) {
  if (undo.empty()) return first;
  undo.insert(undo.begin(), std::move(first));
  return Join(std::move(undo));
}

}  // namespace

// ---- Relocation ----

Result<std::vector<std::string>> ProjectMoves::relocateWithStagesLocked(const base::Context& ctx,
                                                                        const std::vector<Pair>& pairs,
                                                                        std::string_view reason,
                                                                        const PathMap* payloads,
                                                                        const PathMap* holds, IndexEvent& ev) {
  ev = IndexEvent{};
  ZAR_CHECK(ctx.Err());
  if (pairs.empty()) return std::vector<std::string>{};

  std::vector<relocateJob> jobs;
  std::vector<std::string> normalised;
  for (const auto& pair : pairs) {
    const std::string src = files::MustSlash(pair.src);
    const std::string dest = files::MustSlash(pair.dest);
    if (src.empty() || dest.empty()) return Fail(files::ErrProjectRoot);
    normalised.push_back(dest);
    if (src == dest) continue;
    // A link as the source is moved as the link: nothing behind it is read or written.
    auto [src_abs, srp] = ZAR_TRY(core_.writableEntryLocked(src));
    auto info = files::LstatFound(src_abs);
    if (!info) return Fail(info.error());
    ZAR_CHECK(core_.editing().refusePathMutationLocked(srp.canonical));
    // Refused before the destination's parents are made, which would lie inside the source.
    if (auto target = core_.resolveLocked(dest);
        target && target->canonical != srp.canonical && insideSource(srp, *target)) {
      return Fail(Errorf("%w: %s", ErrMoveIntoItself, srp.canonical));
    }
    auto drp = ZAR_TRY(core_.ensureWritableParentLocked(dest));
    auto dest_abs = ZAR_TRY(files::WritableZarPath(drp.root, drp.volume, drp.rel));
    ZAR_CHECK(absent(dest_abs, drp.canonical));
    ZAR_CHECK(meta_.preflightMetaSidecar(src, dest));
    jobs.push_back(relocateJob{srp.canonical, drp.canonical, std::move(src_abs), std::move(dest_abs), srp.volume,
                               drp.volume, info->IsDir()});
  }
  if (jobs.empty()) return normalised;

  auto store = ZAR_TRY(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());
  auto plans = ZAR_TRY(planLinkTargetRewrites(*store, jobs));
  auto [staged, rewritten] = ZAR_TRY(stageLinkTargetRewrites(ctx, *store, plans));
  // Only the rollback of rewritten links needs it, and the stage opened it for them.
  std::shared_ptr<trash::Store> ts;
  if (!staged.empty()) ts = ZAR_TRY(trash_.ensureStoreLocked());

  std::vector<relocateProgress> progress;
  std::vector<std::string> touched = rewritten;
  std::vector<std::string> result;
  // A job whose copy arrived but whose source stayed: both are on disk and are looked
  // at again, though nothing of them is undone.
  std::vector<std::string> left_behind;
  auto rollback = [&](Error first) REQUIRES(mainLock) -> Error {
    std::vector<Error> undo;
    if (auto st = rollbackRelocateMoves(progress); !st) undo.push_back(st.error());
    if (ts) {
      if (auto st = rollbackStagedLinkRewrites(*ts, staged); !st) undo.push_back(st.error());
    }
    std::vector<std::string> again = rewritten;
    for (const auto& p : progress) {
      again.push_back(p.job.src);
      again.push_back(p.job.dest);
      again.insert(again.end(), p.metaPaths.begin(), p.metaPaths.end());
    }
    again.insert(again.end(), left_behind.begin(), left_behind.end());
    if (!again.empty()) {
      if (auto st = index_.applyLocked(base::WithoutCancel(ctx), again); !st) undo.push_back(st.error());
    }
    return failureWithUndo(std::move(first), std::move(undo));
  };

  for (const auto& job : jobs) {
    if (auto payload = lookup(payloads, job.dest)) {
      auto hold = lookup(holds, job.src);
      if (!hold) return Fail(rollback(Errorf("missing recovery stage for %s", job.src)));
      if (auto st = files::RenameNoReplace(job.srcAbs, *hold); !st) return Fail(rollback(st.error()));
      if (auto st = files::RenameNoReplace(*payload, job.destAbs); !st) {
        std::vector<Error> errs{st.error()};
        if (auto back = files::RenameNoReplace(*hold, job.srcAbs); !back) errs.push_back(back.error());
        return Fail(rollback(errs.size() == 1 ? errs.front() : Join(std::move(errs))));
      }
      progress.push_back(relocateProgress{job, false, {}, *hold});
    } else {
      if (auto st = moveEntry(job.srcAbs, job.destAbs, job.srcVol == job.destVol); !st) {
        if (st.error().Is(ErrSourceLeftBehind)) {
          left_behind.push_back(job.src);
          left_behind.push_back(job.dest);
        }
        return Fail(rollback(st.error()));
      }
      progress.push_back(relocateProgress{job, false, {}, {}});
    }
    if (auto st = followUserData(job.src, job.dest, job.dir); !st) return Fail(rollback(st.error()));
    progress.back().userData = true;
    auto meta_paths = meta_.relocateMetaSidecar(job.src, job.dest);
    if (!meta_paths) return Fail(rollback(meta_paths.error()));
    progress.back().metaPaths = *meta_paths;
    touched.push_back(job.src);
    touched.push_back(job.dest);
    touched.insert(touched.end(), meta_paths->begin(), meta_paths->end());
    result.push_back(job.dest);
  }

  if (auto st = index_.applyLocked(ctx, touched); !st) return Fail(rollback(st.error()));
  auto committed = core_.commitIndex(*store, touched, reason);
  if (!committed) return Fail(rollback(committed.error()));
  ev = std::move(*committed);
  return result;
}

Status ProjectMoves::rollbackRelocateMoves(const std::vector<relocateProgress>& progress) {
  std::vector<Error> errs;
  for (auto it = progress.rbegin(); it != progress.rend(); ++it) {
    const relocateJob& job = it->job;
    if (!it->metaPaths.empty()) {
      if (auto st = meta_.relocateMetaSidecar(job.dest, job.src); !st) {
        errs.push_back(Errorf("restore sidecar for %s: %w", job.src, st.error()));
      }
    }
    if (it->userData) {
      if (auto st = followUserData(job.dest, job.src, job.dir); !st) {
        errs.push_back(Errorf("restore user data for %s: %w", job.src, st.error()));
      }
    }
    Status back;
    if (!it->sourceHold.empty()) {
      back = base::RemoveAll(job.destAbs);
      if (back) back = files::RenameNoReplace(it->sourceHold, job.srcAbs);
    } else {
      back = moveEntry(job.destAbs, job.srcAbs, job.srcVol == job.destVol);
    }
    if (!back) errs.push_back(Errorf("restore file %s: %w", job.src, back.error()));
  }
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return {};
}

// ---- Pair copy ----

Result<std::vector<ProjectMoves::relocateJob>> ProjectMoves::checkCopyPairsLocked(const std::vector<Pair>& pairs) {
  std::vector<relocateJob> jobs;
  for (const auto& pair : pairs) {
    const std::string src = files::MustSlash(pair.src);
    const std::string dest = files::MustSlash(pair.dest);
    if (src.empty() || dest.empty()) return Fail(files::ErrProjectRoot);
    if (files::InsideTree(src, dest)) return Fail(Errorf("%w: %s", ErrMoveIntoItself, src));
    // A link as the source is copied as a link (CopyContext recreates its text), so
    // nothing behind it is read.
    auto [src_abs, srp] = ZAR_TRY(core_.writableEntryLocked(src));
    auto info = files::LstatFound(src_abs);
    if (!info) return Fail(info.error());
    // The same test on the resolved paths: "a" and "@home/a/b" are one tree too.
    if (auto target = core_.resolveLocked(dest); target && insideSource(srp, *target)) {
      return Fail(Errorf("%w: %s", ErrMoveIntoItself, src));
    }
    auto drp = ZAR_TRY(core_.ensureWritableParentLocked(dest));
    auto dest_abs = ZAR_TRY(files::WritableZarPath(drp.root, drp.volume, drp.rel));
    ZAR_CHECK(absent(dest_abs, drp.canonical));
    jobs.push_back(relocateJob{srp.canonical, drp.canonical, std::move(src_abs), std::move(dest_abs), srp.volume,
                               drp.volume, info->IsDir()});
  }
  return jobs;
}

Result<std::vector<std::string>> ProjectMoves::copyPairsWithStagesLocked(const base::Context& ctx,
                                                                         const std::vector<Pair>& pairs,
                                                                         const PathMap* payloads, IndexEvent& ev) {
  ev = IndexEvent{};
  ZAR_CHECK(ctx.Err());
  if (pairs.empty()) return std::vector<std::string>{};
  auto jobs = ZAR_TRY(checkCopyPairsLocked(pairs));

  auto store = ZAR_TRY(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());

  std::vector<const relocateJob*> written;
  // A failed copy takes back every copy it made, payload or not, with the user data
  // duplicated for it: a half-done copy would leave unindexed files nobody asked for.
  auto rollback = [&](Error first) REQUIRES(mainLock) -> Error {
    std::vector<Error> undo;
    std::vector<std::string> again;
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      if (auto st = removeDuplicatedUserData((*it)->dest, (*it)->dir); !st) undo.push_back(st.error());
      if (auto st = base::RemoveAll((*it)->destAbs); !st) undo.push_back(st.error());
      again.push_back((*it)->dest);
    }
    if (!again.empty()) {
      if (auto st = index_.applyLocked(base::WithoutCancel(ctx), again); !st) undo.push_back(st.error());
    }
    return failureWithUndo(std::move(first), std::move(undo));
  };

  std::vector<std::string> paths;
  for (const auto& job : jobs) {
    Status st;
    if (auto payload = lookup(payloads, job.dest)) {
      st = files::RenameNoReplace(*payload, job.destAbs);
    } else {
      // Not cancellable: a copy is either made whole or removed by CopyContext itself.
      st = files::CopyContext(base::Context::Background(), job.srcAbs, job.destAbs);
    }
    if (!st) return Fail(rollback(st.error()));
    written.push_back(&job);
    paths.push_back(job.dest);
    if (auto dup = duplicateUserData(job.src, job.dest, job.dir); !dup) return Fail(rollback(dup.error()));
  }
  if (auto st = index_.applyLocked(ctx, paths); !st) return Fail(rollback(st.error()));
  auto committed = core_.commitIndex(*store, paths, "copy");
  if (!committed) return Fail(rollback(committed.error()));
  ev = std::move(*committed);
  return paths;
}

}  // namespace zar::app
