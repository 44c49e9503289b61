// The copy and move jobs: planning under the main lock with the checks of the
// synchronous operations, staging without it (sizing, copying into a private stage on
// the destination volume, checking that no source changed meanwhile), and a commit that
// is only renames within each volume, guarded by holds and a manifest for recovery.
#include <algorithm>
#include <map>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/fileops/file_operations.h"
#include "app/meta/project_meta.h"
#include "app/moves/project_moves.h"
#include "app/trash/project_trash.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

// The last element of a slash-form path ("/" when nothing remains).
std::string transferName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The commit's failure first, then the others; none gives success.
Status joined(Status first, std::vector<Error> rest) {
  std::vector<Error> all;
  if (!first) all.push_back(first.error());
  for (auto& e : rest) all.push_back(std::move(e));
  if (all.empty()) return {};
  if (all.size() == 1) return Fail(all.front());
  return Fail(Join(std::move(all)));
}

}  // namespace

Result<std::vector<FileOperationJobs::fileTransferPlan>> FileOperationJobs::planFileTransfers(
    const base::Context& ctx, const std::vector<std::string>& paths, std::string_view dest, bool is_move,
    std::string_view exact) {
  ZAR_CHECK(ctx.Err());
  auto lk = core_.lock();
  const std::string dir = files::MustSlash(dest);
  auto dir_rp = ZAR_TRY(core_.writableZarDirLocked(dir));

  std::vector<std::string> sources;
  for (const auto& p : paths) {
    std::string clean = files::MustSlash(p);
    if (clean.empty()) return Fail(files::ErrProjectRoot);
    if (std::find(sources.begin(), sources.end(), clean) == sources.end()) sources.push_back(std::move(clean));
  }
  ZAR_CHECK(ProjectTrash::refuseOverlap(sources));
  if (!exact.empty() && sources.size() != 1) return Fail(Error("an exact destination takes one path"));

  std::vector<fileTransferPlan> plans;
  std::vector<std::string> targets;
  for (const auto& src : sources) {
    const std::string target = !exact.empty()  ? files::MustSlash(exact)
                               : dir.empty()   ? transferName(src)
                                               : dir + "/" + transferName(src);
    if (target == src) {
      if (is_move) continue;
      return Fail(Errorf("%w: %s", ErrDestinationExists, target));
    }
    if (files::InsideTree(src, dir)) return Fail(Errorf("%w: %s", ErrMoveIntoItself, src));
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
      return Fail(Errorf("%w: %s", ErrDestinationExists, target));
    }
    // A link as the source is moved, or copied as a link (its text), never read through.
    auto [src_abs, srp] = ZAR_TRY(core_.writableEntryLocked(src));
    auto info = files::LstatFound(src_abs);
    if (!info) return Fail(info.error());
    // The same test on the resolved paths: "a" and "@home/a/b" are one tree too.
    if (srp.volume == dir_rp.volume && files::InsideTree(srp.rel, dir_rp.rel)) {
      return Fail(Errorf("%w: %s", ErrMoveIntoItself, src));
    }
    if (is_move) ZAR_CHECK(core_.editing().refusePathMutationLocked(srp.canonical));
    auto drp = ZAR_TRY(core_.ensureWritableParentLocked(target));
    // "f" into "@home" is the same entry as "f" into "": already in place.
    if (drp.canonical == srp.canonical) {
      if (is_move) continue;
      return Fail(Errorf("%w: %s", ErrDestinationExists, drp.canonical));
    }
    auto dest_abs = ZAR_TRY(files::WritableZarPath(drp.root, drp.volume, drp.rel));
    if (auto there = base::Lstat(dest_abs); there) {
      return Fail(Errorf("%w: %s", ErrDestinationExists, drp.canonical));
    } else if (!there.error().Is(base::ErrNotExist)) {
      return Fail(there.error());
    }
    if (is_move) ZAR_CHECK(meta_.preflightMetaSidecar(srp.canonical, drp.canonical));
    targets.push_back(target);
    fileTransferPlan plan;
    plan.src = srp.canonical;
    plan.dest = drp.canonical;
    plan.srcAbs = std::move(src_abs);
    plan.destAbs = std::move(dest_abs);
    plan.srcVol = srp.volume;
    plan.destVol = drp.volume;
    plan.srcRoot = srp.root;
    plan.destRoot = drp.root;
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::pair<std::vector<std::string>, Status> FileOperationJobs::stageFileTransfers(const base::Context& ctx,
                                                                                  std::string_view id,
                                                                                  std::vector<fileTransferPlan>& plans,
                                                                                  bool is_copy) {
  std::vector<std::string> stages;
  if (plans.empty()) return {stages, Status{}};
  std::vector<size_t> staged;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (is_copy || plans[i].srcVol != plans[i].destVol) staged.push_back(i);
  }
  const std::string phase = is_copy ? "copying" : "moving";
  int64_t total_bytes = 0, total_files = 0, done_bytes = 0, done_files = 0;
  // A move within one volume is a rename at commit time: there is nothing to copy and
  // no stage to make.
  if (!staged.empty()) {
    auto stage = createFileOperationStage(plans.front().destRoot, id);
    if (!stage) return {stages, Fail(stage.error())};
    stages.push_back(*stage);

    for (size_t i : staged) {
      reportFileOperation(id, "sizing", 0, 0, 0, 0);
      auto snap = files::SnapshotTreeContext(ctx, plans[i].srcAbs);
      if (!snap) return {stages, Fail(Errorf("size %s: %w", plans[i].src, snap.error()))};
      plans[i].snapshot = *snap;
      total_bytes += snap->Bytes;
      total_files += snap->Files;
    }
    boundary("sized", ctx);

    for (size_t i : staged) {
      auto& plan = plans[i];
      if (auto st = ctx.Err(); !st) return {stages, st};
      plan.stage = base::Join(stages.front(), "payload-" + std::to_string(i));
      auto progress = [&](int64_t bytes, int64_t files, const std::string&) {
        reportFileOperation(id, phase, done_bytes + bytes, total_bytes, done_files + files, total_files);
      };
      if (auto st = files::CopyContext(ctx, plan.srcAbs, plan.stage, progress); !st) {
        return {stages, Fail(Errorf("copy %s: %w", plan.src, st.error()))};
      }
      auto again = files::SnapshotTreeContext(ctx, plan.srcAbs);
      if (!again) return {stages, Fail(again.error())};
      if (again->Signature != plan.snapshot.Signature) {
        return {stages, Fail(Errorf("%s changed during transfer; retry", plan.src))};
      }
      done_bytes += plan.snapshot.Bytes;
      done_files += plan.snapshot.Files;
    }
  }
  reportFileOperation(id, "verifying", done_bytes, total_bytes, done_files, total_files);
  boundary("staged", ctx);
  return {stages, Status{}};
}

