// Applying changed paths to the index without a full scan: each path becomes a new
// folder, a new or changed file, an unchanged file, a path the watch rules skip, or a
// path that vanished; the index rows, the directory set, the record cache and the side
// stores follow, and one "watch" event sums the call up.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/errors.h"
#include "app/scanning.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "doctypes/registry.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// Events list at most this many paths; vector queueing still gets every one.
constexpr size_t kMaxEventPaths = 64;

std::string homeIfEmpty(std::string_view volume) { return volume.empty() ? "home" : std::string(volume); }

// The volume a path belongs to before it is resolved; paths that do not parse go with
// the home volume and are skipped when they fail to resolve.
std::string pathVolume(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume.empty()) return "home";
  return parsed->Volume;
}

bool startsWithDir(std::string_view s, std::string_view dir) {
  return !dir.empty() && s.size() > dir.size() && base::HasPrefix(s, dir) && s[dir.size()] == '/';
}

// The volume of a canonical path when it parses, else none (no volume check).
std::optional<std::string> canonicalVolume(std::string_view canonical) {
  auto parsed = files::ParseZarPath(canonical);
  if (!parsed || !base::HasPrefix(base::TrimSpace(canonical), "@")) return std::nullopt;
  return homeIfEmpty(parsed->Volume);
}

}  // namespace

// One call of applyLocked over the paths of one index store.
struct ApplyRun {
  Engine& e;
  const base::Context& ctx;
  std::shared_ptr<files::Store> st;
  std::vector<std::string>& changed;
  std::set<std::string>& seen;
  std::vector<Engine::linkTargetRef> targets;
  std::vector<std::string> volumes;  // volumes with a changed path, first seen first
  // The link-target roots, listed once per call rather than once per inspected file.
  std::optional<std::vector<files::VolumeRoot>> roots;

  void noteChanged(const resolvedPath& rp) {
    changed.push_back(rp.canonical);
    if (std::find(volumes.begin(), volumes.end(), rp.volume) == volumes.end()) volumes.push_back(rp.volume);
  }

  bool offline(const resolvedPath& rp) { return e.volumeStateLocked(rp.volume, rp.root) == "offline"; }

  bool dirKnown(const resolvedPath& rp) const { return e.dirs_.contains(Engine::knownDirKey(rp.volume, rp.rel)); }

  // The rows of a folder that is gone (or now skipped) and everything below it.
  Status removeTree(const resolvedPath& rp, bool add_target) {
    ZAR_CHECK(st->DeletePrefixVolume(rp.volume, rp.canonical));
    e.dropDirPrefixVol(rp.volume, rp.rel);
    e.filterCache([&](const files::Record& r) { return !Engine::cachePathUnder(rp.canonical, rp.rel, r); });
    e.dropTagMemberships(rp.canonical, true);
    e.dropThumbsLocked(rp.canonical, true);
    e.dropCovers(rp.canonical, true);
    e.dropDoc(rp.rel, true);
    noteChanged(rp);
    if (add_target) targets.push_back({rp.rel, true});
    return {};
  }

  // The row of one file that is gone (or now skipped); no row changes nothing.
  Status removeOne(const resolvedPath& rp, bool add_target) {
    auto row = getIndexRecord(*st, rp);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    ZAR_CHECK(st->DeleteVolume(rp.volume, (*row)->Path));
    e.filterCache([&](const files::Record& r) { return !Engine::cachePathEqual(rp.canonical, rp.rel, r); });
    e.dropTagMemberships(rp.canonical, false);
    e.dropThumbsLocked(rp.canonical, false);
    e.dropCovers(rp.canonical, false);
    e.dropDoc(rp.rel, false);
    noteChanged(rp);
    if (add_target && !(*row)->LinkOK) targets.push_back({rp.rel, false});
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
    auto resolved = e.resolveLocked(path);
    if (!resolved) return {};
    resolvedPath rp = std::move(*resolved);
    // Virtual members have no file on disk and no row of their own.
    if (rp.isVirtual || rp.rel.empty()) return {};
    if (!seen.insert(rp.canonical).second) return {};
    if (files::SkipWatch(rp.rel, e.cfg_.Scan)) return dropTracked(rp);

    auto info = base::Lstat(rp.abs);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return applyGone(rp);
      return {};
    }
    if (info->IsSymlink() && e.cfg_.Scan.FollowSymlinks) {
      if (auto target = base::Stat(rp.abs)) info = *target;
    }

