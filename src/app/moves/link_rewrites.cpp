// Rewriting the managed link files whose targets move: planned before anything
// changes, staged with each link's previous bytes kept as a trash item, and rolled back
// when the relocation fails.
#include <set>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/links/project_links.h"
#include "app/moves/project_moves.h"
#include "app/trash/superseded.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/docs/linkformat.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"
#include "files/refs/backlinks.h"
#include "files/refs/reftargets.h"
#include "trash/store.h"

namespace zar::app {

namespace {

}  // namespace

Result<std::vector<ProjectMoves::linkRewritePlan>> ProjectMoves::planLinkTargetRewrites(
    files::Store& st, const std::vector<relocateJob>& jobs) {
  std::vector<linkRewritePlan> plans;
  std::set<std::string> planned;
  for (const auto& job : jobs) {
    const std::string from = Core::userDataStoragePath(job.src);
    const std::string to = Core::userDataStoragePath(job.dest);
    std::vector<files::LinkTargetBacklink> found;
    ZAR_CHECK(files::LinksReferencingTargetMove(st, from, job.dir, found));
    for (const auto& link : found) {
      if (planned.contains(link.Path)) continue;
      const std::string target = files::RewriteStoredRefTarget(link.Target, from, to);
      if (target == link.Target) continue;
      auto rp = ZAR_TRY(core_.resolveLocked(link.Path));
      if (planned.contains(rp.canonical)) continue;
      ZAR_CHECK(core_.refuseOfflineVolumeLocked(rp.volume));
      auto abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
      auto data = ProjectLinks::readLinkDefinition(abs);
      if (!data) return Fail(Errorf("%w: %s", files::ErrInvalidLink, rp.canonical));
      auto def = ZAR_TRY(files::ParseLink(*data));
      auto bytes = ZAR_TRY(files::MarshalLink(target, def.TargetKind, def.Extra));
      planned.insert(rp.canonical);
      planned.insert(link.Path);
      plans.push_back(linkRewritePlan{rp.canonical, std::move(abs), std::move(*data), std::move(bytes)});
    }
  }
  return plans;
}

Result<std::pair<std::vector<ProjectMoves::stagedLinkRewrite>, std::vector<std::string>>>
ProjectMoves::stageLinkTargetRewrites(const base::Context& ctx, files::Store& st,
                                      const std::vector<linkRewritePlan>& plans) {
  using Out = std::pair<std::vector<stagedLinkRewrite>, std::vector<std::string>>;
  if (plans.empty()) return Out{};
  auto ts = ZAR_TRY(trash_.ensureStoreLocked());
  ZAR_CHECK(base::MkdirAll(trash::DirPath(core_.Root), 0755));

  std::vector<stagedLinkRewrite> staged;
  std::vector<std::string> rewritten;
  auto undo = [&](Error first) REQUIRES(mainLock) -> Error {
    std::vector<Error> errs{std::move(first)};
    if (auto r = rollbackStagedLinkRewrites(*ts, staged); !r) errs.push_back(r.error());
    if (!rewritten.empty()) {
      if (auto r = index_.applyLocked(base::WithoutCancel(ctx), rewritten); !r) errs.push_back(r.error());
    }
    return errs.size() == 1 ? errs.front() : Join(std::move(errs));
  };

  for (const auto& plan : plans) {
    if (auto c = ctx.Err(); !c) return Fail(undo(c.error()));
    auto info = base::Lstat(plan.abs);
    if (!info) return Fail(undo(info.error()));
    auto item = newSupersededItem(trash_, {plan.linkPath, std::string(files::LastSegment(plan.linkPath)), info->size,
                                          base::Time::FromUnixNano(info->mtime_ns)});
    if (!item) return Fail(undo(item.error()));
    if (auto kept = keepSupersededCopy(trash_, *ts, *item, plan.abs, base::Context::Background()); !kept) {
      return Fail(undo(kept.error()));
    }
    staged.push_back(stagedLinkRewrite{plan.linkPath, plan.abs, plan.prevData, item->ID});
    rewritten.push_back(plan.linkPath);
    // Through a temporary file and a rename, as every link write of the engine: a
    // reader, or a crash, never meets half a definition.
    if (auto w = ProjectLinks::writeLinkAtomically(plan.abs, plan.newData, info->mode & 07777); !w) {
      return Fail(undo(w.error()));
    }
    auto parsed = files::ParseZarPath(plan.linkPath);
    const std::string volume = parsed && !parsed->Volume.empty() ? parsed->Volume : "home";
    // A rewrite may keep the old size and, within the clock's resolution, the old time:
    // the row goes, so the relocation's re-inspection reads the link afresh.
    if (auto del = st.DeleteVolume(volume, plan.linkPath); !del) return Fail(undo(del.error()));
  }
  return Out{std::move(staged), std::move(rewritten)};
}

Status ProjectMoves::rollbackStagedLinkRewrites(trash::Store& ts, const std::vector<stagedLinkRewrite>& staged) {
  std::vector<Error> errs;
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    uint32_t perm = 0644;
    if (auto info = base::Lstat(it->abs)) perm = info->mode & 07777;
    if (auto st = ProjectLinks::writeLinkAtomically(it->abs, it->prevData, perm); !st) {
      // The history entry stays, so the previous bytes are still in the trash.
      errs.push_back(Errorf("restore link %s: %w", it->linkPath, st.error()));
      continue;
    }
    if (it->trashID.empty()) continue;
    if (auto st = ts.Delete(it->trashID); !st) {
      errs.push_back(Errorf("remove staged link history %s: %w", it->linkPath, st.error()));
      continue;
    }
    if (auto st = base::RemoveAll(trash::PayloadPath(core_.Root, it->trashID)); !st) {
      errs.push_back(Errorf("remove staged link payload %s: %w", it->linkPath, st.error()));
    }
  }
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return {};
}

}  // namespace zar::app
