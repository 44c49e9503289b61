// Volume listing, state and the read and write guards. State is never stored: every
// listing, check and guard computes it again from the index and the folder; only the
// list of ids and resolved roots is kept, until the configuration changes.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "app/core/core.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// The first row with exactly this id, or null.
const config::Volume* findRow(const config::Config& cfg, std::string_view id) {
  for (const auto& v : cfg.Volumes) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

bool isVirtualRow(const config::Volume& v) { return v.Kind == "virtual"; }

// The listing fields of one configured row, without polling period or state; resolved,
// when given, is cleared for a folder whose root could not be resolved.
VolumeInfo rowInfo(const config::Volume& v, bool* resolved = nullptr) {
  VolumeInfo info;
  info.ID = v.ID;
  info.Name = v.Name;
  info.Added = v.Added;
  info.IndexMode = normalizedIndexMode(v.IndexMode);
  info.IndexKey = v.IndexKey;
  info.ReadOnly = v.ReadOnly;
  if (isVirtualRow(v)) {
    info.Kind = "virtual";
    info.Provider = v.Provider;
    info.Source = v.Source;
  } else {
    auto root = resolveVolumeRoot(v.Path);
    info.Path = root ? *root : base::Clean(v.Path);
    if (!root && resolved) *resolved = false;
  }
  return info;
}

}  // namespace

std::string normalizedIndexMode(std::string_view mode) {
  return base::EqualFoldAscii(base::TrimSpace(mode), "sharded") ? "sharded" : "shared";
}

Result<std::string> resolveVolumeRoot(std::string_view folder) {
  auto real = base::EvalSymlinks(std::string(folder));
  if (!real) return Fail(real.error());
  return base::Clean(*real);
}

VolumeCheck inspectVolumePath(std::string_view id, std::string_view folder) {
  VolumeCheck c;
  c.ID = std::string(id);
  c.Path = std::string(folder);
  auto info = base::Stat(c.Path);
  if (!info) {
    c.Error = info.error().Is(base::ErrNotExist) ? Sprintf("volume path %q does not exist", folder)
                                                 : info.error().Message();
    return c;
  }
  c.Exists = true;
  if (!info->IsDir()) {
    c.Error = Sprintf("volume path %q is not a directory", folder);
    return c;
  }
  c.IsDir = true;
  DIR* dir = opendir(c.Path.c_str());
  if (!dir) {
    c.Error = base::OsErr("open", c.Path, errno).Message();
    return c;
  }
  errno = 0;
  // One entry is enough to prove the folder readable; the end of it counts as success.
  if (readdir(dir) == nullptr && errno != 0) {
    c.Error = base::OsErr("readdirent", c.Path, errno).Message();
  } else {
    c.Readable = true;
    c.OK = true;
  }
  closedir(dir);
  return c;
}


Result<std::vector<VolumeInfo>> Core::listVolumesLocked() {
  auto list = buildVolumeListLocked();
  if (!list) return Fail(list.error());
  ZAR_CHECK(attachScanMetaLocked(*list));
  return list;
}

// Every path resolution lists the volumes, and resolving their roots costs a system
// call per path component, under the main lock: the list is kept until the
// configuration changes. A root that did not resolve (a folder not mounted yet) is
// looked at again on the next call, and the state and scan data are never kept.
Result<std::vector<VolumeInfo>> Core::buildVolumeListLocked() const {
  if (volume_list_) return *volume_list_;
  std::vector<VolumeInfo> list;
  auto home_root = resolveVolumeRoot(Root);
  if (!home_root) return Fail(home_root.error());
  VolumeInfo home;
  home.ID = "home";
  home.Home = true;
  home.Path = *home_root;
  list.push_back(std::move(home));
  bool resolved = true;
  for (const auto& v : cfg_.Volumes) {
    VolumeInfo info = rowInfo(v, &resolved);
    info.PollSeconds = v.PollSeconds;
    list.push_back(std::move(info));
  }
  if (resolved) {
    volume_list_ = list;
    keepRootsLocked(list);
  }
  return list;
}

Status Core::attachScanMetaLocked(std::vector<VolumeInfo>& list) {
  for (auto& info : list) {
    auto st = ensureVolumeIndexLocked(info.ID, false);
    if (!st) return Fail(st.error());
    bool scanned = false;
    if (*st) {
      auto meta = (*st)->MetaVolume(info.ID);
      if (!meta) return Fail(meta.error());
      if (*meta) {
        scanned = true;
        info.ScannedAt = (*meta)->ScannedAt;
        info.Files = (*meta)->Files;
      }
    }
    if (info.Kind == "virtual") {
      info.State = virtualVolumeStateLocked(info.ID);
      if (*st) {
        auto n = (*st)->CountVirtualVolume(info.ID);
        if (!n) return Fail(n.error());
        if (*n > 0) info.Files = *n;
      }
      continue;
    }
    if (!scanned) {
      info.State = std::string(VolumeNotScanned);
    } else {
      info.State = std::string(inspectVolumePath(info.ID, info.Path).OK ? VolumeOnline : VolumeOffline);
    }
  }
  return {};
}

std::optional<VolumeInfo> Core::volumeByIDLocked(std::string_view id) const {
  if (id == "home") {
    VolumeInfo home;
    home.ID = "home";
    home.Home = true;
    auto root = resolveVolumeRoot(Root);
    home.Path = root ? *root : Root;
    return home;
  }
  const config::Volume* row = findRow(cfg_, id);
  if (!row) return std::nullopt;
  return rowInfo(*row);
}

