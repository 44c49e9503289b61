#include "site/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/removeall.h"
#include "base/strings.h"

namespace zar::site {
namespace {

// Each kept folder holds one block of the disk: enough for the page folders of a large
// site, and a bound on what a removed export can leave behind.
constexpr size_t kMaxKeptFolders = 8192;

// The names of one removal's kept folders: a random stem per removal and a count.
struct keptNames {
  std::string stem;
  uint64_t next = 0;
  std::string name() { return stem + std::to_string(next++); }
};

}  // namespace

std::optional<mode_t> creationMask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    auto status = base::ReadFileLimited("/proc/self/status", size_t{1} << 16);
    if (!status) return std::nullopt;
    size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }();
  return mask;
}

namespace {

// The permission bits of a folder made with mode 0755 in this process.
std::optional<mode_t> madeFolderMode() {
  auto mask = creationMask();
  if (!mask) return std::nullopt;
  return static_cast<mode_t>(0755 & ~*mask);
}

// True when the folder open as fd is empty and this user's, given mode when it had another.
bool emptyFolderOfMine(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  int dup_fd = ::dup(fd);
  DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (!d) {
    if (dup_fd >= 0) ::close(dup_fd);
    return false;
  }
  bool empty = true;
  for (struct dirent* ent; empty && (ent = ::readdir(d)) != nullptr;) {
    std::string_view n(ent->d_name);
    empty = n == "." || n == "..";
  }
  ::closedir(d);
  return empty && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
}

}  // namespace

std::string keptFoldersPath(std::string_view root) { return base::Join(root, ".zevarizov", "cache", "site-folders"); }

Status removeExportTree(std::string_view root, const std::string& abs) {
  const std::string base_name = base::Base(abs);
  if (abs.empty() || base_name == "." || base_name == "..") return base::RemoveAll(abs);
  // Nothing there (a stage already published), a file or a link: no folder to keep.
  if (::unlink(abs.c_str()) == 0 || errno == ENOENT) return {};
  base::Fd kept;
  size_t room = 0;
  keptNames names;
  const std::string kept_path = keptFoldersPath(root);
  auto stem = base::RandomBytes(8);
  if (stem && madeFolderMode() && base::MkdirAll(kept_path, 0755)) {
    kept.Reset(::open(kept_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto held = base::ReadDirNames(kept_path);
    if (kept && held && held->size() < kMaxKeptFolders) {
      room = kMaxKeptFolders - held->size();
      uint64_t n = 0;
      std::memcpy(&n, stem->data(), sizeof n);
      names.stem = std::to_string(n) + "-";
    }
  }
  if (room == 0) return base::RemoveAll(abs);
  return base::RemoveAllTaking(abs, [&](int parent_fd, const std::string& name) {
    if (room == 0 || ::renameat2(parent_fd, name.c_str(), kept.Get(), names.name().c_str(), RENAME_NOREPLACE) != 0) {
      return false;
    }
    --room;
    return true;
  });
}

stageFolders::stageFolders(std::string root, std::string stage_abs)
    : kept_(keptFoldersPath(root)), stage_(std::move(stage_abs)) {}

Status stageFolders::make(const std::string& dir) {
  // Each folder of a stage is asked for by its first file and again as the parent of
  // each folder below it: a folder made here is not looked at again.
  {
    std::lock_guard lk(mu_);
    if (made_.contains(dir)) return {};
  }
  auto made = [&]() -> Status {
    std::lock_guard lk(mu_);
    made_.insert(dir);
    return {};
  };
  if (stage_.empty() || dir.size() <= stage_.size() + 1 || !base::HasPrefix(dir, stage_) || dir[stage_.size()] != '/') {
    ZAR_CHECK(base::MkdirAll(dir, 0755));
    return made();
  }
  ZAR_CHECK(make(base::Dir(dir)));
  if (take(dir)) return made();
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Another writer of the stage may have made it before or meanwhile; that is
    // success too.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return made();
    if (e == EEXIST) e = ENOTDIR;
    return Fail(base::OsErr("mkdir", dir, e));
  }
  return made();
}

bool stageFolders::take(const std::string& dir) {
  const std::optional<mode_t> mode = madeFolderMode();
  if (!mode) return false;
  for (;;) {
    std::string name;
    {
      std::lock_guard lk(mu_);
      if (!usable_) return false;
      if (!listed_) {
        listed_ = true;
        if (auto names = base::ReadDirNames(kept_)) names_ = std::move(*names);
      }
      if (names_.empty()) return false;
      name = std::move(names_.back());
      names_.pop_back();
    }
    const std::string from = base::Join(kept_, name);
    // Only an empty folder of this user is taken, with the mode a new folder would have;
    // it is looked at where it is kept, before other writers of the stage can see it.
    base::Fd fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // taken by another stage meanwhile
      std::lock_guard lk(mu_);
      usable_ = false;
      return false;
    }
    if (!emptyFolderOfMine(fd.Get(), *mode)) {
      (void)base::RemoveAll(from);
      continue;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      struct stat st {};
      if (e == ENOENT && ::lstat(from.c_str(), &st) != 0) continue;
      std::lock_guard lk(mu_);
      names_.push_back(name);
      // Anything else (another file system, a place taken meanwhile) is left to mkdir.
      if (e != EEXIST) usable_ = false;
      return false;
    }
    return true;
  }
}

}  // namespace zar::site
