// The staged copy: plan under the main lock with the checks of the synchronous copy,
// copy into a private stage without it, then rename the finished copies into place in
// one commit. The stages go at the end, whatever happened.
#include "app/copies/staged_copies.h"

#include <map>
#include <utility>

#include "app/core/core.h"
#include "app/fileops/file_operations.h"
#include "base/pathutil.h"
#include "files/index/paths.h"
#include "files/index/tree.h"
#include "trash/store.h"

namespace zar::app {

Result<std::vector<std::string>> StagedCopies::Copy(const base::Context& ctx, const std::vector<std::string>& paths,
                                                    std::string_view dest_dir, const ProgressFunc& progress) {
  std::vector<ProjectMoves::Pair> pairs;
  {
    auto lk = core_.lock();
    pairs = ZAR_TRY(moves_.copyPairsLocked(ctx, paths, dest_dir));
  }
  return run(ctx, pairs, progress);
}

Result<std::string> StagedCopies::CopyTo(const base::Context& ctx, std::string_view src, std::string_view dest,
                                         const ProgressFunc& progress) {
  auto out = ZAR_TRY(run(ctx, {ProjectMoves::Pair{std::string(src), std::string(dest)}}, progress));
  if (out.empty()) return std::string(dest);
  return out.front();
}

Result<std::vector<std::string>> StagedCopies::run(const base::Context& ctx,
                                                   const std::vector<ProjectMoves::Pair>& pairs,
                                                   const ProgressFunc& progress) {
  ZAR_CHECK(ctx.Err());
  if (pairs.empty()) return std::vector<std::string>{};

  // Refused here rather than after the copying; the commit checks everything again.
  struct planned {
    ProjectMoves::relocateJob job;
    std::string destRoot;
    files::TreeSnapshot snapshot;
  };
  std::vector<planned> plans;
  {
    auto lk = core_.lock();
    auto jobs = ZAR_TRY(moves_.checkCopyPairsLocked(pairs));
    for (auto& job : jobs) {
      auto drp = ZAR_TRY(core_.resolveLocked(job.dest));
      plans.push_back(planned{std::move(job), drp.root, {}});
    }
  }

  std::vector<std::string> stages;
  struct RemoveAtEnd {
    const std::vector<std::string>& stages;
    // The payloads are in place or no longer wanted either way.
    ~RemoveAtEnd() { (void)removeFileOperationStages(stages); }
  } remove_at_end{stages};

  Progress at;
  for (auto& p : plans) {
    auto snap = files::SnapshotTreeContext(ctx, p.job.srcAbs);
    if (!snap) return Fail(ctx.Done() ? snap.error() : Errorf("size %s: %w", p.job.src, snap.error()));
    p.snapshot = *snap;
    at.TotalFiles += snap->Files;
    at.TotalBytes += snap->Bytes;
  }
  if (progress) progress(at);

  const std::string id = ZAR_TRY(trash::NewID());
  LiveStageGuard live(id);
  std::map<std::string, std::string> stage_of;  // destination volume -> its stage
  ProjectMoves::PathMap payloads;
  for (size_t i = 0; i < plans.size(); ++i) {
    const auto& p = plans[i];
    ZAR_CHECK(ctx.Err());
    auto it = stage_of.find(p.job.destVol);
    if (it == stage_of.end()) {
      auto made = ZAR_TRY(createFileOperationStage(p.destRoot, id));
      stages.push_back(made);
      it = stage_of.emplace(p.job.destVol, std::move(made)).first;
    }
    const std::string payload = base::Join(it->second, "payload-" + std::to_string(i));
    const Progress before = at;
    auto report = [&](int64_t bytes, int64_t files, const std::string& path) {
      if (!progress) return;
      Progress now = before;
      now.Bytes += bytes;
      now.Files += files;
      // The copy walks host paths; the user typed project paths and reads those back.
      auto rel = files::RelSlash(p.job.srcAbs, path);
      now.Current = !rel || *rel == "." || rel->empty() ? p.job.src : p.job.src + "/" + *rel;
      progress(now);
    };
    if (auto st = files::CopyContext(ctx, p.job.srcAbs, payload, report); !st) {
      return Fail(ctx.Done() ? st.error() : Errorf("copy %s: %w", p.job.src, st.error()));
    }
    // Nothing holds the lock over the source while it is copied: a change meanwhile
    // would leave a copy of no state the source ever had.
    auto again = files::SnapshotTreeContext(ctx, p.job.srcAbs);
    if (!again) return Fail(again.error());
    if (again->Signature != p.snapshot.Signature) return Fail(Errorf("%s changed during transfer; retry", p.job.src));
    at.Files += p.snapshot.Files;
    at.Bytes += p.snapshot.Bytes;
    payloads[p.job.dest] = payload;
  }
  ZAR_CHECK(ctx.Err());

  // The copies are put in place and indexed under the caller's context: indexing thousands
  // of new files takes longer than copying them, and a cancellation meanwhile takes every
  // copy back with its rows. Only the index commit itself runs to its end.
  std::vector<ProjectMoves::Pair> commit;
  for (const auto& p : plans) commit.push_back(ProjectMoves::Pair{p.job.src, p.job.dest});
  IndexEvent ev;
  Result<std::vector<std::string>> out;
  {
    auto lk = core_.lock();
    out = moves_.copyPairsWithStagesLocked(ctx, commit, &payloads, ev);
  }
  if (out && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

}  // namespace zar::app
