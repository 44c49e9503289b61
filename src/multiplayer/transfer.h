// File contents between a bound folder and a hub as content-addressed blobs: the
// content hash of a local file, the resumable chunked upload (the hub's upload status
// is the resume point), and the resumable, verified download through a staging folder
// under the user's cache folder, whose interrupted partials later attempts (even of
// later runs) pick up again. A destination is only ever replaced, by one rename, with
// a complete copy that matches its hash. The Client methods are in client.h; these run
// on the caller's thread and hold no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "multiplayer/client.h"

namespace zar::multiplayer {

inline constexpr int64_t kBlobChunk = int64_t{2} << 20;
inline constexpr size_t kCopyBuffer = 64 * 1024;
// Blob transfers of one batch in flight at once: each is a few signed round trips and
// a flush to disk, so one at a time leaves the hub and the disk waiting on each other.
inline constexpr size_t kTransfersInFlight = kHubConnectionsKept;

using ByteReader = std::function<Result<size_t>(char* buf, size_t n)>;  // 0 at the end
using ByteWriter = std::function<Result<size_t>(std::string_view data)>;

// Copies reader to writer through a 64 KiB buffer until the end of the input, stopping
// once ctx ends; the bytes written, and the failure if any.
std::pair<int64_t, Status> copyFileBytes(const base::Context& ctx, const ByteWriter& writer, const ByteReader& reader);

// Calls each(ctx, i) for every i below count, up to kTransfersInFlight at once. The
// first failure ends the calls still running at their next step (through the context
// they are given) and is the answer; calls already done stay done.
Status forEachTransfer(const base::Context& ctx, size_t count,
                       const std::function<Status(const base::Context&, size_t)>& each);

// "sha256:" and the 64 hex digits of the regular file at path.
Result<std::string> fileHash(const base::Context& ctx, const std::string& path);

// Places reader's bytes at destination through a temporary file in its folder, when
// they hash to expected_hash (either wire form).
Status atomicCopyFile(const base::Context& ctx, const std::string& destination, const ByteReader& reader,
                      std::string_view expected_hash);
// atomicCopyFile of rel beneath folder, its folders made there: no step of the write
// leaves folder, whatever links are planted meanwhile.
Status atomicCopyFileAt(const base::Context& ctx, const base::Beneath& folder, const std::string& rel,
                        const ByteReader& reader, std::string_view expected_hash);

// The downloads of one batch that came whole, each written and checked in its placement
// temporary beside its destination, then flushed and put in place together. A flush
// asked for as each file arrives makes the file system commit its journal for that one
// file; with the writing of every temporary started as it arrives and the flushes asked
// for side by side at the end, a few commits carry them all. No destination is replaced
// before its own temporary is on the disk. Thread-safe; a temporary not placed is
// removed when the batch goes.
class Placements {
 public:
  Placements();
  ~Placements();
  Placements(const Placements&) = delete;
  Placements& operator=(const Placements&) = delete;

  // tmp, written, checked and still open, is to become name in its folder; placed (when
  // given) runs once it is there. A batch holds at most kPlacementsHeld open at once:
  // the call that reaches that places those held, as Place does.
  Status Add(const base::Context& ctx, base::PendingFileAt tmp, std::string name, std::function<void()> placed);
  // Flushes every temporary held and renames each over its destination, up to
  // kTransfersInFlight at once. The first failure is the answer; the others are still
  // placed, and a cancelled ctx places no more.
  Status Place(const base::Context& ctx);

  struct Held;

 private:
  std::mutex mu_;
  std::vector<Held> held_;
};
// Two descriptors each (the file and its folder), so a batch stays below the usual
// limit of 1,024 open files.
inline constexpr size_t kPlacementsHeld = 256;

// The placement temporary of rel beneath folder, its folders made there, holding
// reader's bytes when they hash to expected_hash: open, its writing to the disk begun,
// not yet flushed.
Result<base::PendingFileAt> writePlacementAt(const base::Context& ctx, const base::Beneath& folder,
                                             const std::string& rel, const ByteReader& reader,
                                             std::string_view expected_hash);

// The staging folder of downloads under the user's cache folder.
Result<std::string> downloadStagingDir();
// What names a download's partials: one device fetching one content from one hub and
// room to one place.
std::string downloadKey(std::string_view base_url, std::string_view room_id, std::string_view device_key,
                        std::string_view destination, std::string_view content_hash);

}  // namespace zar::multiplayer
