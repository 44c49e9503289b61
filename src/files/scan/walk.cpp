#include "files/scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "platform/fd.h"

namespace zar::files {
namespace {

// Folders kept open along the current path. A folder deeper than this is closed
// while its subfolders are walked and opened again afterwards, so a very deep tree
// does not run the process out of descriptors.
constexpr size_t kHeldFolders = 64;
// A folder this many bytes below the nearest open one is kept open as well, so every
// open names a path relative to an open folder and well under PATH_MAX.
constexpr size_t kAnchorSpan = 2048;

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderID&) const = default;
};

// One folder being listed. Its path is the first len bytes of the walker's current
// path, and it opens as the part from from_pos on, relative to anchor; paths are not
// stored per folder, since a deep chain would hold its path once per level.
struct Frame {
  size_t len = 0;
  size_t from_pos = 0;
  int anchor = AT_FDCWD;  // an open ancestor (owned by its frame), or AT_FDCWD for the root
  platform::Fd fd;        // closed while a subfolder of a folder that is not held is walked
  FolderID id;
  bool held = false;      // fd stays open until the folder is done; subfolders open relative to it
  base::DirEntry self;
  std::vector<base::DirEntry> entries;
  size_t next = 0;
};

class Walker {
 public:
  explicit Walker(const TreeFunc& fn) : fn_(fn) {}

  void Run(const std::string& root) {
    struct stat st;
    base::DirEntry self{base::Base(root), base::FileType::Unknown};
    if (::lstat(root.c_str(), &st) != 0) {
      Error err = base::OsErr("lstat", root, errno);
      fn_(root, TreeEntry{self, -1}, &err);
      return;
    }
    self.type = base::TypeOfMode(st.st_mode);
    base::WalkAction a = fn_(root, TreeEntry{self, -1}, nullptr);
    if (a != base::WalkAction::Continue || !self.IsDir()) return;
    // Children are named from the clean root, as base::Walk's joins name them.
    path_ = base::Clean(root);
    if (!enter(self, AT_FDCWD, 0, std::nullopt)) return;
    while (!stack_.empty()) {
      if (!step()) return;
    }
  }

  void RunBelow(int anchor, const std::string& path, size_t name_pos, const base::DirEntry& self) {
    path_ = path;
    if (!enter(self, anchor, name_pos, std::nullopt)) return;
    while (!stack_.empty()) {
      if (!step()) return;
    }
  }

 private:
  // One entry of the innermost folder; false when the walk must stop.
  bool step() {
    Frame& f = stack_.back();
    path_.resize(f.len);
    if (f.next == f.entries.size()) {
      pop();
      return true;
    }
    if (!f.fd) {
      Status reopened = open(f, f.id);
      if (!reopened) {
        base::WalkAction a = fn_(path_, TreeEntry{f.self, -1}, &reopened.error());
        pop();
        return a != base::WalkAction::Stop;
      }
    }
    // An entry is never read again once passed, so it leaves the list, and the child's
    // path is built in path_, which the next step cuts back to the folder's.
    const TreeEntry child{std::move(f.entries[f.next++]), f.fd.Get()};
    if (path_ != "/") path_ += '/';
    path_ += child.entry.name;
    base::WalkAction a = fn_(path_, child, nullptr);
    if (a == base::WalkAction::Stop) return false;
    if (!child.entry.IsDir()) {
      if (a == base::WalkAction::SkipDir) f.next = f.entries.size();
      return true;
    }
    if (a == base::WalkAction::SkipDir) return true;
    if (f.held) {
      const size_t name_pos = path_.size() - child.entry.name.size();
      return enter(child.entry, f.fd.Get(), name_pos, std::nullopt);
    }
    // The folder is closed while the subfolder is walked; the subfolder is opened by a
    // longer path, so it must turn out to be the folder just listed here.
    std::optional<FolderID> expect;
    struct stat st;
    if (::fstatat(f.fd.Get(), child.entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      expect = FolderID{st.st_dev, st.st_ino};
    }
    const int anchor = f.anchor;
    const size_t from_pos = f.from_pos;
    f.fd.Reset();
    return enter(child.entry, anchor, from_pos, expect);
  }

  void pop() {
    if (stack_.back().held) held_--;
    stack_.pop_back();
  }

  // Opens and lists the folder at path_ and pushes it; false when the walk must stop.
  bool enter(const base::DirEntry& self, int anchor, size_t from_pos, std::optional<FolderID> expect) {
    Frame f;
    f.len = path_.size();
    f.anchor = anchor;
    f.from_pos = from_pos;
    f.self = self;
    f.held = anchor == AT_FDCWD || held_ < kHeldFolders || f.len - from_pos >= kAnchorSpan;
    Status opened = open(f, expect);
    if (opened) {
      auto listed = base::ReadDirAt(f.fd.Get(), path_);
      if (listed) {
        f.entries = std::move(*listed);
      } else {
        opened = Fail(listed.error());
      }
    }
    if (!opened) return fn_(path_, TreeEntry{self, -1}, &opened.error()) != base::WalkAction::Stop;
    if (f.held) held_++;
    stack_.push_back(std::move(f));
    return true;
  }

  // Opens f's folder (path_ holds its path); with expect, it must be that folder.
  Status open(Frame& f, std::optional<FolderID> expect) {
    const char* from = path_.c_str() + f.from_pos;
    f.fd.Reset(::openat(f.anchor, from, kOpenFlags));
    if (!f.fd) return Fail(base::OsErr("open", path_, errno));
    // The identity is compared only when the folder is opened again by a longer path:
    // a held folder stays open until it is done, so it is never asked for.
    if (f.held && !expect) return {};
    struct stat st;
    if (::fstat(f.fd.Get(), &st) != 0) return Fail(base::OsErr("stat", path_, errno));
    f.id = FolderID{st.st_dev, st.st_ino};
    if (expect && *expect != f.id) {
      f.fd.Reset();
      return Fail(Errorf("open %s: folder was replaced during the walk", path_));
    }
    return {};
  }

  const TreeFunc& fn_;
  std::vector<Frame> stack_;  // the folders from the root to the one being listed
  // The path of the innermost folder entered (a frame's is a prefix), or of the entry
  // being reported while the callback runs.
  std::string path_;
  size_t held_ = 0;           // frames of stack_ with held set
};

}  // namespace

Result<base::FileInfo> TreeEntry::Lstat(const std::string& abs) const {
  if (known) return base::InfoOf(*known);
  if (known_errno != 0) return Fail(base::OsErr("lstat", abs, known_errno));
  if (dir_fd < 0) return base::Lstat(abs);
  struct stat st;
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(base::OsErr("lstat", abs, errno));
  }
  return base::InfoOf(st);
}

Result<base::FileInfo> TreeEntry::Stat(const std::string& abs) const {
  if (dir_fd < 0) return base::Stat(abs);
  struct stat st;
  if (::fstatat(dir_fd, entry.name.c_str(), &st, 0) != 0) return Fail(base::OsErr("stat", abs, errno));
  return base::InfoOf(st);
}

std::string TreeEntry::IoPath(const std::string& abs) const {
  if (dir_fd < 0 || !PathTooLong(abs)) return abs;
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + entry.name;
}

bool PathTooLong(const std::string& abs) { return abs.size() >= PATH_MAX; }

void WalkTree(const std::string& root, const TreeFunc& fn) { Walker(fn).Run(root); }

void WalkTreeBelow(int anchor_fd, const std::string& path, size_t name_pos, const base::DirEntry& self,
                   const TreeFunc& fn) {
  Walker(fn).RunBelow(anchor_fd, path, name_pos, self);
}

}  // namespace zar::files
