// The markers of content writes in flight (saves, conversions, raster and audio
// writes). A writer names its hidden temporary file in a marker under
// .zevarizov/pending-writes before it creates that file, holds the marker's lock while
// it writes, renames and indexes, and removes the marker once the index holds the
// result. A process killed in between leaves an unlocked marker: the next engine open
// removes the temporary it names and inspects the target again, so neither the
// temporary nor a stale row outlives the crash. Free functions and a move-only guard;
// a marker belongs to the thread that began it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/filelock.h"

namespace zar::app {

// One write in flight, locked from Begin until the guard goes away.
class PendingWrite {
 public:
  // Records that target (indexed as canonical) is about to be written through a new
  // hidden temporary beside it; the temporary's path is temporary().
  static Result<PendingWrite> Begin(const std::string& project_root, std::string_view canonical,
                                    const std::string& target);
  PendingWrite(PendingWrite&&) noexcept = default;
  PendingWrite& operator=(PendingWrite&&) noexcept = default;
  ~PendingWrite();

  const std::string& temporary() const { return temporary_; }
  // The write is settled (in place and indexed, or refused before the temporary held
  // a byte): the marker goes. Without it the marker stays, unlocked, for the next open.
  void Done();

 private:
  PendingWrite(std::string marker, std::string temporary, base::FileLock lock)
      : marker_(std::move(marker)), temporary_(std::move(temporary)), lock_(std::move(lock)) {}
  std::string marker_;     // empty once done or moved from
  std::string temporary_;  // absolute path of the hidden temporary
  std::optional<base::FileLock> lock_;
};

// Several writes of one writer in flight under one marker, each named in it before
// its temporary is made: the marker is born with the first write, and each next one is
// appended to it as a line of its own, so a writer of many new files pays for one
// marker (another begins once one holds 32 KiB, far below what the open reads of a
// marker). Locked from the first Add until the value goes; Done once every write is
// settled.
class PendingWriteSet {
 public:
  // Records that target (indexed as canonical) is about to be written through a new
  // hidden temporary beside it; answers the temporary's path. A new marker is made
  // under project_root.
  Result<std::string> Add(const std::string& project_root, std::string_view canonical, const std::string& target);
  // Every write is settled: the markers go. Without it they stay, unlocked, for the
  // next open.
  void Done();

 private:
  struct marker {
    std::string path;
    base::FileLock lock;
  };
  std::vector<marker> markers_;  // the last one takes the next write
  base::Fd fd_;                  // the last marker, open for appending
  size_t size_ = 0;              // of the last marker
};

// A marker left by a writer that is gone: what it was writing.
struct AbandonedWrite {
  std::string marker;     // the marker file
  std::string canonical;  // the target's volume path
  std::string target;     // the target's absolute path when the write began
  std::string temporary;  // the temporary it named
};

// The folder of the markers.
std::string PendingWritesDir(const std::string& project_root);

// Every marker whose writer is gone, each locked until settled so two processes never
// settle one twice; markers that cannot be read are removed. A marker of a write set
// holds several writes, each of its lines one (a line an append left torn names a
// temporary that was never made). A missing folder is none.
class AbandonedWrites {
 public:
  static Result<AbandonedWrites> Collect(const std::string& project_root);
  const std::vector<AbandonedWrite>& writes() const { return writes_; }
  // writes()[i] is settled; its marker is removed once every write it names is (its
  // lock ends with this object).
  Status Settle(size_t i);

 private:
  std::vector<AbandonedWrite> writes_;
  std::vector<size_t> markerOf_;   // per write: its marker's place in left_
  std::vector<size_t> left_;       // per marker: its writes not yet settled
  std::vector<bool> settled_;      // per write
  std::vector<base::FileLock> locks_;
};

}  // namespace zar::app
