// The trash job: items are measured, those of other volumes are copied into a stage in
// the home volume (where the trash lives) and their sources get holds on their own
// volume, then the trash room files everything in one commit of renames.
#include <algorithm>
#include <map>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/fileops/file_operations.h"
#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "trash/store.h"

namespace zar::app {

std::pair<std::vector<trash::Item>, Status> FileOperationJobs::trashFileOperation(
    const base::Context& ctx, std::string_view id, const std::vector<std::string>& paths) {
  struct item {
    std::string path;  // canonical
    std::string abs;
    std::string root;
    std::string volume;
    int64_t size = 0;
  };
  std::vector<item> items;
  std::string home_root;
  {
    auto lk = core_.lock();
    std::vector<std::string> seen;
    for (const auto& p : paths) {
      std::string clean = files::MustSlash(p);
      if (clean.empty()) return {{}, Fail(files::ErrProjectRoot)};
      if (std::find(seen.begin(), seen.end(), clean) != seen.end()) continue;
      seen.push_back(clean);
      // The entry goes to the Trash, never what a link of it leads to.
      auto w = core_.writableEntryLocked(clean);
      if (!w) return {{}, Fail(w.error())};
      auto& [abs, rp] = *w;
      if (auto info = base::Lstat(abs); !info) {
        if (info.error().Is(base::ErrNotExist)) return {{}, Fail(files::ErrNotFound)};
        return {{}, Fail(info.error())};
      }
      if (auto st = core_.editing().refusePathMutationLocked(rp.canonical); !st) return {{}, st};
      // Two spellings of one path are one item.
      bool dup = std::any_of(items.begin(), items.end(), [&](const item& i) { return i.path == rp.canonical; });
      if (!dup) items.push_back(item{rp.canonical, abs, rp.root, rp.volume, 0});
    }
    auto home = core_.writableZarDirLocked("");
    if (!home) return {{}, Fail(home.error())};
    home_root = home->root;
  }
  {
    std::vector<std::string> canonical;
    for (const auto& i : items) canonical.push_back(i.path);
    if (auto st = ProjectTrash::refuseOverlap(canonical); !st) return {{}, st};
  }

  int64_t total_bytes = 0, total_files = 0;
  for (auto& i : items) {
    if (auto st = ctx.Err(); !st) return {{}, st};
    phaseFileOperation(id, "sizing");
    auto progress = [&](int64_t bytes, int64_t files, const std::string&) {
      reportFileOperation(id, "sizing", total_bytes + bytes, 0, total_files + files, 0);
    };
    auto snap = files::SnapshotTreeContext(ctx, i.abs, progress);
    if (!snap) return {{}, Fail(Errorf("size %s for Trash: %w", i.path, snap.error()))};
    i.size = snap->Bytes;
    total_bytes += snap->Bytes;
    total_files += snap->Files;
  }
  if (auto st = ctx.Err(); !st) return {{}, st};
  reportFileOperation(id, "sizing", total_bytes, total_bytes, total_files, total_files);
  boundary("planned", ctx);

  ProjectTrash::trashPrepared prep;
  std::vector<fileTransferPlan> plans;
  std::vector<committedFileOperationPath> touched;
  for (const auto& i : items) {
    prep.sizes[i.path] = i.size;
    // Drawn ahead for home items too, so that the record names every payload.
    std::string tid;
    {
      auto drawn = trash_.rows().uniqueID();
      if (!drawn) return {{}, Fail(drawn.error())};
      tid = std::move(*drawn);
    }
    prep.ids[i.path] = tid;
    touched.push_back(committedFileOperationPath{"trash", i.path, {}, tid, i.size, i.volume != "home"});
    if (i.volume == "home") continue;
    fileTransferPlan plan;
    plan.src = i.path;
    plan.srcAbs = i.abs;
    plan.srcRoot = i.root;
    plan.srcVol = i.volume;
    plan.dest = trash::PayloadPath(home_root, tid);
    plan.destAbs = plan.dest;
    plan.destRoot = home_root;
    plan.destVol = "home";
    plans.push_back(std::move(plan));
  }

  auto staging = stageFileTransfers(ctx, id, plans, false);
  std::vector<std::string>& stages = staging.first;
  auto fail = [&](Status st) -> std::pair<std::vector<trash::Item>, Status> {
    (void)removeFileOperationStages(stages);
    return {{}, st};
  };
  if (!staging.second) return fail(staging.second);

  auto commit_stage = commitStageOn(stages, home_root, id);
  if (!commit_stage) return fail(Fail(commit_stage.error()));
  heldCommit held;
  held.stages = stages;
  held.commitStage = *commit_stage;
  std::map<std::string, std::string> source_stage;  // volume -> its job stage
  std::map<std::string, std::vector<heldFileOperationSource>> records;
  for (size_t l = 0; l < plans.size(); ++l) {
    const auto& p = plans[l];
    prep.staged[p.src] = p.stage;
    auto it = source_stage.find(p.srcVol);
    if (it == source_stage.end()) {
      auto made = createFileOperationStage(p.srcRoot, id);
      if (!made) return fail(Fail(made.error()));
      stages.push_back(*made);
      held.stages.push_back(*made);
      held.sourceStages.push_back(*made);
      it = source_stage.emplace(p.srcVol, *made).first;
    }
    const std::string hold = base::Join(it->second, "held-" + std::to_string(l));
    prep.stages[p.src] = hold;
    held.holds.emplace_back(p.src, hold);
    records[it->second].push_back(heldFileOperationSource{p.srcAbs, p.destAbs, hold, p.src, "", "trash"});
  }
  if (auto st = writeHeldSources(records); !st) return fail(st);
  if (auto st = writeCommitPaths(held.commitStage, touched); !st) return fail(st);
  if (!plans.empty()) boundary("held", ctx);
  if (auto st = ctx.Err(); !st) return fail(st);
  if (auto st = beginFileOperationCommit(ctx, id); !st) return fail(st);
  boundary("committing", ctx);

  std::vector<std::string> list;
  for (const auto& i : items) list.push_back(i.path);
  IndexEvent ev;
  std::pair<std::vector<trash::Item>, Status> out;
  {
    auto lk = core_.lock();
    out = trash_.trashWithSizesLocked(base::WithoutCancel(ctx), list, prep, ev);
  }
  if (out.second && !ev.Reason.empty()) core_.events().publish(ev);
  if (out.second) boundary("committed", ctx);
  Status finished = finishHeldCommit(ctx, held, out.second, "Trash committed; private backup retained at %s: %w",
                                     "Trashed %s; cannot remove private source backup %s: %w");
  return {std::move(out.first), finished};
}

}  // namespace zar::app