std::pair<std::vector<std::string>, Status> FileOperationJobs::copyFileOperation(const base::Context& ctx,
                                                                                 std::string_view id,
                                                                                 const std::vector<std::string>& paths,
                                                                                 std::string_view dest) {
  auto plans = planFileTransfers(ctx, paths, dest, false);
  if (!plans) return {{}, Fail(plans.error())};
  boundary("planned", ctx);
  auto staging = stageFileTransfers(ctx, id, *plans, true);
  std::vector<std::string>& stages = staging.first;
  const Status& staged = staging.second;
  // The payloads are either in place or no longer wanted, whatever happens below.
  struct RemoveAtEnd {
    const std::vector<std::string>& stages;
    ~RemoveAtEnd() { (void)removeFileOperationStages(stages); }
  } remove_at_end{stages};
  if (!staged) return {{}, staged};
  if (auto st = ctx.Err(); !st) return {{}, st};

  std::vector<ProjectMoves::Pair> pairs;
  ProjectMoves::PathMap payloads;
  std::vector<committedFileOperationPath> touched;
  for (const auto& p : *plans) {
    pairs.push_back(ProjectMoves::Pair{p.src, p.dest});
    if (!p.stage.empty()) payloads[p.dest] = p.stage;
    touched.push_back(committedFileOperationPath{"copy", p.src, p.dest, {}, 0, false});
  }
  if (!plans->empty()) {
    auto commit_stage = commitStageOn(staging.first, plans->front().destRoot, id);
    if (!commit_stage) return {{}, Fail(commit_stage.error())};
    if (auto st = writeCommitPaths(*commit_stage, touched); !st) return {{}, st};
  }
  if (auto st = beginFileOperationCommit(ctx, id); !st) return {{}, st};
  boundary("committing", ctx);
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = moves_.copyPairsWithStagesLocked(base::WithoutCancel(ctx), pairs, &payloads, ev);
  }
  if (!out) return {{}, Fail(out.error())};
  if (!ev.Reason.empty()) core_.events().publish(ev);
  boundary("committed", ctx);
  return {std::move(*out), Status{}};
}

