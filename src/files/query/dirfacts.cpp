// Child folder facts kept under change notification.
#include "files/query/dirfacts.h"

#include "platform/watch.h"

namespace zar::files {

namespace {

// Whether child names an entry directly inside parent by its text.
bool directChild(std::string_view parent, std::string_view child) {
  if (child.size() <= parent.size() + 1 || !child.starts_with(parent) || child[parent.size()] != '/') return false;
  std::string_view name = child.substr(parent.size() + 1);
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

DirFacts::DirFacts(size_t max_watched) : max_watched_(max_watched) {}

DirFacts::~DirFacts() = default;

void DirFacts::resetLocked() {
  // Moved before the descriptor closes: a look without the lock that read the old
  // number and the old descriptor (by then perhaps another file's) sees it moved.
  ++epoch_;
  notifier_fd_.store(-1);
  // Closing the descriptor ends every watch at once.
  notifier_.reset();
  watched_.clear();
  watched_ids_.clear();
  kept_.clear();
}

void DirFacts::forgetLocked(const std::string& path, bool entries_changed) {
  bool dropped = kept_.erase(path) > 0;
  // What lies below a folder that was renamed, removed or replaced is no longer where it was.
  const std::string below = path + '/';
  for (auto it = kept_.lower_bound(below); it != kept_.end() && it->first.starts_with(below);) {
    it = kept_.erase(it);
    dropped = true;
  }
  // A folder's own time changes when an entry is created, removed or renamed in it.
  if (entries_changed) {
    if (auto it = kept_.find(parentOf(path)); it != kept_.end()) {
      kept_.erase(it);
      dropped = true;
    }
  }
  // The watch may now be on another folder than the one at path: watch it again when
  // next needed.
  if (auto it = watched_.find(path); it != watched_.end()) {
    watched_ids_.erase({it->second.Dev, it->second.Ino});
    watched_.erase(it);
    dropped = true;
  }
  if (dropped) ++epoch_;
}

std::optional<EntryFacts> DirFacts::watchLocked(const std::string& dir, const EntryFacts& now) {
  if (!now.IsDir) return std::nullopt;
  if (auto it = watched_.find(dir); it != watched_.end() && it->second == now.ID) return now;
  if (auto it = watched_ids_.find({now.ID.Dev, now.ID.Ino}); it != watched_ids_.end() && it->second != dir) {
    // The same folder under another path: one watch would report under one of them.
    return std::nullopt;
  }
  if (watched_.size() >= max_watched_) return std::nullopt;
  if (!notifier_) {
    auto created = platform::Notifier::Create();
    if (!created) {
      unavailable_ = true;
      return std::nullopt;
    }
    notifier_ = std::move(*created);
    notifier_fd_.store(notifier_->EventFd());
  }
  if (!notifier_->Add(dir)) return std::nullopt;
  // The watch follows whatever the path named when it was added: the facts it vouches
  // for are read after it, and must still be of the same folder.
  auto after = ReadEntryFacts(dir);
  if (!after || !after->IsDir || after->ID != now.ID) {
    // Replaced meanwhile: the new watch's folder is unknown, so nothing kept is trusted.
    resetLocked();
    return std::nullopt;
  }
  if (auto it = watched_.find(dir); it != watched_.end()) watched_ids_.erase({it->second.Dev, it->second.Ino});
  watched_[dir] = now.ID;
  watched_ids_[{now.ID.Dev, now.ID.Ino}] = dir;
  return after;
}

uint64_t DirFacts::Refresh() {
  {
    // Nothing queued, nothing kept touched: every listing asks, and the lock would
    // line them all up behind each other.
    const uint64_t before = epoch_.load();
    const int fd = notifier_fd_.load();
    if (fd < 0 || !platform::Notifier::Queued(fd)) {
      if (epoch_.load() == before) return before;
    }
  }
  std::lock_guard lock(mu_);
  if (!notifier_) return epoch_.load();
  // Moved before the queue is emptied: a look without the lock that then finds it
  // empty also finds the number moved, and does not take what this drain is about to
  // forget as current.
  ++epoch_;
  auto batch = notifier_->Drain();
  if (!batch || batch->Overflow) {
    // Changes may have gone unreported.
    resetLocked();
    return epoch_.load();
  }
  for (const auto& ev : batch->Events) {
    forgetLocked(ev.Path, (ev.Ops & (platform::kWatchCreate | platform::kWatchRemove | platform::kWatchRename)) != 0);
  }
  for (const std::string& dir : batch->Dropped) forgetLocked(dir, true);
  return epoch_.load();
}

std::vector<std::optional<DirStat>> DirFacts::Children(const std::string& parent, const EntryFacts& parent_now,
                                                       const std::vector<std::string>& children, bool* all_kept) {
  std::vector<std::optional<DirStat>> out(children.size());
  if (all_kept) *all_kept = false;
  {
    std::lock_guard lock(mu_);
    // A folder with more children than the bound is read afresh each time; otherwise,
    // past the bound everything starts afresh, so the folders in use are the ones watched.
    bool keeping = !unavailable_ && children.size() + 1 <= max_watched_;
    if (keeping && watched_.size() + children.size() + 1 > max_watched_) resetLocked();
    if (keeping && watchLocked(parent, parent_now)) {
      fillLocked(parent, parent_now.ID, children, out, all_kept);
      return out;
    }
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (auto now = ReadEntryFacts(children[i])) out[i] = std::move(now->Stat);
  }
  return out;
}

void DirFacts::fillLocked(const std::string& parent, const EntryIdentity& parent_id,
                          const std::vector<std::string>& children, std::vector<std::optional<DirStat>>& out,
                          bool* all_kept) {
  bool all = true;
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string& child = children[i];
    // A replaced folder resets everything, the parent's watch with it.
    const bool keep = watched_.contains(parent) && directChild(parent, child);
    if (keep) {
      if (auto it = kept_.find(child); it != kept_.end() && it->second.Parent == parent_id) {
        out[i] = it->second.Stat;
        continue;
      }
    }
    auto now = ReadEntryFacts(child);
    if (!now) {
      all = false;
      continue;
    }
    // A folder needs its own watch, which reports the entries made and removed in it;
    // a link is vouched for by its parent's. Anything else (a file where the index
    // has a folder) could change through another of its names, which neither sees.
    std::optional<EntryFacts> vouched;
    if (keep && now->IsDir) {
      vouched = watchLocked(child, *now);
    } else if (keep && now->Stat.Symlink) {
      vouched = now;
    }
    if (!vouched || !watched_.contains(parent)) {
      out[i] = std::move(vouched ? vouched->Stat : now->Stat);
      all = false;
      continue;
    }
    kept_[child] = Kept{vouched->Stat, parent_id};
    out[i] = std::move(vouched->Stat);
  }
  if (all_kept) *all_kept = all && watched_.contains(parent);
}

}  // namespace zar::files