    if (info->IsDir()) {
      if (!e.dirs_.insert(Engine::knownDirKey(rp.volume, rp.rel)).second) return {};
      noteChanged(rp);
      targets.push_back({rp.rel, false});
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
    e.addParentDirs(rp.volume, rp.rel);
    auto row = getIndexRecord(*st, rp);
    if (!row) return Fail(row.error());
    if (*row && (*row)->Size == info.size && (*row)->Modified == base::Time::FromUnixNano(info.mtime_ns)) return {};

    files::Scanner sc;
    if (!roots) roots = refCheckRootsLocked(e);
    configureVolumeScanner(e, sc, rp.root, rp.volume, *roots, e.cfg_);
    // Inspection (hashing, media probes, text extraction) may be slow: the engine's lock
    // is released meanwhile and nothing read before is looked at again afterwards.
    e.mu_.unlock();
    auto rec = sc.InspectOne(rp.rel);
    e.mu_.lock();
    if (!rec) {
      if (rec.error().Is(base::ErrNotExist)) return applyGone(rp);
      return {};
    }
    ZAR_CHECK(st->Upsert(*rec));
    ZAR_CHECK(e.refreshCacheRecord(*st, rp));
    e.dropThumbsLocked(rp.canonical, false);
    if (rec->LinkOK) {
      e.dropDoc(rp.rel, false);
    } else {
      auto reg = e.typeReg();
      if (reg && reg->Match(rp.rel)) {
        e.crunchDoc(rp.rel, rec->Modified);
      } else {
        e.dropDoc(rp.rel, false);
      }
      targets.push_back({rp.rel, false});
    }
    noteChanged(rp);
    return {};
  }
};

Result<IndexEvent> Engine::Apply(const base::Context& ctx, const std::vector<std::string>& paths) {
  if (isClosing()) return Fail(ErrClosing);
  Result<IndexEvent> ev;
  {
    std::lock_guard lk(mu_);
    ev = applyLocked(ctx, paths);
  }
  if (ev && !ev->Reason.empty()) publish(*ev);
  return ev;
}

Result<IndexEvent> Engine::applyLocked(const base::Context& ctx, const std::vector<std::string>& paths) {
  if (isClosing()) return Fail(ErrClosing);
  ZAR_CHECK(ctx.Err());

  // Each path is written to the store of its own volume: paths are grouped by store,
  // in the order each store is first met, keeping the given order inside a group.
  struct Group {
    std::shared_ptr<files::Store> st;
    std::vector<std::string> paths;
  };
  std::vector<Group> groups;
  for (const auto& path : paths) {
    auto st = ensureVolumeIndexLocked(pathVolume(path), true);
    if (!st) return Fail(st.error());
    if (!*st) return Fail(Error("index store is not available"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.st == *st; });
    if (it == groups.end()) {
      groups.push_back(Group{*st, {}});
      it = std::prev(groups.end());
    }
    it->paths.push_back(path);
  }
  ZAR_CHECK(ensureDirs());

  std::vector<std::string> changed;
  std::set<std::string> seen;
  std::vector<ApplyRun> runs;
  runs.reserve(groups.size());
  for (auto& g : groups) {
    runs.push_back(ApplyRun{*this, ctx, g.st, changed, seen, {}, {}, std::nullopt});
    for (const auto& path : g.paths) ZAR_CHECK(runs.back().step(path));
  }
  if (changed.empty()) return IndexEvent{};

  for (auto& run : runs) {
    if (!run.targets.empty()) ZAR_CHECK(reResolveLinksReferencingTargets(ctx, *run.st, run.targets));
  }
  base::Time now = base::Time::Now();
  std::optional<files::Meta> first_meta;
  for (auto& run : runs) {
    for (const auto& volume : run.volumes) {
      auto meta = writeIndexMetaLocked(*run.st, now, volume);
      if (!meta) return Fail(meta.error());
      if (!first_meta) first_meta = std::move(*meta);
    }
  }
  if (auto st = TouchVectorIndexes(changed); !st) {
    return Fail(Errorf("file index updated, but vector update was not queued: %w", st.error()));
  }

  IndexEvent ev;
  ev.Reason = "watch";
  ev.ScannedAt = now;
  if (first_meta) {
    ev.Files = first_meta->Files;
    ev.Directories = first_meta->Directories;
  }
  size_t n = std::min(changed.size(), kMaxEventPaths);
  ev.Paths.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
  return ev;
}

Status Engine::ensureDirs() {
  if (dirs_loaded_) return {};
  auto found = files::CollectDirs(Root, cfg_.Scan);
  if (!found) return Fail(found.error());
  // Keys added before the set was collected (addParentDirs) stay.
  dirs_.insert(found->begin(), found->end());
  dirs_loaded_ = true;
  return {};
}

std::string Engine::knownDirKey(std::string_view volume, std::string_view rel) {
  std::string clean = files::MustSlash(rel);
  if (clean.empty()) return files::FormatZarPath(homeIfEmpty(volume), "");
  if (volume.empty() || volume == "home") return clean;
  return files::FormatZarPath(volume, clean);
}

