// Applying changed paths to the index without a full scan: each path becomes a new
// folder, a new or changed file, an unchanged file, a path the watch rules skip, or a
// path that vanished; the index rows, the directory set, the record cache and the side
// stores follow, and one "watch" event sums the call up.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/index/file_index.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/scanning.h"
#include "app/types/typed_index.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "doctypes/registry.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// The volume a path belongs to before it is resolved; paths that do not parse go with
// the home volume and are skipped when they fail to resolve.
std::string pathVolume(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume.empty()) return "home";
  return parsed->Volume;
}

}  // namespace

// One call of applyLocked over the paths of one index store.
struct ApplyRun {
  FileIndex& e;
  const base::Context& ctx;
  std::shared_ptr<files::Store> st;
  std::vector<std::string>& changed;
  std::set<std::string>& seen;
  std::vector<FileIndex::linkTargetRef> targets;
  std::vector<std::string> volumes;  // volumes with a changed path, first seen first
  // The link-target roots, listed once per call rather than once per inspected file.
  std::optional<std::vector<files::VolumeRoot>> roots;
  const std::map<std::string, files::KnownContent>* known = nullptr;

  void noteChanged(const resolvedPath& rp) {
    changed.push_back(rp.canonical);
    if (std::find(volumes.begin(), volumes.end(), rp.volume) == volumes.end()) volumes.push_back(rp.volume);
  }

  bool offline(const resolvedPath& rp) { return e.core_.volumeStateLocked(rp.volume, rp.root) == "offline"; }

  bool dirKnown(const resolvedPath& rp) const { return e.core_.dirs_.contains(Core::knownDirKey(rp.volume, rp.rel)); }

  // The rows of a folder that is gone (or now skipped) and everything below it.
  Status removeTree(const resolvedPath& rp, bool add_target) {
    ZAR_CHECK(st->DeletePrefixVolume(rp.volume, rp.canonical));
    e.core_.dropDirPrefixVol(rp.volume, rp.rel);
    e.core_.filterCache([&](const files::Record& r) { return !Core::cachePathUnder(rp.canonical, rp.rel, r); });
    e.core_.sideStores().dropPathLocked(rp.canonical, true);
    e.core_.dropThumbsLocked(rp.canonical, true);
    e.dropDoc(rp, true);
    noteChanged(rp);
    if (add_target) targets.push_back({rp.canonical, true});
    return {};
  }

  // The row of one file that is gone (or now skipped); no row changes nothing.
  Status removeOne(const resolvedPath& rp, bool add_target) {
    auto row = getIndexRecord(*st, rp);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    ZAR_CHECK(st->DeleteVolume(rp.volume, (*row)->Path));
    e.core_.filterCache([&](const files::Record& r) { return !Core::cachePathEqual(rp.canonical, rp.rel, r); });
    e.core_.sideStores().dropPathLocked(rp.canonical, false);
    e.core_.dropThumbsLocked(rp.canonical, false);
    e.dropDoc(rp, false);
    noteChanged(rp);
    if (add_target && !(*row)->LinkOK) targets.push_back({rp.canonical, false});
    return {};
  }

  Status applyGone(const resolvedPath& rp) {
    // A vanished path on an unreachable volume is not taken as deleted.
    if (offline(rp)) return {};
    bool tree = dirKnown(rp);
    if (!tree) {
      auto below = st->HasPrefixVolume(rp.volume, rp.canonical);
      if (!below) return Fail(below.error());
      tree = *below;
    }
    return tree ? removeTree(rp, true) : removeOne(rp, true);
  }

  // Like applyGone, but only the directory set decides on a tree, and link targets are
  // left alone: the path may still exist, it is just no longer indexed.
  Status dropTracked(const resolvedPath& rp) {
    if (offline(rp)) return {};
    return dirKnown(rp) ? removeTree(rp, false) : removeOne(rp, false);
  }

  Status step(const std::string& path) {
    ZAR_CHECK(ctx.Err());
    auto resolved = e.core_.resolveNameLocked(path);
    if (!resolved) return {};
    resolvedPath rp = std::move(*resolved);
    // Virtual members have no file on disk and no row of their own.
    if (rp.isVirtual || rp.rel.empty()) return {};
    if (!seen.insert(rp.canonical).second) return {};
    if (files::SkipWatch(rp.rel, e.core_.cfg_.Scan)) return dropTracked(rp);

    auto info = base::Lstat(rp.abs);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return applyGone(rp);
      return {};
    }
    if (info->IsSymlink() && e.core_.cfg_.Scan.FollowSymlinks) {
      if (auto target = base::Stat(rp.abs)) info = *target;
    }

