// Path resolution: project paths to files on disk or to rows of the virtual index, the
// write-target and destination-folder checks, and the index row of a resolved path.
// Every resolution lists the volumes with their roots (kept until the configuration
// changes, see buildVolumeListLocked).
#include <optional>
#include <tuple>

#include "app/core/core.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "virtualvolume/location.h"

namespace zar::app {

namespace {

bool declaredVirtual(const config::Config& cfg, std::string_view id) {
  for (const auto& v : cfg.Volumes) {
    if (v.ID == id) return v.Kind == "virtual";
  }
  return false;
}

// Write targets are files on disk; a virtual volume has none, so its paths are refused
// before anything on disk is looked at.
Error virtualWriteRefusal(const resolvedPath& rp) {
  return Errorf("virtual volume %q cannot be written: %s", rp.volume, rp.canonical);
}

// The member path of a virtual row below its container: the row's relative path
// without its first segment (for @V/c.zip/d/m.txt, d/m.txt).
std::string virtualReadChildRel(const files::VirtualRecord& row) {
  auto parsed = files::ParseZarPath(row.Path);
  if (!parsed) return "";
  auto slash = parsed->Rel.find('/');
  return slash == std::string::npos ? "" : parsed->Rel.substr(slash + 1);
}

}  // namespace

namespace {

std::vector<files::VolumeRoot> rootsOf(const std::vector<VolumeInfo>& list) {
  std::vector<files::VolumeRoot> roots;
  for (const auto& v : list) {
    if (!v.Path.empty()) roots.push_back(files::VolumeRoot{v.ID, v.Path});
  }
  return roots;
}

Result<resolvedPath> resolveAgainst(const std::vector<files::VolumeRoot>& roots, std::string_view path) {
  auto r = files::ResolvePath(roots, path);
  if (!r) return Fail(r.error());
  resolvedPath rp;
  rp.canonical = files::FormatZarPath(r->Volume, r->Rel);
  for (const auto& root : roots) {
    if (root.ID == r->Volume) {
      rp.root = root.Path;
      break;
    }
  }
  rp.abs = std::move(r->Abs);
  rp.volume = std::move(r->Volume);
  rp.rel = std::move(r->Rel);
  return rp;
}

// The project's own folder as it lies on disk; followed only when it is itself a link,
// so the common case costs one lstat.
std::string reservedFolder(const std::vector<files::VolumeRoot>& roots) {
  for (const auto& root : roots) {
    if (root.ID != "home") continue;
    std::string dir = base::Join(root.Path, ".zevarizov");
    auto info = base::Lstat(dir);
    if (info && info->IsSymlink()) {
      if (auto real = base::EvalSymlinks(dir)) return *real;
    }
    return dir;
  }
  return {};
}

// Links inside a volume may point anywhere: into the project's .zevarizov (its keys and
// accounts) or out of the volume. The name alone proves neither, so the path is checked
// where it really lies. The volume roots are listed with their links resolved.
Status confine(const std::vector<files::VolumeRoot>& roots, const resolvedPath& rp) {
  auto real = files::ConfineToVolume(rp.root, reservedFolder(roots), rp.abs);
  if (!real) return Fail(real.error());
  return {};
}

// An operation on the entry itself (its record, a rename, a move, the trash) touches no
// byte behind it, so only the folders it lies in are held to the rule: a link pointing
// out of the volume or into .zevarizov can still be renamed, moved or trashed.
Status confineEntry(const std::vector<files::VolumeRoot>& roots, const resolvedPath& rp) {
  auto real = files::ConfineEntryToVolume(rp.root, reservedFolder(roots), rp.abs);
  if (!real) return Fail(real.error());
  return {};
}

using confiner = Status (*)(const std::vector<files::VolumeRoot>&, const resolvedPath&);

// The path resolved by its name, with the volume roots it was resolved against for the
// confinement that follows; a virtual volume's path is resolved whole (isVirtual set,
// no roots). mu_ held.
Result<resolvedPath> resolveNamedLocked(Core& core, std::string_view path, std::vector<files::VolumeRoot>& roots)
    REQUIRES(mainLock) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return Fail(parsed.error());
  if (declaredVirtual(core.cfgLocked(), parsed->Volume)) return core.resolveVirtualLocked(path);
  // Only the volumes' ids and folders count here: their index summaries and states,
  // read from every volume's index, would cost each resolved path a query per volume.
  auto list = core.buildVolumeListLocked();
  if (!list) return Fail(list.error());
  roots = rootsOf(*list);
  return resolveAgainst(roots, path);
}

Result<resolvedPath> resolveConfined(Core& core, std::string_view path, confiner check) REQUIRES(mainLock) {
  std::vector<files::VolumeRoot> roots;
  resolvedPath rp = ZAR_TRY(resolveNamedLocked(core, path, roots));
  if (!rp.isVirtual) ZAR_CHECK(check(roots, rp));
  return rp;
}

// resolveConfined with mu_ held only for the names, and not at all while the roots of
// the kept volume list answer them: following the links is a walk of the disk alone and
// most of a resolution's cost, so concurrent readers (the renders of a site compile, the
// check of its inputs) queue neither behind it nor behind a writer holding the lock.
Result<resolvedPath> resolveConfinedIO(Core& core, std::string_view path, confiner check) {
  std::vector<files::VolumeRoot> roots;
  resolvedPath rp;
  if (auto kept = core.resolveNameKept(path, &roots)) {
    rp = ZAR_TRY(std::move(*kept));
  } else {
    base::MutexLock lk(core.mainMutex());
    rp = ZAR_TRY(resolveNamedLocked(core, path, roots));
  }
  if (!rp.isVirtual) ZAR_CHECK(check(roots, rp));
  return rp;
}

// The write target of a resolved path: its resolved parent joined with its name.
Result<std::pair<std::string, resolvedPath>> writableOf(Core& core, Result<resolvedPath> rp) REQUIRES(mainLock) {
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) return Fail(virtualWriteRefusal(*rp));
  ZAR_CHECK(core.refuseOfflineVolumeLocked(rp->volume));
  auto abs = files::WritableZarPath(rp->root, rp->volume, rp->rel);
  if (!abs) return Fail(abs.error());
  return std::pair{std::move(*abs), std::move(*rp)};
}

}  // namespace

