// The pieces push and pull share.
#include "remotes/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "remotes/store/store.h"

namespace zar::remotes {

void reportProgress(const ProgressFunc& progress, int64_t done, int64_t total, std::string_view path,
                    int64_t changed, int64_t skipped) {
  if (progress) progress(done, total, path, changed, skipped);
}

Result<std::map<std::string, Object>> recordsByPath(Store& store, const Binding& binding) {
  std::map<std::string, Object> out;
  for (auto& o : ZAR_TRY(store.ListObjects(binding.ID))) {
    std::string path = o.Path;
    out.insert_or_assign(std::move(path), std::move(o));
  }
  return out;
}

Result<Object> storeRecord(Store& store, const Object& rec) {
  ZAR_CHECK(store.UpsertObject(rec));
  return store.GetObject(rec.BindingID, rec.Path);
}

bool isSyncTemp(std::string_view base_name) { return base_name.starts_with(kSyncTempPrefix); }

Result<std::string> syncTempName() {
  const std::string suffix = ZAR_TRY(base::RandomHex(16));
  return std::string(kSyncTempPrefix) + suffix;
}

Status checkProtocol(const ProtocolInfo& info) {
  if (info.Protocol != kManifestProtocol || info.Version != kManifestVersion ||
      base::ToLowerAscii(base::TrimSpace(info.Hash)) != "sha256") {
    return Fail(ErrUnsupportedProtocol);
  }
  return {};
}

std::map<std::string, ManifestFile> indexManifest(const Manifest& m) {
  std::map<std::string, ManifestFile> out;
  for (const auto& f : m.Files) out[normalizePrefix(f.Path)] = f;
  return out;
}

Result<FileReader> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  return FileReader(base::Fd(fd), path);
}

Result<size_t> FileReader::Read(char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.Get(), out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(base::OsErr("read", path_, errno));
  }
}

Status FileReader::Rewind() {
  if (::lseek(fd_.Get(), 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", path_, errno));
  return {};
}

Result<size_t> MD5Reader::Read(char* out, size_t n) {
  const size_t got = ZAR_TRY(in_.Read(out, n));
  md5_.Update(std::string_view(out, got));
  seen_ += static_cast<int64_t>(got);
  return got;
}

Status MD5Reader::Rewind() {
  ZAR_CHECK(in_.Rewind());
  md5_ = base::Md5();
  seen_ = 0;
  final_.reset();
  return {};
}

Result<int64_t> MD5Reader::Tell() {
  if (at_ == nullptr) return Fail("reader cannot tell its place");
  return at_->Tell();
}

Result<size_t> MD5Reader::ReadAt(char* out, size_t n, int64_t offset) {
  if (at_ == nullptr) return Fail("reader cannot read at an offset");
  atOffsets_ = true;
  return at_->ReadAt(out, n, offset);
}

std::string MD5Reader::Hex() {
  if (!final_) final_ = md5_.FinalHex();
  return *final_;
}

std::optional<std::string> MD5Reader::SentMD5(int64_t size) {
  if (atOffsets_ || seen_ != size) return std::nullopt;
  return Hex();
}

// The read-ahead of a HashAheadReader: the worker fills buffers in turn and hashes
// each before publishing it; Read copies out of the oldest published one. A published
// buffer is only read until Read gives it back, so its bytes need no lock.
struct HashAheadReader::pipeline {
  // Large enough that a hand-off is rare next to the bytes it moves.
  static constexpr size_t kBufferBytes = size_t{1} << 20;
  static constexpr size_t kBuffers = 8;

  struct buffer {
    std::unique_ptr<char[]> bytes{new char[kBufferBytes]};
    size_t len = 0;
  };

  std::mutex mu;
  std::condition_variable filled;  // the worker published a buffer or ended
  std::condition_variable freed;   // Read gave a buffer back, or stop was asked
  buffer buffers[kBuffers];
  // Guarded by mu. Buffers published and given back so far: the worker owns buffer
  // published % kBuffers while published - returned < kBuffers, Read owns buffer
  // returned % kBuffers while returned < published.
  size_t published = 0;
  size_t returned = 0;
  bool ended = false;  // the worker read the end of the file or failed
  bool stop = false;
  std::optional<Error> failed;
  base::Md5 md5;  // the worker's until ended
  std::optional<std::string> digest;  // md5's hex, once asked for
  // Read's own: how far it has copied out of its buffer.
  size_t taken = 0;
  std::jthread worker;

  explicit pipeline(FileReader& in) : worker([this, &in] { run(in); }) {}
  ~pipeline() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    freed.notify_all();
    worker.join();
  }

  void run(FileReader& in) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        freed.wait(lock, [&] { return stop || published - returned < kBuffers; });
        if (stop) return;
      }
      buffer& b = buffers[published % kBuffers];
      size_t len = 0;
      bool end = false;
      std::optional<Error> problem;
      while (len < kBufferBytes) {
        auto got = in.Read(b.bytes.get() + len, kBufferBytes - len);
        if (!got) {
          problem = got.error();
          break;
        }
        if (*got == 0) {
          end = true;
          break;
        }
        len += *got;
      }
      md5.Update(std::string_view(b.bytes.get(), len));
      {
        std::lock_guard lock(mu);
        b.len = len;
        ++published;
        if (problem) failed = std::move(problem);
        ended = end || failed.has_value();
      }
      filled.notify_one();
      if (ended) return;
    }
  }
};

HashAheadReader::HashAheadReader(FileReader& in) : in_(in) {}