    if (info->IsDir()) {
      if (!e.core_.dirs_.insert(Core::knownDirKey(rp.volume, rp.rel)).second) return {};
      noteChanged(rp);
      targets.push_back({rp.canonical, false});
      auto names = base::ReadDirNames(rp.abs);
      if (!names) return {};
      for (const auto& name : *names) {
        ZAR_CHECK(step(files::FormatZarPath(rp.volume, rp.rel + "/" + name)));
      }
      return {};
    }
    return applyFile(rp, *info);
  }

  Status applyFile(const resolvedPath& rp, const base::FileInfo& info) {
    e.core_.addParentDirs(rp.volume, rp.rel);
    auto row = getIndexRecord(*st, rp);
    if (!row) return Fail(row.error());
    if (*row && (*row)->Size == info.size && (*row)->Modified == base::Time::FromUnixNano(info.mtime_ns)) return {};

    files::Scanner sc;
    if (!roots) roots = refCheckRootsLocked(e.core_);
    configureVolumeScanner(e.core_, sc, rp.root, rp.volume, *roots, e.core_.cfg_);
    // Inspection (hashing, media probes, text extraction) may be slow: the engine's lock
    // is released meanwhile and nothing read before is looked at again afterwards.
    const files::KnownContent* vouched = nullptr;
    if (known) {
      if (auto it = known->find(rp.canonical); it != known->end()) vouched = &it->second;
    }
    e.core_.mu_.unlock();
    auto rec = sc.InspectOne(rp.rel, vouched);
    e.core_.mu_.lock();
    if (!rec) {
      if (rec.error().Is(base::ErrNotExist)) return applyGone(rp);
      return {};
    }
    ZAR_CHECK(st->Upsert(*rec));
    ZAR_CHECK(e.core_.refreshCacheRecord(*st, rp));
    e.core_.sideStores().changedPathLocked(rp.canonical);
    e.core_.dropThumbsLocked(rp.canonical, false);
    if (rec->LinkOK) {
      e.dropDoc(rp, false);
    } else {
      auto reg = e.core_.typeReg();
      if (reg && reg->Match(rp.rel)) {
        e.crunchDoc(rp, rec->Modified);
      } else {
        e.dropDoc(rp, false);
      }
      targets.push_back({rp.canonical, false});
    }
    noteChanged(rp);
    return {};
  }
};

Result<IndexEvent> FileIndex::Apply(const base::Context& ctx, const std::vector<std::string>& paths) {
  if (core_.isClosing()) return Fail(ErrClosing);
  Result<IndexEvent> ev;
  {
    std::lock_guard lk(core_.mu_);
    ev = applyLocked(ctx, paths);
  }
  if (ev && !ev->Reason.empty()) core_.events().publish(*ev);
  return ev;
}

Result<IndexEvent> FileIndex::applyLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                          const std::map<std::string, files::KnownContent>* known) {
  if (core_.isClosing()) return Fail(ErrClosing);
  ZAR_CHECK(ctx.Err());

  // Each path is written to the store of its own volume: paths are grouped by store,
  // in the order each store is first met, keeping the given order inside a group.
  struct Group {
    std::shared_ptr<files::Store> st;
    std::vector<std::string> paths;
  };
  std::vector<Group> groups;
  for (const auto& path : paths) {
    auto st = core_.ensureVolumeIndexLocked(pathVolume(path), true);
    if (!st) return Fail(st.error());
    if (!*st) return Fail(Error("index store is not available"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.st == *st; });
    if (it == groups.end()) {
      groups.push_back(Group{*st, {}});
      it = std::prev(groups.end());
    }
    it->paths.push_back(path);
  }
  ZAR_CHECK(core_.ensureDirs());

  std::vector<std::string> changed;
  std::set<std::string> seen;
  std::vector<ApplyRun> runs;
  runs.reserve(groups.size());
  for (auto& g : groups) {
    runs.push_back(ApplyRun{*this, ctx, g.st, changed, seen, {}, {}, std::nullopt, known});
    for (const auto& path : g.paths) ZAR_CHECK(runs.back().step(path));
  }
  if (changed.empty()) return IndexEvent{};

  for (auto& run : runs) {
    if (!run.targets.empty()) ZAR_CHECK(reResolveLinksReferencingTargets(ctx, *run.st, run.targets));
  }
  // Every store that took a change gets the summary of each of its changed volumes;
  // the event counts those of the first.
  std::vector<Core::indexTouch> touched;
  for (auto& run : runs) {
    for (const auto& volume : run.volumes) touched.push_back(Core::indexTouch{run.st, volume});
  }
  auto ev = core_.commitIndex(touched, changed, "watch");
  if (!ev) return Fail(ev.error());
  if (auto st = TouchVectorIndexes(changed); !st) {
    return Fail(Errorf("file index updated, but vector update was not queued: %w", st.error()));
  }
  return ev;
}

// Only the home volume's typed documents are kept in types.sqlite.
void FileIndex::dropDoc(const resolvedPath& rp, bool prefix) {
  if (rp.volume == "home") app::dropDoc(core_, rp.rel, prefix);
}
void FileIndex::crunchDoc(const resolvedPath& rp, base::Time modified) {
  if (rp.volume == "home") app::crunchDoc(core_, rp.rel, modified);
}
// No vector index in this engine: this step does nothing.
Status FileIndex::TouchVectorIndexes(const std::vector<std::string>&) { return {}; }

}  // namespace zar::app