struct Core::KeptRoots {
  std::shared_ptr<const config::Config> cfg;
  std::vector<files::VolumeRoot> roots;
};

void Core::keepRootsLocked(const std::vector<VolumeInfo>& list) const {
  kept_roots_.store(std::make_shared<const KeptRoots>(KeptRoots{configView(), rootsOf(list)}));
}

std::shared_ptr<const void> Core::keptRootsMark() const {
  std::shared_ptr<const KeptRoots> kept = kept_roots_.load();
  if (!kept || kept->cfg != configView()) return nullptr;
  return kept;
}

std::optional<Result<resolvedPath>> Core::resolveNameKept(std::string_view path,
                                                          std::vector<files::VolumeRoot>* roots) const {
  std::shared_ptr<const KeptRoots> kept = kept_roots_.load();
  if (!kept) return std::nullopt;
  // A change publishes its configuration before it drops the kept roots: roots kept
  // under another configuration than the current one may be on their way out.
  std::shared_ptr<const config::Config> cfg = configView();
  if (cfg != kept->cfg) return std::nullopt;
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return Result<resolvedPath>(Fail(parsed.error()));
  if (declaredVirtual(*cfg, parsed->Volume)) return std::nullopt;
  if (roots) *roots = kept->roots;
  return resolveAgainst(kept->roots, path);
}

Result<resolvedPath> Core::resolveNameLocked(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return Fail(parsed.error());
  if (declaredVirtual(cfg_, parsed->Volume)) return resolveVirtualLocked(path);
  auto list = buildVolumeListLocked();
  if (!list) return Fail(list.error());
  return resolveAgainst(rootsOf(*list), path);
}

std::vector<Result<resolvedPath>> Core::resolveNamesLocked(const std::vector<std::string_view>& paths) {
  std::vector<Result<resolvedPath>> out;
  out.reserve(paths.size());
  std::optional<Result<std::vector<files::VolumeRoot>>> roots;
  for (std::string_view path : paths) {
    auto parsed = files::ParseZarPath(path);
    if (!parsed) {
      out.push_back(Fail(parsed.error()));
      continue;
    }
    if (declaredVirtual(cfg_, parsed->Volume)) {
      out.push_back(resolveVirtualLocked(path));
      continue;
    }
    if (!roots) {
      auto list = buildVolumeListLocked();
      roots = list ? Result<std::vector<files::VolumeRoot>>(rootsOf(*list))
                   : Result<std::vector<files::VolumeRoot>>(Fail(list.error()));
    }
    out.push_back(*roots ? resolveAgainst(**roots, path) : Result<resolvedPath>(Fail(roots->error())));
  }
  return out;
}

Result<resolvedPath> Core::resolveNameIO(std::string_view path) {
  base::MutexLock lk(mainMutex());
  return resolveNameLocked(path);
}

Result<resolvedPath> Core::resolveLocked(std::string_view path) { return resolveConfined(*this, path, confine); }

Result<resolvedPath> Core::resolveIO(std::string_view path) { return resolveConfinedIO(*this, path, confine); }

Result<resolvedPath> Core::resolveEntryLocked(std::string_view path) {
  return resolveConfined(*this, path, confineEntry);
}

Result<resolvedPath> Core::resolveEntryIO(std::string_view path) {
  return resolveConfinedIO(*this, path, confineEntry);
}

