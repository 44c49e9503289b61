// The private stage of binary transactions: the stage folder of a volume root
// (.zevarizov/binary-transactions, mode 0700, never reached through a link), its
// exclusively created entries, the lease files whose heartbeat tells live work from
// leftovers, and the streamed copies that hash while they copy. Free functions hold no
// locks; a lease's Close may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/fingerprint.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {

// Name of the stage folder inside .zevarizov.
inline constexpr std::string_view kBinaryStageFolder = "binary-transactions";
// Bytes per read of every copy and hash loop.
inline constexpr size_t kBinaryChunk = kVersionChunk;
// A lease whose heartbeat stopped longer ago than this belongs to dead work.
inline constexpr int64_t kBinaryLeaseStaleNs = int64_t{180} * 1000000000;
// How often a live lease is touched.
inline constexpr std::chrono::seconds kBinaryLeaseHeartbeat{30};
// Exact content of a lease file.
inline constexpr std::string_view kBinaryLeaseContent = "active\n";

// The stage folder of a volume root (resolved through links), created (0700) level by
// level; a level that is a link or no folder is "path escapes project root".
Result<std::string> binaryStageDir(const std::string& volume_root);

// A new file in dir named from pattern with its '*' replaced by a random decimal
// string, created exclusively (retried on a clash) with mode 0600. Returns the open
// descriptor and the path.
Result<std::pair<int, std::string>> createBinaryTemp(const std::string& dir, std::string_view pattern);

// One live lease: its file exists and is touched every 30 s until Close.
class binaryStageLease {
 public:
  ~binaryStageLease();
  binaryStageLease(const binaryStageLease&) = delete;
  binaryStageLease& operator=(const binaryStageLease&) = delete;

  // Stops the heartbeat, waits for it, then removes the lease file (a failure is
  // ignored). Runs once; later calls do nothing.
  void Close();
  // The lease file.
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<binaryStageLease>> startBinaryStageLease(
      const std::string& owner, std::function<void(const Error&)> on_error);
  binaryStageLease(std::string path, std::function<void(const Error&)> on_error);
  void heartbeat(std::stop_token stop);

  const std::string path_;
  const std::function<void(const Error&)> on_error_;  // may be empty
  std::mutex mu_;  // guards closed_ and the heartbeat's wait
  std::condition_variable_any cv_;
  bool closed_ = false;
  // Last, so it is joined before the members it uses go away.
  std::jthread task_;
};

// Creates owner + ".lease" exclusively (0600) holding "active\n", flushed, and starts
// its heartbeat. An existing lease file fails and stays untouched; a lease that cannot
// be written is removed. on_error, when given, hears of each touch of the lease that
// failed (the heartbeat's thread calls it).
Result<std::unique_ptr<binaryStageLease>> startBinaryStageLease(
    const std::string& owner, std::function<void(const Error&)> on_error = {});
// The owner's lease exists (links followed) and was touched at most 180 s before now_ns.
bool binaryLeaseFresh(const std::string& owner, int64_t now_ns);

// Starts the disk write of a file being written each time another window of bytes is
// in it, so the flush at its end waits for the last window only and the disk works
// while the bytes still arrive. A hint, not a flush: only fsync makes bytes durable,
// and a failure to start is ignored.
class binaryWriteBehind {
 public:
  explicit binaryWriteBehind(int fd) : fd_(fd) {}
  // The file now holds total bytes from its start.
  void Wrote(int64_t total);

 private:
  int fd_;
  int64_t started_ = 0;  // bytes whose write has been started
};

// Gives back the space of removed files on a thread of its own. The last close of a
// large flushed file frees its blocks, and some file systems do that inside the call:
// ext4 without a journal, mounted with discard, waits for the device to discard them
// (about 0.1 s per 256 MiB). A closed reader's snapshot, or the file a replace renamed
// over, is already gone by name when its last descriptor is handed over, so only its
// blocks outlive the call; space checks Drain first, so they never miss space that is
// on its way back. Thread-safe; the thread starts with the first Hand and Stop joins it.
class binarySpaceRelease {
 public:
  // close_fd closes one handed descriptor (a test slows it down); empty: ::close.
  explicit binarySpaceRelease(std::function<void(int)> close_fd = {}) : close_fd_(std::move(close_fd)) {}
  ~binarySpaceRelease();
  binarySpaceRelease(const binarySpaceRelease&) = delete;
  binarySpaceRelease& operator=(const binarySpaceRelease&) = delete;

  // Takes over fd, the last descriptor of a removed file, to close it soon. Once
  // stopped it refuses (false) and fd stays the caller's.
  bool Hand(int fd);
  // Returns once every descriptor handed so far is closed.
  void Drain();
  // Closes what was handed, then ends the thread; later Hand calls refuse.
  void Stop();

 private:
  void run();

  const std::function<void(int)> close_fd_;
  std::mutex mu_;
  std::condition_variable work_;  // the thread waits here for descriptors
  std::condition_variable idle_;  // Drain waits here
  std::vector<int> fds_;          // handed, not yet taken by the thread; guarded by mu_
  bool closing_ = false;          // the thread is closing descriptors it took; guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  std::jthread thread_;           // guarded by mu_
};

// What a streamed copy produced.
struct binaryCopy {
  std::string version;
  int64_t size = 0;
};
// Copies src into dst from their current offsets, hashing on the way; a total past
// limit fails with ErrBinaryTooLarge (equal passes). dst is neither flushed nor closed.
Result<binaryCopy> copyBinarySnapshot(const base::Context& ctx, int dst, int src, int64_t limit);
// Copies the file at src into a new file dst (never overwriting one) with mode & 0777,
// requiring the copied bytes to have the expected version (else ErrFileChanged), then
// flushes it. On any failure the new file is removed.
Status copyBinaryVersion(const base::Context& ctx, const std::string& src, const std::string& dst, mode_t mode,
                         std::string_view expected);
// The path, made absolute without resolving links, lies in the root resolved through
// links (the root itself counts); any failure is "not within".
bool binaryPathWithinRoot(const std::string& root, const std::string& path);

// Reads up to n bytes from fd, retrying EINTR; 0 at end of file.
Result<size_t> readSomeFd(int fd, char* buf, size_t n, const std::string& path);

}  // namespace zar::app