HashAheadReader::~HashAheadReader() = default;

Result<size_t> HashAheadReader::Read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (!p_) {
    start_ = ZAR_TRY(in_.Tell());
    handed_ = 0;
    p_ = std::make_unique<pipeline>(in_);
  }
  pipeline& p = *p_;
  for (;;) {
    {
      std::unique_lock lock(p.mu);
      p.filled.wait(lock, [&] { return p.published > p.returned || p.ended; });
      if (p.published == p.returned) {
        if (p.failed) return Fail(*p.failed);
        return size_t{0};
      }
    }
    const pipeline::buffer& b = p.buffers[p.returned % pipeline::kBuffers];
    const size_t k = std::min(n, b.len - p.taken);
    if (k > 0) std::memcpy(out, b.bytes.get() + p.taken, k);
    p.taken += k;
    if (p.taken == b.len) {
      {
        std::lock_guard lock(p.mu);
        ++p.returned;
      }
      p.taken = 0;
      p.freed.notify_one();
    }
    if (k > 0) {
      handed_ += static_cast<int64_t>(k);
      return k;
    }
  }
}

Status HashAheadReader::Rewind() {
  p_.reset();
  handed_ = 0;
  return in_.Rewind();
}

Result<int64_t> HashAheadReader::Tell() {
  if (!p_) return in_.Tell();
  return start_ + handed_;
}

Result<size_t> HashAheadReader::ReadAt(char* out, size_t n, int64_t offset) {
  atOffsets_ = true;
  return in_.ReadAt(out, n, offset);
}

std::optional<std::string> HashAheadReader::SentMD5(int64_t size) {
  if (atOffsets_ || !p_ || start_ != 0 || handed_ != size) return std::nullopt;
  pipeline& p = *p_;
  std::lock_guard lock(p.mu);
  // Bytes the worker read ahead and hashed but Read never handed out were not sent.
  if (!p.ended || p.failed || p.published != p.returned) return std::nullopt;
  if (!p.digest) p.digest = p.md5.FinalHex();
  return p.digest;
}

Result<int64_t> FileReader::Tell() {
  const off_t at = ::lseek(fd_.Get(), 0, SEEK_CUR);
  if (at < 0) return Fail(base::OsErr("seek", path_, errno));
  return static_cast<int64_t>(at);
}

Result<size_t> FileReader::ReadAt(char* out, size_t n, int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd_.Get(), out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(base::OsErr("read", path_, errno));
  }
}

Error NamingPath(Error err, std::string_view path) {
  if (!err.Is(files::ErrPathEscapes) && !err.Is(ErrBodyExceedsCap) && !err.Is(ErrSyncConflict)) return err;
  return Errorf("%w: %s", err, path);
}

void RemoveSyncLeftovers(const std::string& dir, bool below) {
  std::vector<std::string> left;
  base::Walk(dir, [&](const std::string& p, const base::DirEntry& entry, const Error* err) {
    if (err) return base::WalkAction::Continue;
    if (entry.IsDir() && p != dir && !below) return base::WalkAction::SkipDir;
    if (!entry.IsDir() && !entry.IsSymlink() && isSyncTemp(entry.name)) left.push_back(p);
    return base::WalkAction::Continue;
  });
  for (const std::string& p : left) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The lock is taken on the open file, then the name checked to still be that file:
    // a rename into place in between must not make this remove a finished file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      if (::lstat(p.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) ::unlink(p.c_str());
    }
    ::close(fd);
  }
}

Result<SyncTempFile> SyncTempFile::Create(const std::string& dir) {
  base::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(base::OsErr("open", dir, errno));
  return CreateAt(folder.Get(), dir);
}

Result<SyncTempFile> SyncTempFile::CreateAt(int dirfd, const std::string& dir) {
  // A name taken meanwhile by someone else only costs another draw.
  for (int attempt = 0;; ++attempt) {
    auto made = base::PendingFileAt::Create(dirfd, ZAR_TRY(syncTempName()), dir);
    if (made) {
      // Held until the descriptor closes, the process's end included: only a file whose
      // writer is gone can be taken by RemoveSyncLeftovers.
      (void)::flock(made->Fd(), LOCK_EX | LOCK_NB);
      return SyncTempFile(std::move(*made));
    }
    if (!made.error().Is(base::ErrExist) || attempt >= 8) return Fail(made.error());
  }
}

Status SyncTempFile::Write(std::string_view bytes) {
  ZAR_CHECK(file_.Write(bytes));
  written_ += static_cast<int64_t>(bytes.size());
  if (!handedOver_) StartWriteback(file_.Fd(), writebackFrom_, written_);
  return {};
}

void SyncTempFile::StartWriteback(int fd, int64_t& from, int64_t end) {
  // Writing back in steps overlaps the disk with the transfer; a failure here shows again
  // in Sync, which waits for every byte.
  if (end - from < kWritebackStep) return;
  (void)::sync_file_range(fd, from, end - from, SYNC_FILE_RANGE_WRITE);
  from = end;
}

Status SyncTempFile::Sync() { return file_.Sync(); }

Status SyncTempFile::Close() { return file_.Close(); }

Status SyncTempFile::RenameOver(const std::string& name) { return file_.PlaceOver(name); }

Status SyncTempFile::RenameNew(const std::string& name) { return file_.PlaceNew(name); }

int SyncTempFile::OpenForReading() const {
  return ::openat(file_.DirFd(), file_.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace zar::remotes
