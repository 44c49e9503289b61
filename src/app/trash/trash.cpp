// The trash move, restore and purge. Every target is checked before anything moves;
// then each one in turn is moved to its payload path, recorded and dropped from the
// index of its own volume, and a failure puts that one target back and stops there.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"

namespace zar::app {

namespace {

using Items = std::vector<trash::Item>;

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
  auto ts = ZAR_TRY(rows_.ensureStoreLocked());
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

Status ProjectTrash::Purge(const base::Context& ctx, const std::vector<std::string>& ids,
                           const PurgeProgress& progress) {
  auto lk = core_.lock();
  return purgeLocked(ctx, ids, progress);
}

// ---- The trash move ----

namespace {

// Whether one path equals another or lies inside it, found in n log n: with '/' sorted
// before every other byte, each path's tree follows it directly, so comparing
// neighbours suffices.
bool anyOverlap(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) {
    std::string k = files::MustSlash(p);
    if (k.empty()) return true;  // the root holds everything
    std::replace(k.begin(), k.end(), '/', '\0');
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    const std::string& outer = keys[i - 1];
    const std::string& inner = keys[i];
    if (inner == outer) return true;
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

Status ProjectTrash::refuseOverlap(const std::vector<std::string>& paths) {
  // The pairwise walk below names the pair callers have always been told of; it runs
  // only once an overlap is known to be there, so a long selection costs no n².
  if (!anyOverlap(paths)) return {};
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
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    std::string c = files::MustSlash(p);
    if (c.empty()) return {{}, Fail(files::ErrProjectRoot)};
    if (seen.insert(c).second) cleaned.push_back(std::move(c));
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
    std::unordered_set<std::string> canonical_seen;
    for (auto& t : targets) {
      if (canonical_seen.insert(t.rp.canonical).second) unique.push_back(std::move(t));
    }
    targets = std::move(unique);
    std::vector<std::string> canonical;
    for (const auto& t : targets) canonical.push_back(t.rp.canonical);
    if (auto st = refuseOverlap(canonical); !st) return {{}, st};
  }

  auto home = core_.ensureStore(true);
  if (!home) return {{}, Fail(home.error())};
  if (auto st = core_.ensureDirs(); !st) return {{}, st};
  auto ts = rows_.ensureStoreLocked();
  if (!ts) return {{}, Fail(ts.error())};
  if (auto st = base::MkdirAll(trash::DirPath(core_.Root), 0755); !st) return {{}, st};

  Items items;
  std::vector<std::string> changed;
  std::vector<storeChanges> changes;
  // The rows of every target go in one transaction per index once the targets have
  // moved, not in one per target: trashing many files costs what moving them does.
  struct filed {
    const trashed* t;
    std::string id, payload, stage;
  };
  struct pendingRows {
    std::shared_ptr<files::Store> st;
    std::vector<files::Store::Change> rows;
    std::vector<filed> targets;
  };
  std::vector<pendingRows> pending;
  auto one = [&](const trashed& t) REQUIRES(mainLock) -> Status {
    const std::string& canonical = t.rp.canonical;
    std::string id;
    if (auto pre = lookupTrashed(prep.ids, canonical)) {
      id = *pre;
    } else {
      id = ZAR_TRY(rows_.uniqueID());
    }
    int64_t size = 0;
    if (auto it = prep.sizes.find(canonical); it != prep.sizes.end()) {
      size = it->second;
    } else {
      size = ZAR_TRY(files::TreeSizeContext(base::WithoutCancel(ctx), t.abs));
    }
    const bool dir = t.info.IsDir();
    const std::string payload = trash::PayloadPath(core_.Root, id);
    // The rows live in the index of the target's own volume (a shard, or the shared
    // index under the volume's id); found before anything moves.
    auto vst = ZAR_TRY(core_.ensureVolumeIndexLocked(t.rp.volume, true));
    if (!vst) return Fail(Error("index store is not available"));

    std::string stage;
    if (auto copy = lookupTrashed(prep.staged, canonical)) {
      auto st_path = lookupTrashed(prep.stages, canonical);
      if (!st_path) return Fail(Errorf("missing Trash recovery stage for %s", canonical));
      stage = *st_path;
      ZAR_CHECK(files::RenameNoReplace(t.abs, stage));
      if (auto st = files::RenameNoReplace(*copy, payload); !st) {
        std::vector<Error> errs{st.error()};
        if (auto back = files::RenameNoReplace(stage, t.abs); !back) errs.push_back(back.error());
        return Fail(Join(std::move(errs)));
      }
    } else {
      ZAR_CHECK(files::relocate(t.abs, payload, false));
    }

    trash::Item item;
    item.ID = id;
    item.Original = canonical;
    item.Name = files::LastSegment(t.rp.rel);
    item.Kind = dir ? "dir" : "file";
    item.Size = size;
    item.TrashedAt = base::Time::Now();
    item.Reason = "removed";
    if (auto st = (*ts)->Insert(item); !st) {
      std::vector<Error> errs{st.error()};
      if (auto back = undoMove(t, payload, stage); !back) errs.push_back(back.error());
      return Fail(Join(std::move(errs)));
    }

    auto it = std::find_if(pending.begin(), pending.end(), [&](const pendingRows& p) { return p.st == vst; });
    if (it == pending.end()) {
      pending.push_back(pendingRows{vst, {}, {}});
      it = std::prev(pending.end());
    }
    appendIndexedRows(it->rows, t.rp, dir);
    it->targets.push_back(filed{&t, id, payload, stage});
    forgetIndexed(t.rp, dir);
    noteStore(changes, vst, t.rp, dir);
    items.push_back(std::move(item));
    changed.push_back(canonical);
    return {};
  };
  Status stopped;
  for (const auto& t : targets) {
    stopped = one(t);
    if (!stopped) break;
  }
  for (auto& p : pending) {
    if (auto st = p.st->ApplyChanges(p.rows); !st) {
      // None of this index's targets stays trashed: each goes back where it was.
      std::vector<Error> errs{st.error()};
      std::vector<std::string> again;
      for (auto f = p.targets.rbegin(); f != p.targets.rend(); ++f) {
        if (auto del = (*ts)->Delete(f->id); !del) errs.push_back(del.error());
        if (auto back = undoMove(*f->t, f->payload, f->stage); !back) errs.push_back(back.error());
        again.push_back(f->t->rp.canonical);
        std::erase_if(items, [&](const trash::Item& i) { return i.ID == f->id; });
      }
      if (auto re = index_.applyLocked(base::WithoutCancel(ctx), again); !re) errs.push_back(re.error());
      if (!stopped) errs.insert(errs.begin(), stopped.error());
      return {std::move(items), Fail(Join(std::move(errs)))};
    }
  }
  if (!stopped) return {std::move(items), stopped};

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

void ProjectTrash::appendIndexedRows(std::vector<files::Store::Change>& rows, const resolvedPath& rp, bool folder) {
  if (folder) {
    rows.push_back(files::Store::Change{std::nullopt, rp.volume, rp.canonical, true});
    return;
  }
  rows.push_back(files::Store::Change{std::nullopt, rp.volume, rp.canonical, false});
  // Rows written before paths were stored in canonical form carry the bare path.
  if (rp.volume == "home" && rp.rel != rp.canonical) {
    rows.push_back(files::Store::Change{std::nullopt, rp.volume, rp.rel, false});
  }
}

void ProjectTrash::forgetIndexed(const resolvedPath& rp, bool folder) {
  if (folder) {
    core_.dropDirPrefixVol(rp.volume, rp.rel);
    core_.filterCache([&](const files::Record& r) { return !Core::cachePathUnder(rp.canonical, rp.rel, r); });
  } else {
    core_.filterCache([&](const files::Record& r) { return !Core::cachePathEqual(rp.canonical, rp.rel, r); });
  }
  core_.sideStores().trashedPathLocked(rp.canonical, folder);
  // The trash announces this itself; the watcher, seeing the path go, must not again.
  index_.noteRemovedLocked(rp.canonical);
}

// ---- Restore and purge ----

std::pair<Items, Status> ProjectTrash::restoreLocked(const base::Context& ctx, const std::vector<std::string>& ids,
                                                     IndexEvent& ev) {
  ev = IndexEvent{};
  if (auto st = ctx.Err(); !st) return {{}, st};
  if (ids.empty()) return {{}, Status{}};
  auto ts = rows_.ensureStoreLocked();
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

namespace {

// The entries of a payload tree, the root included; none when it is gone.
int64_t countEntries(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  int64_t n = 1;
  if (!S_ISDIR(info.st_mode)) return n;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return n;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    n += countEntries(path + "/" + std::string(name));
  }
  ::closedir(dir);
  return n;
}

// Deletes a payload tree deepest first, counting each entry as it goes; a tree that is
// already gone is no error. What RemoveAll cannot tell: how far it is.
Status removeCounting(const std::string& path, const std::function<void()>& gone) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Fail(base::OsErr("lstat", path, errno));
  }
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return Fail(base::OsErr("open", path, errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) ZAR_CHECK(removeCounting(path + "/" + name, gone));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::OsErr("remove", path, errno));
  }
  gone();
  return {};
}

}  // namespace

Status ProjectTrash::purgeLocked(const base::Context& ctx, const std::vector<std::string>& ids,
                                 const PurgeProgress& progress) {
  ZAR_CHECK(ctx.Err());
  auto ts = ZAR_TRY(rows_.ensureStoreLocked());
  int64_t total = 0, gone = 0;
  if (progress) {
    for (const auto& id : ids) total += countEntries(trash::PayloadPath(core_.Root, id));
    progress(0, total);
  }
  for (const auto& id : ids) {
    // Between items a cancel stops the purge: the items taken are gone, the rest stay
    // whole in the trash.
    ZAR_CHECK(ctx.Err());
    auto item = ZAR_TRY(ts->Get(id));
    const std::string payload = trash::PayloadPath(core_.Root, item.ID);
    const std::string stage = trash::PurgeStagePath(core_.Root, item.ID);
    // The payload leaves the item's place in one rename before the row goes, so no
    // interruption leaves a listed item that would restore part of its tree; a stage
    // left by a killed purge goes at the next open. A payload already gone is no reason
    // to keep the row.
    if (::rename(payload.c_str(), stage.c_str()) != 0 && errno != ENOENT) {
      return Fail(base::OsErr("rename", payload, errno));
    }
    ZAR_CHECK(ts->Delete(item.ID));
    const bool dir = item.Kind == "dir";
    // What the trash kept for a restore goes with the item.
    core_.sideStores().dropPathLocked(item.Original, dir);
    if (progress) {
      ZAR_CHECK(removeCounting(stage, [&] { progress(++gone, total); }));
    } else {
      ZAR_CHECK(base::RemoveAll(stage));
    }
  }
  return {};
}

Status ProjectTrash::removePurgeStagesOnOpen() {
  const std::string dir = trash::DirPath(core_.Root);
  auto entries = base::ReadDir(dir);
  if (!entries) return entries.error().Is(base::ErrNotExist) ? Status{} : Status(Fail(entries.error()));
  auto lk = core_.lock();
  std::shared_ptr<trash::Store> ts;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(trash::kPurgeStagePrefix)) continue;
    const std::string id = e.name.substr(trash::kPurgeStagePrefix.size());
    const std::string stage = base::Join(dir, e.name);
    if (!ts) ts = ZAR_TRY(rows_.ensureStoreLocked());
    // Killed between the rename and the row: the item is still listed, so its payload
    // goes back whole. Otherwise the purge had taken it, and its bytes go now.
    auto item = ts->Get(id);
    if (item) {
      const std::string payload = trash::PayloadPath(core_.Root, id);
      if (::rename(stage.c_str(), payload.c_str()) != 0) return Fail(base::OsErr("rename", stage, errno));
      continue;
    }
    if (!item.error().Is(trash::ErrNotFound)) return Fail(item.error());
    ZAR_CHECK(base::RemoveAll(stage));
  }
  return {};
}

bool ProjectTrash::purgeStagesLeft() const {
  auto entries = base::ReadDir(trash::DirPath(core_.Root));
  if (!entries) return !entries.error().Is(base::ErrNotExist);
  for (const auto& e : *entries) {
    if (e.name.starts_with(trash::kPurgeStagePrefix)) return true;
  }
  return false;
}

}  // namespace zar::app
