// The tree walk of scans: base::Walk's order and callback contract, but every folder is
// opened and every entry examined relative to an open folder descriptor, so a tree
// deeper than the longest path the system accepts is walked whole. Package-internal;
// one walk belongs to the calling thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fsutil.h"

namespace zar::files {

// One entry met by WalkTree. Its folder stays open while the callback runs (and only
// then), so the entry can be examined at any depth.
struct TreeEntry {
  base::DirEntry entry;
  int dir_fd = -1;  // the containing folder; -1 for the root, which is examined by path
  // The entry's own facts, read already (by a walk that examines entries ahead of
  // their callback): what Lstat answers without asking the system again.
  const struct stat* known = nullptr;
  int known_errno = 0;  // that examination failed with this instead

  // The entry's own facts (a symbolic link is described, not followed).
  Result<base::FileInfo> Lstat(const std::string& abs) const;
  // The facts of what the entry leads to (links followed).
  Result<base::FileInfo> Stat(const std::string& abs) const;
  // A name of the entry that open(2) accepts: abs, or, when abs is longer than the
  // system takes, a path through the folder's descriptor, valid while it stays open.
  std::string IoPath(const std::string& abs) const;
};

// Called for every path visited; err is null unless the root could not be examined
// or a folder could not be listed (then a second call for the same folder, after the
// first one without error).
using TreeFunc = std::function<base::WalkAction(const std::string& path, const TreeEntry& entry, const Error* err)>;

// Depth first from root (reported as given; others as parent + "/" + name), every
// folder in byte order of names. Symbolic links are reported, never entered, root
// included. Errors go to fn and the walk goes on.
void WalkTree(const std::string& root, const TreeFunc& fn);
// WalkTree's walk below one folder it has reported already: path (clean) names the
// folder, whose own name starts at name_pos and is opened relative to anchor_fd, which
// stays open until this returns. Its entries and subfolders are reported as WalkTree
// reports them, a failure to list it included; the folder itself is not reported again.
void WalkTreeBelow(int anchor_fd, const std::string& path, size_t name_pos, const base::DirEntry& self,
                   const TreeFunc& fn);

// Whether abs is too long for the path-based calls of the system.
bool PathTooLong(const std::string& abs);

}  // namespace zar::files
