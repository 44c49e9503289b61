#include "app/core/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "platform/signals.h"

namespace zar::app {

namespace {

// Chunks a hasher holds at once (1 MiB): enough that neither side waits on the
// other's jitter, little enough to stay in the processor's cache.
constexpr size_t kRingChunks = 16;

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// The caller fills the chunk at added; the thread hashes [hashed, added). A chunk is
// written only while it lies outside that range, and its length is published under mu
// with added, so the bytes the thread reads are complete. Each side wakes the other
// only when it waits, and a full ring wakes the caller only once half of it is free:
// a wake-up per chunk would cost more than the hashing saves.
struct VersionHasher::Ring {
  std::unique_ptr<char[]> chunks = std::make_unique_for_overwrite<char[]>(kRingChunks * kVersionChunk);
  size_t len[kRingChunks] = {};
  std::mutex mu;
  std::condition_variable room;    // the caller waits here for free chunks
  std::condition_variable queued;  // the thread waits here for chunks to hash
  uint64_t added = 0;              // guarded by mu
  uint64_t hashed = 0;             // guarded by mu
  bool caller_waits = false;       // guarded by mu
  bool thread_waits = false;       // guarded by mu
  bool draining = false;           // Finish: hash what is queued, then end; guarded by mu
  bool dropped = false;            // destruction: end at once; guarded by mu
  // The thread's alone while it runs, the caller's before it starts and after it ends.
  base::Sha256 sha;
  std::jthread thread;

  char* chunk(uint64_t i) { return chunks.get() + (i % kRingChunks) * kVersionChunk; }

  void hashRange(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) sha.Update(std::string_view(chunk(i), len[i % kRingChunks]));
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      thread_waits = true;
      queued.wait(lk, [&] { return dropped || draining || added > hashed; });
      thread_waits = false;
      if (dropped || added == hashed) return;
      const uint64_t from = hashed, to = added;
      lk.unlock();
      hashRange(from, to);
      lk.lock();
      hashed = to;
      if (caller_waits && added - hashed <= kRingChunks / 2) room.notify_one();
    }
  }

  void end(bool drop) {
    {
      std::lock_guard lk(mu);
      (drop ? dropped : draining) = true;
    }
    queued.notify_one();
    thread.join();
  }
};

VersionHasher::VersionHasher() : ring_(std::make_unique<Ring>()) {}

VersionHasher::~VersionHasher() {
  if (ring_->thread.joinable()) ring_->end(true);
}

char* VersionHasher::Next() {
  Ring& r = *ring_;
  std::unique_lock lk(r.mu);
  if (r.added - r.hashed == kRingChunks) {
    r.caller_waits = true;
    r.room.wait(lk, [&] { return r.added - r.hashed <= kRingChunks / 2; });
    r.caller_waits = false;
  }
  return r.chunk(r.added);
}

void VersionHasher::Add(size_t n) {
  Ring& r = *ring_;
  bool wake = false;
  {
    std::lock_guard lk(r.mu);
    r.len[r.added % kRingChunks] = n;
    ++r.added;
    wake = r.thread_waits;
  }
  if (wake) {
    r.queued.notify_one();
  } else if (!r.thread.joinable() && r.added == 2) {
    // The second chunk shows the stream is worth a thread; the first waits for it.
    r.thread = platform::SpawnWithoutStopSignals([&] { return std::jthread([&r] { r.run(); }); });
  }
}

std::string VersionHasher::Finish() {
  Ring& r = *ring_;
  if (r.thread.joinable()) {
    r.end(false);
  } else {
    r.hashRange(r.hashed, r.added);
    r.hashed = r.added;
  }
  return "sha256:" + r.sha.FinalHex();
}

Result<std::string> fingerprint(const base::Context& ctx, int fd) {
  VersionHasher h;
  off_t at = 0;
  for (;;) {
    ZAR_CHECK(ctx.Err());
    char* buf = h.Next();
    ssize_t n = ::pread(fd, buf, kVersionChunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "", errno));
    }
    if (n == 0) break;
    h.Add(static_cast<size_t>(n));
    at += n;
  }
  return h.Finish();
}

Result<std::string> fingerprintPath(const base::Context& ctx, const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Fail(base::OsErr("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Fail(files::ErrNotRegular);
  // O_NOFOLLOW: a link swapped in after the lstat must not be followed to another file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(ErrFileChanged);
    return Fail(base::OsErr("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(base::OsErr("fstat", path, errno));
  if (!sameObject(before, opened)) return Fail(ErrFileChanged);
  auto version = ZAR_TRY(fingerprint(ctx, fd));
  struct stat after {};
  if (::fstat(fd, &after) != 0) return Fail(base::OsErr("fstat", path, errno));
  if (!sameFileVersion(base::InfoOf(opened), base::InfoOf(after))) return Fail(ErrFileChanged);
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) return Fail(base::OsErr("lstat", path, errno));
  if (!sameObject(again, opened)) return Fail(ErrFileChanged);
  return version;
}

bool sameFileVersion(const base::FileInfo& a, const base::FileInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

bool validBinaryVersion(std::string_view v) {
  constexpr std::string_view kPrefix = "sha256:";
  if (v.size() != kPrefix.size() + 64 || !v.starts_with(kPrefix)) return false;
  for (char c : v.substr(kPrefix.size())) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zar::app
