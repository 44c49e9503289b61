// The pieces push and pull share.
#include "remotes/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "base/oserror.h"
#include "base/strings.h"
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

Result<SyncTempFile> SyncTempFile::Create(const std::string& dir) {
  // A name taken meanwhile by someone else only costs another draw.
  for (int attempt = 0;; ++attempt) {
    const std::string path = base::Join(dir, ZAR_TRY(syncTempName()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return SyncTempFile(base::Fd(fd), path);
    if (errno != EEXIST || attempt >= 8) return Fail(base::OsErr("open", path, errno));
  }
}

SyncTempFile::SyncTempFile(SyncTempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), written_(o.written_), flushed_(o.flushed_) {
  o.path_.clear();
}

SyncTempFile::~SyncTempFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status SyncTempFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  // The disk starts on what has come while more arrives, so the flush before the rename
  // waits only for the last stretch. Only a hint: its failure shows at that flush.
  if (written_ - flushed_ >= kWritebackStretch) {
    (void)::sync_file_range(fd_.Get(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

Status SyncTempFile::Sync() {
  if (::fdatasync(fd_.Get()) != 0) return Fail(base::OsErr("sync", path_, errno));
  return {};
}

Status SyncTempFile::Close() {
  const int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(base::OsErr("close", path_, errno));
  return {};
}

Status SyncTempFile::RenameOver(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return Fail(base::OsErr("rename", target, errno));
  path_.clear();
  return {};
}

Status SyncTempFile::RenameNew(const std::string& target) {
  ZAR_CHECK(base::RenameNoReplace(path_, target));
  path_.clear();
  return {};
}

}  // namespace zar::remotes