bool Engine::knownDir(std::string_view path) const {
  if (dirs_.contains(std::string(path))) return true;
  if (!base::HasPrefix(path, "@")) return false;
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return false;
  return dirs_.contains(knownDirKey(parsed->Volume, parsed->Rel));
}

void Engine::addParentDirs(std::string_view volume, std::string_view rel) {
  std::string child = files::MustSlash(rel);
  for (;;) {
    std::string parent = files::ParentDir(child);
    if (parent.empty() || parent == "." || parent == "/" || parent == child) return;
    dirs_.insert(knownDirKey(volume, parent));
    child = std::move(parent);
  }
}

void Engine::dropDirPrefix(std::string_view path) {
  if (path.empty() || path.front() != '@') {
    dropDirPrefixVol("home", path);
    return;
  }
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return;
  dropDirPrefixVol(parsed->Volume, parsed->Rel);
}

void Engine::dropDirPrefixVol(std::string_view volume, std::string_view rel) {
  std::string key = knownDirKey(volume, rel);
  std::erase_if(dirs_, [&](const std::string& k) { return k == key || startsWithDir(k, key); });
}

Status Engine::refreshCacheRecord(const files::Store& st, const resolvedPath& rp) {
  auto row = getIndexRecord(st, rp);
  if (!row) return Fail(row.error());
  if (!*row) {
    filterCache([&](const files::Record& r) { return !cachePathEqual(rp.canonical, rp.rel, r); });
    return {};
  }
  // The generation rises even without a loaded cache, so a load running without mu_
  // right now does not install a list that misses this row.
  cache_.reset();
  ++cache_gen_;
  return {};
}

void Engine::filterCache(const std::function<bool(const files::Record&)>& keep) {
  if (!cache_) return;
  size_t kept = static_cast<size_t>(std::count_if(cache_->begin(), cache_->end(), keep));
  if (kept == cache_->size()) return;
  std::vector<files::Record> out;
  out.reserve(kept);
  for (auto& r : *cache_) {
    if (keep(r)) out.push_back(std::move(r));
  }
  cache_ = std::move(out);
}

bool Engine::cachePathEqual(std::string_view canonical, std::string_view rel, const files::Record& rec) {
  // Keyed by volume as well: the same relative path in another volume is another file.
  if (auto vol = canonicalVolume(canonical); vol && *vol != homeIfEmpty(rec.Volume)) return false;
  if (rec.Path == canonical || (!rel.empty() && rec.Path == rel)) return true;
  std::string vrel = files::VolumeRelPath(rec);
  return vrel == canonical || (!rel.empty() && vrel == rel);
}

bool Engine::cachePathUnder(std::string_view canonical, std::string_view rel, const files::Record& rec) {
  if (cachePathEqual(canonical, rel, rec)) return true;
  if (auto vol = canonicalVolume(canonical); vol && *vol != homeIfEmpty(rec.Volume)) return false;
  std::string vrel = files::VolumeRelPath(rec);
  return startsWithDir(rec.Path, canonical) || startsWithDir(vrel, canonical) ||
         (!rel.empty() && (startsWithDir(rec.Path, rel) || startsWithDir(vrel, rel)));
}

Result<files::Meta> Engine::writeIndexMetaLocked(files::Store& st, base::Time at, std::string_view volume) {
  files::Meta meta;
  // The record cache mirrors the shared index only; a shard counts its own rows.
  if (cache_ && &st == store_.get()) {
    meta.Files = static_cast<int64_t>(cache_->size());
  } else {
    auto n = st.Count();
    if (!n) return Fail(n.error());
    meta.Files = *n;
  }
  meta.Directories = static_cast<int64_t>(dirs_.size());
  meta.Volume = homeIfEmpty(volume);
  meta.ScannedAt = at;
  meta.Root = Root;
  ZAR_CHECK(st.WriteMeta(meta));
  return meta;
}

// ---- Seams of subsystems not built yet ----
// Thumbnails, tags, folder covers, the typed-document index, link re-resolution and
// vector updates are not built yet: each hook does nothing (and succeeds) until its
// subsystem lands and fills it in.
void Engine::dropThumbsLocked(std::string_view, bool) {}
void Engine::dropTagMemberships(std::string_view, bool) {}
void Engine::dropCovers(std::string_view, bool) {}
void Engine::dropDoc(std::string_view, bool) {}
void Engine::crunchDoc(std::string_view, base::Time) {}
Status Engine::reResolveLinksReferencingTargets(const base::Context&, files::Store&,
                                                const std::vector<linkTargetRef>&) {
  return {};
}
Status Engine::TouchVectorIndexes(const std::vector<std::string>&) { return {}; }

}  // namespace zar::app