namespace {
// The state of a volume whose index is st (none when it could not be opened): a volume
// never scanned is not looked at on disk. Needs no lock.
VolumeState volumeStateOf(const std::shared_ptr<files::Store>& st, std::string_view id, std::string_view folder) {
  auto meta = st ? st->MetaVolume(id) : Result<std::optional<files::Meta>>(std::nullopt);
  if (!meta || !meta->has_value()) return std::string(VolumeNotScanned);
  return std::string(inspectVolumePath(id, folder).OK ? VolumeOnline : VolumeOffline);
}
}  // namespace

VolumeState Core::volumeStateLocked(std::string_view id, std::string_view folder) {
  auto st = ensureVolumeIndexLocked(id, false);
  return volumeStateOf(st ? *st : nullptr, id, folder);
}

namespace {
Error refusal(const Sentinel& s, std::string_view id) { return Errorf("%w: %q", s, id); }
}  // namespace

Status Core::refuseOfflineVolumeLocked(std::string_view id) {
  if (const auto* row = findRow(cfg_, id); row && isVirtualRow(*row)) return {};
  auto info = volumeByIDLocked(id);
  if (!info) return Fail(refusal(files::ErrUnknownVolume, id));
  if (info->ReadOnly) return Fail(refusal(ErrVolumeReadOnly, id));
  if (volumeStateLocked(id, info->Path) == VolumeOffline) return Fail(refusal(ErrVolumeOffline, id));
  return {};
}

Status Core::refuseOfflineReadLocked(std::string_view id) {
  if (const auto* row = findRow(cfg_, id); row && isVirtualRow(*row)) return {};
  auto info = volumeByIDLocked(id);
  if (!info) return Fail(refusal(files::ErrUnknownVolume, id));
  if (volumeStateLocked(id, info->Path) == VolumeOffline) return Fail(refusal(ErrVolumeOffline, id));
  return {};
}

namespace {

// Folders proven readable lately, by path: a read of one file would otherwise open and
// read its volume's root first, every time. A proof holds while the folder is the same
// one (its device and inode, which mounting or unmounting over the path changes) and
// for at most kLookFresh, after which the folder is read again.
constexpr auto kLookFresh = std::chrono::seconds(1);

struct Look {
  dev_t dev;
  ino_t ino;
  std::chrono::steady_clock::time_point at;
};

class LookCache {
 public:
  bool online(std::string_view folder) {
    struct stat st;
    if (::stat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::lock_guard lk(mu_);
    auto it = looks_.find(folder);
    if (it == looks_.end()) return false;
    const Look& l = it->second;
    return l.dev == st.st_dev && l.ino == st.st_ino && std::chrono::steady_clock::now() - l.at < kLookFresh;
  }
  // Records folder as looked at now and found online; the identity is taken before the
  // look, so a change during it is caught by the next question.
  bool look(std::string_view id, std::string_view folder) {
    struct stat st;
    const bool known = ::stat(std::string(folder).c_str(), &st) == 0;
    if (!inspectVolumePath(id, folder).OK) return false;
    if (known) {
      std::lock_guard lk(mu_);
      if (looks_.size() > 256) looks_.clear();
      looks_.insert_or_assign(std::string(folder), Look{st.st_dev, st.st_ino, std::chrono::steady_clock::now()});
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Look, std::less<>> looks_;
};

LookCache& lookCache() {
  static LookCache cache;
  return cache;
}

bool folderOnline(std::string_view id, std::string_view folder) {
  return lookCache().online(folder) || lookCache().look(id, folder);
}

}  // namespace

Status Core::refuseOfflineRead(std::string_view id, std::string_view home_root) {
  // Only the configuration and the open store are read under mu_; the volume's folder,
  // its scan summary and the look at the folder need no lock.
  std::optional<config::Volume> row;
  std::shared_ptr<files::Store> st;
  {
    base::MutexLock lk(mainMutex());
    const config::Volume* found = findRow(cfg_, id);
    if (found && isVirtualRow(*found)) return {};
    if (id != "home") {
      if (!found) return Fail(refusal(files::ErrUnknownVolume, id));
      row = *found;
    }
    if (auto opened = ensureVolumeIndexLocked(id, false); opened) st = std::move(*opened);
  }
  const std::string folder = row ? rowInfo(*row).Path : std::string(home_root);
  // Only a scanned volume whose folder fails the look is offline. The project's own
  // folder is looked at first, which is cheaper than asking its index for the scan
  // summary; another volume's folder is never looked at before its index says it was
  // scanned.
  if (!row && folderOnline(id, folder)) return {};
  auto meta = st ? st->MetaVolume(id) : Result<std::optional<files::Meta>>(std::nullopt);
  if (!meta || !meta->has_value()) return {};
  if (!folderOnline(id, folder)) return Fail(refusal(ErrVolumeOffline, id));
  return {};
}


Result<config::Volume> Core::virtualVolumeLocked(std::string_view id) const {
  const config::Volume* row = findRow(cfg_, id);
  if (!row) return Fail(refusal(files::ErrUnknownVolume, id));
  if (!isVirtualRow(*row)) return Fail(Errorf("volume %q is not virtual", id));
  return *row;
}

VolumeState Core::virtualVolumeStateLocked(std::string_view id) {
  auto st = ensureStore(false);
  if (!st || !*st) return std::string(VolumeNotScanned);
  auto n = (*st)->CountVirtualVolume(id);
  return std::string(n && *n > 0 ? VolumeOnline : VolumeNotScanned);
}

}  // namespace zar::app
