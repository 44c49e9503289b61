// Content versions of files: "sha256:" and the 64 lower-case hex digits of the bytes'
// SHA-256, the value binary transactions, editing and read snapshots compare. Hashing
// reads 64 KiB at a time into a small ring (1 MiB) hashed on a second thread; no file
// is read whole. The free functions hold no locks and are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"

namespace zar::app {

// Bytes per read of every hash and copy loop.
inline constexpr size_t kVersionChunk = 65536;

// The version of a stream of chunks, hashed on a thread of its own: SHA-256 is the
// slowest step of every copy, and the copy's reads and writes can run beside it. The
// caller fills the chunk Next() lends, hands it back with Add(n), and ends with
// Finish(); chunks are hashed in the order they were added. A stream of one chunk is
// hashed on the caller's thread and starts no thread. Used by one caller thread.
class VersionHasher {
 public:
  VersionHasher();
  // Stops the thread; whatever was still queued is dropped.
  ~VersionHasher();
  VersionHasher(const VersionHasher&) = delete;
  VersionHasher& operator=(const VersionHasher&) = delete;

  // A free chunk of kVersionChunk bytes; waits while every chunk is queued.
  char* Next();
  // Queues the first n bytes of the chunk the last Next() lent.
  void Add(size_t n);
  // Waits for every queued chunk and returns "sha256:" and the digest's hex.
  std::string Finish();

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};

// A file changed between its description and the end of its read.
inline const Sentinel ErrFileChanged{"file changed on disk since it was read"};

// The version of the whole content of the open file fd, read from its start by
// position: the file offset is left alone, so another reader of fd may run meanwhile.
Result<std::string> fingerprint(const base::Context& ctx, int fd);
// The version of the regular file at path, refusing (ErrFileChanged) a file that is
// replaced or changes in size or time while it is read, and anything but a regular
// file, a symbolic link included (files::ErrNotRegular). A missing file gives the
// system's not-found error (Is(base::ErrNotExist)).
Result<std::string> fingerprintPath(const base::Context& ctx, const std::string& path);
// Equal sizes and equal modification instants.
bool sameFileVersion(const base::FileInfo& a, const base::FileInfo& b);
// "sha256:" followed by exactly 64 hex digits of either case.
bool validBinaryVersion(std::string_view v);

}  // namespace zar::app
