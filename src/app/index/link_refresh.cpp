// Refreshing the index rows of managed links whose targets changed: every link file
// that records a changed path (or, for a folder, a path below it) is inspected again,
// so its link state follows moves, deletions and returns of its target.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/index/file_index.h"
#include "app/index/scanning.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/docs/linkformat.h"
#include "files/index/store.h"
#include "files/refs/backlinks.h"
#include "files/scan/scanner.h"

namespace zar::app {

Status FileIndex::reResolveLinksReferencingTargets(const base::Context& ctx, files::Store& st,
                                                   const std::vector<linkTargetRef>& targets) {
  if (targets.empty()) return {};
  std::vector<files::TargetMove> moves;
  moves.reserve(targets.size());
  for (const auto& t : targets) moves.push_back(files::TargetMove{t.path, t.prefix});
  std::vector<files::LinkTargetBacklink> found;
  ZAR_CHECK(files::LinksReferencingTargetMoves(st, moves, found));
  std::vector<std::string> links;
  std::set<std::string> seen;
  for (auto& f : found) {
    if (seen.insert(f.Path).second) links.push_back(std::move(f.Path));
  }
  if (links.empty()) return {};
  return reinspectLinksLocked(ctx, st, links);
}

Status FileIndex::reinspectLinksLocked(const base::Context& ctx, files::Store& st,
                                       const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    ZAR_CHECK(ctx.Err());
    auto rp = core_.resolveNameLocked(path);
    if (!rp || rp->isVirtual) continue;
    auto prev = getIndexRecord(st, *rp);
    std::optional<files::Record> before = prev ? *prev : std::nullopt;
    auto info = base::Lstat(rp->abs);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) continue;
      return Fail(info.error());
    }
    files::Scanner sc;
    configureVolumeScanner(listeners_, sc, rp->root, rp->volume, refCheckRootsLocked(core_), core_.cfgLocked());
    // Inspection reads (and may hash) the file: the engine's lock is released meanwhile.
    auto rec = core_.withLockReleased([&] { return sc.InspectOne(rp->rel); });
    // Closed meanwhile: nothing of the index may be touched any more.
    if (!core_.storeOpenLocked()) {
      if (!rec) return Fail(rec.error());
      return {};
    }
    if (!rec) {
      if (rec.error().Is(base::ErrNotExist)) continue;
      return Fail(rec.error());
    }
    ZAR_CHECK(st.Upsert(*rec));
    ZAR_CHECK(core_.refreshCacheRecord(st, *rp));
    core_.sideStores().changedPathLocked(rp->canonical);
    const bool was_ok = before && before->Link && before->Link->State == files::LinkOK;
    const bool now_ok = rec->Link && rec->Link->State == files::LinkOK;
    if (was_ok && rec->LinkOK && !now_ok && !before->Link->Resolved.empty()) core_.sideStores().changedPathLocked(before->Link->Resolved);
    notifyIndexedLocked(IndexedPath{*rp, IndexedHow::Relinked, rec->Modified, rec->LinkOK});
  }
  return {};
}


}  // namespace zar::app
