// The trash move, restore and purge. Every target is checked before anything moves;
// then each one in turn is moved to its payload path, recorded and dropped from the
// index of its own volume, and a failure puts that one target back and stops there.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "app/trash/project_trash.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"

namespace zar::app {

namespace {

using Items = std::vector<trash::Item>;

// The last segment of a path within its volume.
std::string trashedName(std::string_view rel) {
  size_t cut = rel.rfind('/');
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

std::optional<std::string> lookupTrashed(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The index stores a change touched, in first-met order, with the link targets of each.
struct storeChanges {
  std::shared_ptr<files::Store> st;
  std::vector<std::string> volumes;
  std::vector<FileIndex::linkTargetRef> targets;
};

void noteStore(std::vector<storeChanges>& out, const std::shared_ptr<files::Store>& st, const resolvedPath& rp,
               bool prefix) {
  auto it = std::find_if(out.begin(), out.end(), [&](const storeChanges& c) { return c.st == st; });
  if (it == out.end()) {
    out.push_back(storeChanges{st, {}, {}});
    it = std::prev(out.end());
  }
  if (std::find(it->volumes.begin(), it->volumes.end(), rp.volume) == it->volumes.end()) {
    it->volumes.push_back(rp.volume);
  }
  it->targets.push_back(FileIndex::linkTargetRef{rp.canonical, prefix});
}

// What commitIndex stamps: the home summary in the shared index first (its counts are
// the event's), then the summary of every other volume a target came from, in its own
// index, so the volume's file count follows the change.
std::vector<Core::indexTouch> commitTouches(const std::shared_ptr<files::Store>& home,
                                            const std::vector<storeChanges>& changes) {
  std::vector<Core::indexTouch> touched{{home, "home"}};
  for (const auto& c : changes) {
    for (const auto& v : c.volumes) {
      if (!(c.st == home && v == "home")) touched.push_back(Core::indexTouch{c.st, v});
    }
  }
  return touched;
}

}  // namespace

// ---- Public operations ----

std::pair<Items, Status> ProjectTrash::Trash(const base::Context& ctx, const std::vector<std::string>& paths) {
  IndexEvent ev;
  std::pair<Items, Status> out;
  {
    auto lk = core_.lock();
    out = trashWithSizesLocked(ctx, paths, trashPrepared{}, ev);
  }
  if (out.second && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

Result<Items> ProjectTrash::TrashList(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto lk = core_.lock();
  auto ts = ZAR_TRY(core_.ensureTrashStore());
  return ts->All();
}

std::pair<Items, Status> ProjectTrash::Restore(const base::Context& ctx, const std::vector<std::string>& ids) {
  IndexEvent ev;
  std::pair<Items, Status> out;
  {
    auto lk = core_.lock();
    out = restoreLocked(ctx, ids, ev);
  }
  if (out.second && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

Status ProjectTrash::Purge(const base::Context& ctx, const std::vector<std::string>& ids) {
  auto lk = core_.lock();
  return purgeLocked(ctx, ids);
}

// ---- The trash move ----

Status ProjectTrash::refuseOverlap(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < paths.size(); ++j) {
      if (i != j && files::InsideTree(paths[i], paths[j])) {
        return Fail(Errorf("cannot operate on %s together with %s", paths[i], paths[j]));
      }
    }
  }
  return {};
}

std::pair<Items, Status> ProjectTrash::trashWithSizesLocked(const base::Context& ctx,
                                                            const std::vector<std::string>& paths,
                                                            const trashPrepared& prep, IndexEvent& ev) {
  ev = IndexEvent{};
  if (auto st = ctx.Err(); !st) return {{}, st};

  std::vector<std::string> cleaned;
  for (const auto& p : paths) {
    std::string c = files::MustSlash(p);
    if (c.empty()) return {{}, Fail(files::ErrProjectRoot)};
    if (std::find(cleaned.begin(), cleaned.end(), c) == cleaned.end()) cleaned.push_back(std::move(c));
  }
  if (auto st = refuseOverlap(cleaned); !st) return {{}, st};

  std::vector<trashed> targets;
  for (const auto& c : cleaned) {
    // The entry goes to the Trash, never what a link of it leads to.
    auto w = core_.writableEntryLocked(c);
    if (!w) return {{}, Fail(w.error())};
    auto info = base::Lstat(w->first);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return {{}, Fail(files::ErrNotFound)};
      return {{}, Fail(info.error())};
    }
    if (auto st = core_.editing().refusePathMutationLocked(w->second.canonical); !st) return {{}, st};
    targets.push_back(trashed{std::move(w->second), std::move(w->first), *info});
  }
  // Two spellings of one path ("a.txt" and "@home/a.txt") are one target, and a folder
  // with a path inside it is refused however either is spelled: the cleaned forms
  // alone would let the second move find its entry gone.
  {
    std::vector<trashed> unique;
    for (auto& t : targets) {
      bool seen = std::any_of(unique.begin(), unique.end(),
                              [&](const trashed& u) { return u.rp.canonical == t.rp.canonical; });
      if (!seen) unique.push_back(std::move(t));
    }
    targets = std::move(unique);
    std::vector<std::string> canonical;
    for (const auto& t : targets) canonical.push_back(t.rp.canonical);
    if (auto st = refuseOverlap(canonical); !st) return {{}, st};
  }

  auto home = core_.ensureStore(true);
  if (!home) return {{}, Fail(home.error())};
  if (auto st = core_.ensureDirs(); !st) return {{}, st};
  auto ts = core_.ensureTrashStore();
  if (!ts) return {{}, Fail(ts.error())};
  if (auto st = base::MkdirAll(trash::DirPath(core_.Root), 0755); !st) return {{}, st};

  Items items;
  std::vector<std::string> changed;
  std::vector<storeChanges> changes;
  for (const auto& t : targets) {
    const std::string& canonical = t.rp.canonical;
    std::string id;
    if (auto pre = lookupTrashed(prep.ids, canonical)) {
      id = *pre;
    } else {
      auto drawn = core_.uniqueTrashID();
      if (!drawn) return {std::move(items), Fail(drawn.error())};
      id = std::move(*drawn);
    }
    int64_t size = 0;
    if (auto it = prep.sizes.find(canonical); it != prep.sizes.end()) {
      size = it->second;
    } else {
      auto n = files::TreeSizeContext(base::WithoutCancel(ctx), t.abs);
      if (!n) return {std::move(items), Fail(n.error())};
      size = *n;
    }
    const bool dir = t.info.IsDir();
    const std::string payload = trash::PayloadPath(core_.Root, id);

    std::string stage;
    if (auto copy = lookupTrashed(prep.staged, canonical)) {
      auto st_path = lookupTrashed(prep.stages, canonical);
      if (!st_path) return {std::move(items), Fail(Errorf("missing Trash recovery stage for %s", canonical))};
      stage = *st_path;
      if (auto st = files::RenameNoReplace(t.abs, stage); !st) return {std::move(items), st};
      if (auto st = files::RenameNoReplace(*copy, payload); !st) {
        std::vector<Error> errs{st.error()};
        if (auto back = files::RenameNoReplace(stage, t.abs); !back) errs.push_back(back.error());
        return {std::move(items), Fail(Join(std::move(errs)))};
      }
    } else if (auto st = files::relocate(t.abs, payload, false); !st) {
      return {std::move(items), st};
    }

    trash::Item item;
    item.ID = id;
    item.Original = canonical;
    item.Name = trashedName(t.rp.rel);
    item.Kind = dir ? "dir" : "file";
    item.Size = size;
    item.TrashedAt = base::Time::Now();
    item.Reason = "removed";
    if (auto st = (*ts)->Insert(item); !st) {
      std::vector<Error> errs{st.error()};
      if (auto back = undoMove(t, payload, stage); !back) errs.push_back(back.error());
      return {std::move(items), Fail(Join(std::move(errs)))};
    }

    // The rows live in the index of the target's own volume (a shard, or the shared
    // index under the volume's id).
    std::shared_ptr<files::Store> vst;
    Status dropped = [&]() -> Status {
      vst = ZAR_TRY(core_.ensureVolumeIndexLocked(t.rp.volume, true));
      if (!vst) return Fail(Error("index store is not available"));
      return dropIndexed(*vst, t.rp, dir);
    }();
    if (!dropped) {
      std::vector<Error> errs{dropped.error()};
      if (auto st = (*ts)->Delete(id); !st) errs.push_back(st.error());
      if (auto st = undoMove(t, payload, stage); !st) errs.push_back(st.error());
      if (auto st = index_.applyLocked(base::WithoutCancel(ctx), {canonical}); !st) errs.push_back(st.error());
      return {std::move(items), Fail(Join(std::move(errs)))};
    }
    noteStore(changes, vst, t.rp, dir);
    items.push_back(std::move(item));
    changed.push_back(canonical);
  }

  for (auto& c : changes) {
    if (auto st = index_.reResolveLinksReferencingTargets(ctx, *c.st, c.targets); !st) return {std::move(items), st};
  }
  auto committed = core_.commitIndex(commitTouches(*home, changes), changed, "trash");
  if (!committed) return {std::move(items), Fail(committed.error())};
  ev = std::move(*committed);
  return {std::move(items), Status{}};
}

Status ProjectTrash::undoMove(const trashed& t, const std::string& payload, const std::string& stage) {
  if (stage.empty()) return files::relocate(payload, t.abs, false);
  std::vector<Error> errs;
  if (auto st = base::RemoveAll(payload); !st) errs.push_back(st.error());
  if (auto st = files::RenameNoReplace(stage, t.abs); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return {};
}

Status ProjectTrash::dropIndexed(files::Store& st, const resolvedPath& rp, bool folder) {
  if (folder) {
    ZAR_CHECK(st.DeletePrefixVolume(rp.volume, rp.canonical));
    core_.dropDirPrefixVol(rp.volume, rp.rel);
    core_.filterCache([&](const files::Record& r) { return !Core::cachePathUnder(rp.canonical, rp.rel, r); });
  } else {
    ZAR_CHECK(deleteIndexRecord(st, rp));
    core_.filterCache([&](const files::Record& r) { return !Core::cachePathEqual(rp.canonical, rp.rel, r); });
  }
  dropThumbsLocked(rp.canonical, folder);
  // The trash announces this itself; the watcher, seeing the path go, must not again.
  index_.noteRemovedLocked(rp.canonical);
  return {};
}

// ---- Restore and purge ----

std::pair<Items, Status> ProjectTrash::restoreLocked(const base::Context& ctx, const std::vector<std::string>& ids,
                                                     IndexEvent& ev) {
  ev = IndexEvent{};
  if (auto st = ctx.Err(); !st) return {{}, st};
  if (ids.empty()) return {{}, Status{}};
  auto ts = core_.ensureTrashStore();
  if (!ts) return {{}, Fail(ts.error())};
  auto home = core_.ensureStore(true);
  if (!home) return {{}, Fail(home.error())};
  if (auto st = core_.ensureDirs(); !st) return {{}, st};

  Items items;
  std::vector<resolvedPath> restored;
  for (const auto& id : ids) {
    auto item = (*ts)->Get(id);
    if (!item) return {std::move(items), Fail(item.error())};
    auto rp = core_.ensureWritableParentLocked(item->Original);
    if (!rp) return {std::move(items), Fail(rp.error())};
    auto dest = files::WritableZarPath(rp->root, rp->volume, rp->rel);
    if (!dest) return {std::move(items), Fail(dest.error())};
    if (auto st = core_.editing().refusePathMutationLocked(rp->canonical); !st) return {std::move(items), st};
    if (auto there = base::Lstat(*dest); there) {
      return {std::move(items), Fail(Errorf("%w: %s", ErrDestinationExists, rp->canonical))};
    } else if (!there.error().Is(base::ErrNotExist)) {
      return {std::move(items), Fail(there.error())};
    }
    const std::string payload = trash::PayloadPath(core_.Root, item->ID);
    if (auto st = files::relocate(payload, *dest, false); !st) return {std::move(items), st};
    if (auto st = (*ts)->Delete(item->ID); !st) {
      (void)files::relocate(*dest, payload, false);
      return {std::move(items), st};
    }
    items.push_back(std::move(*item));
    restored.push_back(std::move(*rp));
  }

  std::vector<std::string> changed;
  for (const auto& rp : restored) changed.push_back(rp.canonical);
  if (auto applied = index_.applyLocked(ctx, changed); !applied) return {std::move(items), Fail(applied.error())};

  std::vector<storeChanges> changes;
  for (size_t i = 0; i < restored.size(); ++i) {
    auto vst = core_.ensureVolumeIndexLocked(restored[i].volume, true);
    if (!vst) return {std::move(items), Fail(vst.error())};
    if (*vst) noteStore(changes, *vst, restored[i], items[i].Kind == "dir");
  }
  for (auto& c : changes) {
    if (auto st = index_.reResolveLinksReferencingTargets(ctx, *c.st, c.targets); !st) return {std::move(items), st};
  }
  auto committed = core_.commitIndex(commitTouches(*home, changes), changed, "restore");
  if (!committed) return {std::move(items), Fail(committed.error())};
  ev = std::move(*committed);
  return {std::move(items), Status{}};
}

Status ProjectTrash::purgeLocked(const base::Context& ctx, const std::vector<std::string>& ids) {
  ZAR_CHECK(ctx.Err());
  auto ts = ZAR_TRY(core_.ensureTrashStore());
  for (const auto& id : ids) {
    auto item = ZAR_TRY(ts->Get(id));
    // A payload already gone is no reason to keep the row.
    ZAR_CHECK(base::RemoveAll(trash::PayloadPath(core_.Root, item.ID)));
    ZAR_CHECK(ts->Delete(item.ID));
    const bool dir = item.Kind == "dir";
    core_.dropTagMembershipsLocked(item.Original, dir);
    core_.dropCoversLocked(item.Original, dir);
  }
  return {};
}

// ---- Thumbnails ----

void ProjectTrash::dropThumbsLocked(std::string_view canonical, bool prefix) {
  core_.dropThumbsLocked(canonical, prefix);
}

}  // namespace zar::app
