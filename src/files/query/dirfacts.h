// The file-system facts a folder listing shows of each child folder (permissions,
// times, a link's target), kept between listings while change notification says
// nothing touched them. Every listed folder and each child folder that is a real
// folder are watched; a kept fact is given only while the watches of its entry and of
// its parent have reported nothing about it and the parent at that path is still the
// folder it was (same device and inode), so a folder swapped in under an ancestor is
// noticed too. Notification overflow or a failed read drops everything kept, a watch
// the kernel ends drops what it vouched for, and past a bound of watched folders
// everything starts afresh.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/index/content.h"

namespace zar::platform {
class Notifier;
}

namespace zar::files {

class DirFacts {
 public:
  // max_watched bounds the folders watched at once.
  explicit DirFacts(size_t max_watched = 4096);
  ~DirFacts();
  DirFacts(const DirFacts&) = delete;
  DirFacts& operator=(const DirFacts&) = delete;

  // Reads every change reported so far and forgets what it touched. A listing calls
  // it first, so a change completed before the listing began is never answered from
  // what was kept. Returns a number that differs from every earlier one whenever
  // something kept was forgotten since.
  uint64_t Refresh();

  // The facts of each entry of children (absolute paths) of the folder parent, whose
  // facts the caller has just read (parent_now). An entry that is not a direct child
  // of parent by its path, or cannot be watched, is read afresh each time; a missing
  // entry gives nothing. *all_kept (when given) says whether every answer is one whose
  // next change will be reported.
  std::vector<std::optional<DirStat>> Children(const std::string& parent, const EntryFacts& parent_now,
                                               const std::vector<std::string>& children, bool* all_kept = nullptr);

 private:
  struct Kept {
    DirStat Stat;
    EntryIdentity Parent;
  };
  // Everything kept and watched is dropped; mu_ held.
  void resetLocked();
  // Forgets what a change at path touches: the entry, all below it and its watch,
  // and when entries_changed (made, removed, renamed) its folder's facts. mu_ held.
  void forgetLocked(const std::string& path, bool entries_changed);
  // Children's answers with the parent watched; mu_ held.
  void fillLocked(const std::string& parent, const EntryIdentity& parent_id, const std::vector<std::string>& children,
                  std::vector<std::optional<DirStat>>& out, bool* all_kept);
  // Watches dir, whose facts were just read as now; the facts the watch vouches for
  // (read after it was added), or nothing when dir cannot be watched. mu_ held.
  std::optional<EntryFacts> watchLocked(const std::string& dir, const EntryFacts& now);

  const size_t max_watched_;
  std::mutex mu_;
  std::unique_ptr<platform::Notifier> notifier_;  // null until first needed, and after a failure
  bool unavailable_ = false;                      // notification could not be set up
  // Changed under mu_, read without it by Refresh's look for queued events.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int> notifier_fd_{-1};  // notifier_'s descriptor; -1 without one
  // Folders this watches by path, and the path of each watched identity: one folder
  // reached under two paths is watched under one, and the other is read afresh.
  std::map<std::string, EntryIdentity, std::less<>> watched_;
  std::map<std::pair<uint64_t, uint64_t>, std::string> watched_ids_;
  // Kept facts by absolute path; ordered, so everything below a folder is one range.
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace zar::files
