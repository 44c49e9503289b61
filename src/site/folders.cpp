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

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::site {
namespace {

// Each kept folder holds one block of the disk: enough for the page folders of a large
// site, and a bound on what a removed export can leave behind.
constexpr size_t kMaxKeptFolders = 8192;

struct closingFd {
  int fd = -1;
  ~closingFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The permission bits of a folder made with mode 0755 in this process, read where
// reading them changes nothing; none when they cannot be read.
std::optional<mode_t> madeFolderMode() {
  static const std::optional<mode_t> mode = []() -> std::optional<mode_t> {
    auto status = base::ReadFileLimited("/proc/self/status", size_t{1} << 16);
    if (!status) return std::nullopt;
    size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    mode_t mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    return static_cast<mode_t>(0755 & ~mask);
  }();
  return mode;
}

// The names of one removal's kept folders: a random stem per removal and a count.
struct keptNames {
  std::string stem;
  uint64_t next = 0;
  std::string name() { return stem + std::to_string(next++); }
};

struct removal {
  int kept_fd = -1;  // the kept folders, or -1 when none are kept
  size_t room = 0;   // folders that may still be kept
  keptNames names;

  // Takes away the now empty folder name inside dirfd.
  Status dropFolder(int dirfd, const std::string& name, const std::string& display) {
    if (kept_fd >= 0 && room > 0) {
      if (::renameat2(dirfd, name.c_str(), kept_fd, names.name().c_str(), RENAME_NOREPLACE) == 0) {
        --room;
        return {};
      }
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(base::OsErr("unlinkat", display, errno));
    }
    return {};
  }

  // Removes name inside dirfd through descriptors, so a folder swapped for a link midway
  // is never followed (the walk of base::RemoveAll).
  Status removeAt(int dirfd, const std::string& name, const std::string& display) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int unlink_err = errno;
    if (unlink_err != EISDIR && unlink_err != EPERM) return Fail(base::OsErr("unlinkat", display, unlink_err));
    int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT) return {};
      if (errno == ENOTDIR || errno == ELOOP) return Fail(base::OsErr("unlinkat", display, unlink_err));
      return Fail(base::OsErr("openat", display, errno));
    }
    DIR* d = ::fdopendir(raw);
    if (!d) {
      int e = errno;
      ::close(raw);
      return Fail(base::OsErr("fdopendir", display, e));
    }
    std::vector<std::string> children;
    int read_err = 0;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (!ent) {
        read_err = errno;
        break;
      }
      std::string_view n(ent->d_name);
      if (n != "." && n != "..") children.emplace_back(n);
    }
    std::optional<Error> first;
    if (read_err != 0) first = base::OsErr("readdirent", display, read_err);
    for (const std::string& child : children) {
      Status st = removeAt(::dirfd(d), child, display + "/" + child);
      if (!st && !first) first = st.error();
    }
    ::closedir(d);
    if (first) return Fail(*first);
    return dropFolder(dirfd, name, display);
  }
};

}  // namespace

std::string keptFoldersPath(std::string_view root) { return base::Join(root, ".zevarizov", "cache", "site-folders"); }

Status removeExportTree(std::string_view root, const std::string& abs) {
  const std::string base_name = base::Base(abs);
  if (abs.empty() || base_name == "." || base_name == "..") return base::RemoveAll(abs);
  // Nothing there (a stage already published), a file or a link: no folder to keep.
  if (::unlink(abs.c_str()) == 0 || errno == ENOENT) return {};
  removal r;
  closingFd kept;
  const std::string kept_path = keptFoldersPath(root);
  auto stem = base::RandomBytes(8);
  if (stem && madeFolderMode() && base::MkdirAll(kept_path, 0755)) {
    kept.fd = ::open(kept_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto held = base::ReadDirNames(kept_path);
    if (kept.fd >= 0 && held && held->size() < kMaxKeptFolders) {
      r.kept_fd = kept.fd;
      r.room = kMaxKeptFolders - held->size();
      uint64_t n = 0;
      std::memcpy(&n, stem->data(), sizeof n);
      r.names.stem = std::to_string(n) + "-";
    }
  }
  closingFd parent;
  parent.fd = ::open(base::Dir(abs).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent.fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(base::OsErr("open", base::Dir(abs), errno));
  }
  return r.removeAt(parent.fd, base_name, abs);
}

stageFolders::stageFolders(std::string root, std::string stage_abs)
    : kept_(keptFoldersPath(root)), stage_(std::move(stage_abs)) {}

Status stageFolders::make(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(base::OsErr("mkdir", dir, ENOTDIR));
  }
  if (stage_.empty() || dir.size() <= stage_.size() + 1 || !base::HasPrefix(dir, stage_) || dir[stage_.size()] != '/') {
    return base::MkdirAll(dir, 0755);
  }
  ZAR_CHECK(make(base::Dir(dir)));
  if (take(dir)) return {};
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Another writer of the stage may have made it meanwhile; that is success too.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(base::OsErr("mkdir", dir, e));
  }
  return {};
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
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      struct stat st {};
      // Taken by another stage meanwhile: the next one may still be there.
      if (e == ENOENT && ::lstat(from.c_str(), &st) != 0) continue;
      std::lock_guard lk(mu_);
      names_.push_back(name);
      // Anything else (another file system, a place taken meanwhile) is left to mkdir.
      if (e != EEXIST) usable_ = false;
      return false;
    }
    // Only an empty folder of this user passes, with the mode a new folder would have.
    closingFd fd;
    fd.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool fits = fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (fits) {
      int dup_fd = ::dup(fd.fd);
      DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
      if (!d) {
        if (dup_fd >= 0) ::close(dup_fd);
        fits = false;
      } else {
        for (struct dirent* ent; fits && (ent = ::readdir(d)) != nullptr;) {
          std::string_view n(ent->d_name);
          fits = n == "." || n == "..";
        }
        ::closedir(d);
      }
    }
    if (fits && (st.st_mode & 07777) != *mode) fits = ::fchmod(fd.fd, *mode) == 0;
    if (fits) return true;
    (void)base::RemoveAll(dir);
    return false;
  }
}

}  // namespace zar::site