Result<resolvedPath> Core::resolveVirtualLocked(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return Fail(parsed.error());
  auto row = virtualVolumeLocked(parsed->Volume);
  if (!row) return Fail(row.error());
  auto stored = files::PersistZarPath(path);
  if (!stored) return Fail(stored.error());
  resolvedPath rp;
  rp.volume = parsed->Volume;
  rp.canonical = *stored;
  rp.isVirtual = true;
  if (parsed->Rel.empty()) return rp;
  auto st = ensureStore(false);
  if (!st) return Fail(st.error());
  // A member only listed live, never expanded into the index, cannot be resolved.
  if (!*st) return Fail(files::ErrNotFound);
  auto found = (*st)->GetVirtualVolume(parsed->Volume, *stored);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(files::ErrNotFound);
  rp.rel = parsed->Rel;
  rp.parent = (*found)->ParentZar;
  rp.childRel = virtualReadChildRel(**found);
  rp.virtualRecord = std::move(**found);
  return rp;
}

Result<std::string> Core::resolveProviderAbsLocked(std::string_view path) {
  // A source may lie in another virtual volume: the walk to the file on disk refuses a
  // chain that comes back to a volume already passed instead of recursing.
  auto backing = virtualvolume::BackingPath(cfg_.Volumes, path);
  if (!backing) return Fail(backing.error());
  auto list = buildVolumeListLocked();
  if (!list) return Fail(list.error());
  auto roots = rootsOf(*list);
  // The container is read through its provider like any file, so it is held to the
  // same rules: never in .zevarizov, never through a link out of its volume.
  auto rp = resolveAgainst(roots, *backing);
  if (!rp) return Fail(rp.error());
  ZAR_CHECK(confine(roots, *rp));
  return std::move(rp->abs);
}


bool VolumeLooks::online(std::string_view id) const {
  std::lock_guard lk(mu_);
  return online_.contains(id);
}

void VolumeLooks::sawOnline(std::string_view id) {
  std::lock_guard lk(mu_);
  online_.emplace(id);
}

Result<resolvedPath> Core::resolvedMemberFile(std::string_view path, VolumeLooks* looks) {
  auto rp = resolveIO(path);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) return Fail(files::ErrNotFound);
  if (!looks || !looks->online(rp->volume)) {
    // The path was resolved against the project folder the volume list resolved: it is
    // not followed again for the look at the volume.
    ZAR_CHECK(refuseOfflineRead(*rp));
    if (looks) looks->sawOnline(rp->volume);
  }
  if (rp->rel.empty()) return Fail(files::ErrIsDirectory);
  return rp;
}

Result<std::pair<std::string, resolvedPath>> Core::writableAbsLocked(std::string_view path) {
  return writableOf(*this, resolveLocked(path));
}

Result<std::pair<std::string, resolvedPath>> Core::writableEntryLocked(std::string_view path) {
  return writableOf(*this, resolveEntryLocked(path));
}

Result<resolvedPath> Core::ensureWritableParentLocked(std::string_view path) {
  auto rp = resolveLocked(path);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) return Fail(virtualWriteRefusal(*rp));
  ZAR_CHECK(refuseOfflineVolumeLocked(rp->volume));
  auto dir = files::EnsureWritableDir(rp->root, files::ParentDir(rp->rel));
  if (!dir) return Fail(dir.error());
  return rp;
}

Result<resolvedPath> Core::writableZarDirLocked(std::string_view dir) {
  std::string clean = files::MustSlash(dir);
  if (clean.empty()) {
    auto list = listVolumesLocked();
    if (!list) return Fail(list.error());
    const VolumeInfo* home = nullptr;
    for (const auto& v : *list) {
      if (v.ID == "home") home = &v;
    }
    if (!home) return Fail(files::ErrUnknownVolume);
    auto real = base::EvalSymlinks(home->Path);
    if (!real) return Fail(real.error());
    resolvedPath rp;
    rp.abs = *real;
    rp.volume = "home";
    rp.canonical = "@home";
    rp.root = home->Path;
    return rp;
  }
  auto rp = resolveLocked(clean);
  if (!rp) return Fail(rp.error());
  if (rp->isVirtual) return Fail(virtualWriteRefusal(*rp));
  ZAR_CHECK(refuseOfflineVolumeLocked(rp->volume));
  if (!rp->rel.empty()) {
    auto info = base::Stat(rp->abs);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
      return Fail(info.error());
    }
    if (!info->IsDir()) return Fail(files::ErrNotDirectory);
    return rp;
  }
  auto real = base::EvalSymlinks(rp->root);
  if (!real) return Fail(real.error());
  rp->abs = *real;
  return rp;
}


Result<std::optional<files::Record>> getIndexRecord(const files::Store& st, const resolvedPath& rp) {
  // Rows written before paths were stored in canonical form carry the bare path.
  if (rp.rel.empty()) return st.GetVolume(rp.volume, rp.canonical);
  return st.GetVolumeFirst(rp.volume, {rp.canonical, rp.rel});
}

Status deleteLegacyIndexRecord(files::Store& st, const resolvedPath& rp) {
  if (rp.volume == "home" && rp.rel != rp.canonical) return st.DeleteVolume(rp.volume, rp.rel);
  return {};
}

Result<std::string> Core::ResolveZarPath(std::string_view path) {
  base::MutexLock lk(mainMutex());
  return resolveProviderAbsLocked(path);
}

}  // namespace zar::app
