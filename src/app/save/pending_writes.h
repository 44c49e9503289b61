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
// settle one twice; markers that cannot be read are removed. A missing folder is none.
class AbandonedWrites {
 public:
  static Result<AbandonedWrites> Collect(const std::string& project_root);
  const std::vector<AbandonedWrite>& writes() const { return writes_; }
  // Removes the marker of writes()[i] (its lock ends with this object).
  Status Settle(size_t i);

 private:
  std::vector<AbandonedWrite> writes_;
  std::vector<base::FileLock> locks_;
};

}  // namespace zar::app