std::pair<std::vector<std::string>, Status> FileOperationJobs::moveFileOperation(const base::Context& ctx,
                                                                                 std::string_view id,
                                                                                 const std::vector<std::string>& paths,
                                                                                 std::string_view dest,
                                                                                 std::string_view exact) {
  auto plans = planFileTransfers(ctx, paths, dest, true, exact);
  if (!plans) return {{}, Fail(plans.error())};
  if (plans->empty()) return {{}, Status{}};
  boundary("planned", ctx);
  auto staging = stageFileTransfers(ctx, id, *plans, false);
  std::vector<std::string>& stages = staging.first;
  const Status& staged = staging.second;
  auto fail = [&](Status st) -> std::pair<std::vector<std::string>, Status> {
    (void)removeFileOperationStages(stages);
    return {{}, st};
  };
  if (!staged) return fail(staged);
  if (auto st = ctx.Err(); !st) return fail(st);

  // Same-volume items stage nothing, yet their renames need the record as much.
  auto commit_stage = commitStageOn(stages, plans->front().destRoot, id);
  if (!commit_stage) return fail(Fail(commit_stage.error()));
  heldCommit held;
  held.stages = stages;
  held.commitStage = *commit_stage;
  std::vector<committedFileOperationPath> touched;
  ProjectMoves::PathMap payloads, holds;
  std::map<std::string, std::string> source_stage;                      // volume -> its job stage
  std::map<std::string, std::vector<heldFileOperationSource>> records;  // source stage -> records
  std::vector<ProjectMoves::Pair> pairs;
  for (size_t i = 0; i < plans->size(); ++i) {
    const auto& p = (*plans)[i];
    pairs.push_back(ProjectMoves::Pair{p.src, p.dest});
    touched.push_back(committedFileOperationPath{"move", p.src, p.dest, {}, 0, !p.stage.empty()});
    if (p.stage.empty()) continue;
    payloads[p.dest] = p.stage;
    auto it = source_stage.find(p.srcVol);
    if (it == source_stage.end()) {
      auto made = createFileOperationStage(p.srcRoot, id);
      if (!made) return fail(Fail(made.error()));
      stages.push_back(*made);
      held.stages.push_back(*made);
      held.sourceStages.push_back(*made);
      it = source_stage.emplace(p.srcVol, *made).first;
    }
    const std::string hold = base::Join(it->second, "held-" + std::to_string(i));
    holds[p.src] = hold;
    held.holds.emplace_back(p.src, hold);
    records[it->second].push_back(heldFileOperationSource{p.srcAbs, p.destAbs, hold, p.src, p.dest, "move"});
  }
  if (auto st = writeHeldSources(records); !st) return fail(st);
  if (auto st = writeCommitPaths(held.commitStage, touched); !st) return fail(st);
  boundary("held", ctx);
  if (auto st = ctx.Err(); !st) return fail(st);
  if (auto st = beginFileOperationCommit(ctx, id); !st) return fail(st);
  boundary("committing", ctx);

  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = moves_.relocateWithStagesLocked(base::WithoutCancel(ctx), pairs, "move", &payloads, &holds, ev);
  }
  if (out && !ev.Reason.empty()) core_.events().publish(ev);
  Status committed = out ? Status{} : Status(Fail(out.error()));
  std::vector<std::string> moved = out ? std::move(*out) : std::vector<std::string>{};
  if (committed) boundary("committed", ctx);
  Status finished = finishHeldCommit(ctx, held, committed, "move committed; private backup retained at %s: %w",
                                     "moved %s; cannot remove private source backup %s: %w");
  return {std::move(moved), finished};
}

Status FileOperationJobs::writeHeldSources(
    const std::map<std::string, std::vector<heldFileOperationSource>>& by_stage) {
  for (const auto& [stage, list] : by_stage) {
    auto text = ZAR_TRY(json::Encode(list));
    ZAR_CHECK(base::WriteFileAtomic(base::Join(stage, kHeldSourcesFile), text, 0600));
  }
  return {};
}

Result<std::string> FileOperationJobs::commitStageOn(std::vector<std::string>& stages, const std::string& dest_root,
                                                     std::string_view id) {
  // Staging makes its stage on the destination volume first, when it makes one.
  if (!stages.empty()) return stages.front();
  auto made = ZAR_TRY(createFileOperationStage(dest_root, id));
  stages.push_back(made);
  return made;
}

Status FileOperationJobs::writeCommitPaths(const std::string& stage,
                                           const std::vector<committedFileOperationPath>& paths) {
  auto text = ZAR_TRY(json::Encode(paths));
  return base::WriteFileAtomic(base::Join(stage, kCommitPathsFile), text, 0600);
}

Status FileOperationJobs::finishHeldCommit(const base::Context& ctx, const heldCommit& held, Status committed,
                                           std::string_view marked_message, std::string_view released_message) {
  if (committed) {
    std::vector<std::string> marked;
    if (!held.commitStage.empty()) marked.push_back(held.commitStage);
    marked.insert(marked.end(), held.sourceStages.begin(), held.sourceStages.end());
    for (const auto& stage : marked) {
      if (auto st = base::WriteFileAtomic(base::Join(stage, kCommittedFile), "1\n", 0600); !st) {
        return Fail(Errorf(marked_message, stage, st.error()));
      }
    }
    boundary("marked", ctx);
    for (const auto& [path, hold] : held.holds) {
      if (auto st = base::RemoveAll(hold); !st) return Fail(Errorf(released_message, path, hold, st.error()));
    }
    boundary("released", ctx);
  }
  // A hold still there is a source the commit could not put back: the stages stay so
  // that the next open restores it.
  for (const auto& [path, hold] : held.holds) {
    auto there = base::Lstat(hold);
    if (there) {
      return joined(committed, {Errorf("private source backup retained at %s; restart will restore it", hold)});
    }
    if (!there.error().Is(base::ErrNotExist)) return joined(committed, {there.error()});
  }
  std::vector<Error> rest;
  if (auto st = removeFileOperationStages(held.stages); !st) rest.push_back(st.error());
  return joined(committed, std::move(rest));
}

}  // namespace zar::app
