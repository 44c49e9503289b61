#include "multiplayer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "multiplayer/client.h"
#include "platform/dirs.h"

namespace zar::multiplayer {
namespace {

// Parked partials and active folders nobody touched for this long belong to downloads
// that will never be retried, or to a process that was killed.
constexpr int64_t kStaleStagingSeconds = 24 * 60 * 60;
constexpr size_t kErrorAnswerLimit = 64 * 1024;

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file at path opened for reading, refused unless it is a regular file. Opened
// without blocking, so a named pipe cannot hold the open up.
Result<int> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(base::OsErr("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("multiplayer: source must be a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

ByteReader fdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(base::OsErr("read", path, errno));
      return static_cast<size_t>(got);
    }
  };
}

ByteReader memoryReader(std::string_view data) {
  return [data](char* buf, size_t n) mutable -> Result<size_t> {
    const size_t k = std::min(n, data.size());
    std::copy_n(data.data(), k, buf);
    data.remove_prefix(k);
    return k;
  };
}

Status pwriteAll(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// n bytes at offset, or an error when the file ends first.
Status preadFull(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(base::OsErr("read", path, errno));
    if (got == 0) return Fail("unexpected EOF");
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}

Result<std::string> hashFd(const base::Context& ctx, int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", path, errno));
  base::Sha256 sha;
  auto [n, st] = copyFileBytes(
      ctx,
      [&sha](std::string_view d) -> Result<size_t> {
        sha.Update(d);
        return d.size();
      },
      fdReader(fd, path));
  (void)n;
  if (!st) return Fail(st.error());
  return "sha256:" + sha.FinalHex();
}

// The newest modification time of path and, for a folder, of what it holds.
int64_t newestChange(const std::string& path) {
  int64_t newest = 0;
  base::Walk(path, [&newest](const std::string& p, const base::DirEntry&, const Error* err) {
    if (err) return base::WalkAction::Continue;
    if (auto info = base::Lstat(p)) newest = std::max(newest, info->mtime_ns / 1000000000);
    return base::WalkAction::Continue;
  });
  return newest;
}

// Removes what downloads left behind and nobody will take up again.
void sweepStaging(const std::string& staging) {
  auto entries = base::ReadDir(staging);
  if (!entries) return;
  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - kStaleStagingSeconds;
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::Join(staging, e.name);
    const bool active = e.name.starts_with(".active-") && e.IsDir();
    const bool partial = e.name.find(".partial-") != std::string::npos && e.type == base::FileType::Regular;
    if ((active || partial) && newestChange(path) < cutoff) (void)base::RemoveAll(path);
  }
}

// "bytes first-last/size" exactly as the hub writes it, fitting the chunk asked for.
bool parseDownloadRange(std::string_view text, int64_t held, int64_t total, int64_t& first, int64_t& last,
                        int64_t& size) {
  if (!text.starts_with("bytes ")) return false;
  const char* p = text.data() + 6;
  const char* end = text.data() + text.size();
  auto number = [&](int64_t& out, char stop) {
    auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || next == p) return false;
    p = next;
    if (stop == '\0') return p == end;
    if (p == end || *p != stop) return false;
    ++p;
    return true;
  };
  if (!number(first, '-') || !number(last, '/') || !number(size, '\0')) return false;
  // Leading zeros, signs and blanks would not survive being written back.
  if (text != Sprintf("bytes %d-%d/%d", first, last, size)) return false;
  return first == held && last >= first && last - first < kBlobChunk && last < size && (total < 0 || size == total);
}

}  // namespace

std::pair<int64_t, Status> copyFileBytes(const base::Context& ctx, const ByteWriter& writer,
                                         const ByteReader& reader) {
  std::vector<char> buf(kCopyBuffer);
  int64_t written = 0;
  for (;;) {
    if (ctx.Done()) return {written, ctx.Err()};
    auto got = reader(buf.data(), buf.size());
    if (!got) return {written, Fail(got.error())};
    if (*got == 0) return {written, Status{}};
    auto put = writer(std::string_view(buf.data(), *got));
    if (put) written += static_cast<int64_t>(*put);
    if (!put) return {written, Fail(put.error())};
    if (*put < *got) return {written, Fail("short write")};
  }
}

Status forEachTransfer(const base::Context& ctx, size_t count,
                       const std::function<Status(const base::Context&, size_t)>& each) {
  base::CancelableContext batch = base::WithCancel(ctx);
  std::mutex mu;
  std::optional<Error> first;
  // Threads of their own, not one per processor: a transfer mostly waits for the hub
  // or the disk, and the hub groups the commits of requests that wait together.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      {
        std::lock_guard lock(mu);
        if (first) return;
      }
      Status st = each(batch.ctx, i);
      if (st) continue;
      std::lock_guard lock(mu);
      if (!first) {
        first = st.error();
        batch.cancel();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t n = 1; n < std::min(count, kTransfersInFlight); ++n) {
      // A thread the system refuses leaves its share to the others.
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  batch.cancel();
  if (first) return Fail(std::move(*first));
  return {};
}

Result<std::string> fileHash(const base::Context& ctx, const std::string& path) {
  int fd = ZAR_TRY(openRegular(path));
  FdCloser hold{fd};
  return hashFd(ctx, fd, path);
}

Result<std::string> downloadStagingDir() {
  std::string cache = ZAR_TRY(platform::UserCacheDir());
  return base::Join(cache, "zar", "multiplayer-downloads");
}

std::string downloadKey(std::string_view base_url, std::string_view room_id, std::string_view device_key,
                        std::string_view destination, std::string_view content_hash) {
  std::string material;
  for (std::string_view part : {base_url, room_id, device_key, destination}) {
    material += part;
    material.push_back('\0');
  }
  material += content_hash;
  return base::Sha256Hex(material);
}

Status atomicCopyFile(const base::Context& ctx, const std::string& destination, const ByteReader& reader,
                      std::string_view expected_hash) {
  const std::string dir = base::Dir(destination);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  const base::Beneath folder = ZAR_TRY(base::Beneath::Open(dir));
  return atomicCopyFileAt(ctx, folder, base::Base(destination), reader, expected_hash);
}

Result<base::PendingFileAt> writePlacementAt(const base::Context& ctx, const base::Beneath& folder,
                                             const std::string& rel, const ByteReader& reader,
                                             std::string_view expected_hash) {
  const auto [parent, name] = base::Split(rel);
  if (!parent.empty()) ZAR_CHECK(folder.MkdirAll(parent, 0755));
  const base::Fd dir(ZAR_TRY(folder.OpenFile(parent, O_RDONLY | O_DIRECTORY)));
  const std::string suffix = ZAR_TRY(base::RandomHex(16));
  base::PendingFileAt tmp = ZAR_TRY(base::PendingFileAt::Create(
      dir.Get(), name + ".zar-mp-tmp-" + suffix, base::Join(folder.Path(), parent), 0600));
  if (::fchmod(tmp.Fd(), 0644) != 0) return Fail(base::OsErr("chmod", tmp.Path(), errno));
  // The bytes are hashed as they are written, which checks the same content that a
  // second read of the file would.
  base::Sha256 sha;
  auto [n, st] = copyFileBytes(
      ctx,
      [&](std::string_view d) -> Result<size_t> {
        ZAR_CHECK(tmp.Write(d));
        sha.Update(d);
        return d.size();
      },
      reader);
  (void)n;
  if (!st) return Fail(st.error());
  if ("sha256:" + sha.FinalHex() != "sha256:" + withoutHashPrefix(expected_hash)) {
    return Fail("multiplayer: blob hash mismatch");
  }
  // Only begun: the flush that waits for it comes later, and finds less left to do.
  (void)::sync_file_range(tmp.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return tmp;
}

namespace {

Status placeWritten(const base::Context& ctx, base::PendingFileAt& tmp, const std::string& name) {
  ZAR_CHECK(tmp.Sync());
  ZAR_CHECK(tmp.Close());
  if (ctx.Done()) return ctx.Err();
  return tmp.PlaceOver(name);
}

}  // namespace

Status atomicCopyFileAt(const base::Context& ctx, const base::Beneath& folder, const std::string& rel,
                        const ByteReader& reader, std::string_view expected_hash) {
  base::PendingFileAt tmp = ZAR_TRY(writePlacementAt(ctx, folder, rel, reader, expected_hash));
  return placeWritten(ctx, tmp, base::Split(rel).second);
}

struct Placements::Held {
  base::PendingFileAt tmp;
  std::string name;
  std::function<void()> placed;
};

Placements::Placements() = default;
Placements::~Placements() = default;

namespace {

// Flushes and places every one of held, up to kTransfersInFlight at once, each whatever
// became of the others; the first failure is the answer.
Status placeHeld(const base::Context& ctx, std::vector<Placements::Held>& held) {
  std::mutex mu;
  Status first;
  (void)forEachTransfer(base::Context::Background(), held.size(), [&](const base::Context&, size_t i) -> Status {
    Status st = placeWritten(ctx, held[i].tmp, held[i].name);
    if (st && held[i].placed) held[i].placed();
    if (!st) {
      std::lock_guard lock(mu);
      if (first) first = std::move(st);
    }
    return Status{};
  });
  return first;
}

}  // namespace

Status Placements::Add(const base::Context& ctx, base::PendingFileAt tmp, std::string name,
                       std::function<void()> placed) {
  std::vector<Held> full;
  {
    std::lock_guard lock(mu_);
    held_.push_back(Held{std::move(tmp), std::move(name), std::move(placed)});
    if (held_.size() < kPlacementsHeld) return {};
    full.swap(held_);
  }
  return placeHeld(ctx, full);
}

Status Placements::Place(const base::Context& ctx) {
  std::vector<Held> all;
  {
    std::lock_guard lock(mu_);
    all.swap(held_);
  }
  return placeHeld(ctx, all);
}

Result<std::string> Client::UploadFile(const base::Context& ctx, std::string_view room_id,
                                       const std::string& path) const {
  int fd = ZAR_TRY(openRegular(path));
  FdCloser hold{fd};
  base::Sha256 sha;
  auto [size, st] = copyFileBytes(
      ctx,
      [&sha](std::string_view d) -> Result<size_t> {
        sha.Update(d);
        return d.size();
      },
      fdReader(fd, path));
  if (!st) return Fail(st.error());
  const std::string hex = sha.FinalHex();
  ReadAt reader = [fd, &path](char* buf, size_t n, int64_t offset) -> Result<size_t> {
    ZAR_CHECK(preadFull(fd, buf, n, offset, path));
    return n;
  };
  ZAR_CHECK(uploadReader(ctx, room_id, hex, reader, size));
  return "sha256:" + hex;
}

Status Client::uploadReader(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                            const ReadAt& reader, int64_t size) const {
  auto report = [this](int64_t done, int64_t total) {
    if (OnBlobUploadProgress) OnBlobUploadProgress(done, total);
  };
  hub::BlobStatus status = ZAR_TRY(blobUploadStatus(ctx, room_id, hash));
  if (status.Complete) {
    report(size, size);
    return {};
  }
  if (size == 0) {
    ZAR_CHECK(putBlob(ctx, room_id, hash, {}, {}));
    report(0, 0);
    return {};
  }
  int64_t offset = status.Received;
  if (offset < 0 || offset >= size) {
    return Fail(Errorf("multiplayer: invalid upload offset %d for %d bytes", offset, size));
  }
  // A stalled upload tries this many chunks in a row before it gives up.
  constexpr int kMaxFailures = 9;
  int failures = 0;
  std::string chunk;
  while (offset < size) {
    if (ctx.Done()) return ctx.Err();
    const int64_t n = std::min(kBlobChunk, size - offset);
    chunk.resize(static_cast<size_t>(n));
    ZAR_CHECK(reader(chunk.data(), chunk.size(), offset));
    const std::string range = Sprintf("bytes %d-%d/%d", offset, offset + n - 1, size);
    auto put = putBlob(ctx, room_id, hash, range, chunk);
    if (put) {
      offset += n;
      report(offset, size);
      failures = 0;
      continue;
    }
    if (ctx.Done()) return ctx.Err();
    if (++failures >= kMaxFailures) return put;
    status = ZAR_TRY(blobUploadStatus(ctx, room_id, hash));
    if (status.Complete) {
      report(size, size);
      return {};
    }
    offset = status.Received;
    if (offset < 0 || offset >= size) return Fail("multiplayer: invalid upload resume offset");
  }
  bool held = ZAR_TRY(BlobExists(ctx, room_id, hash));
  if (!held) return Fail("multiplayer: blob upload incomplete");
  return {};
}

Status Client::DownloadFile(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                            const std::string& destination) const {
  if (!isLowerHex64(withoutHashPrefix(hash))) return Fail("multiplayer: invalid file checksum");
  const std::string dir = base::Dir(destination);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  const base::Beneath folder = ZAR_TRY(base::Beneath::Open(dir));
  return DownloadFileAt(ctx, room_id, hash, folder, base::Base(destination));
}

Status Client::DownloadFileAt(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                              const base::Beneath& folder, const std::string& rel) const {
  Placements now;
  ZAR_CHECK(DownloadFileAt(ctx, room_id, hash, folder, rel, now, nullptr));
  return now.Place(ctx);
}

Status Client::DownloadFileAt(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                              const base::Beneath& folder, const std::string& rel, Placements& later,
                              std::function<void()> placed) const {
  auto placedNow = [&](Status st) -> Status {
    if (st && placed) placed();
    return st;
  };
  const std::string destination = base::Join(folder.Path(), rel);
  const std::string hex = withoutHashPrefix(hash);
  if (!isLowerHex64(hex)) return Fail("multiplayer: invalid file checksum");
  const std::string expected = "sha256:" + hex;
  const std::string staging = ZAR_TRY(downloadStagingDir());
  ZAR_CHECK(base::MkdirAll(staging, 0700));
  sweepStaging(staging);

  const std::string key = downloadKey(BaseURL, room_id, DeviceKey, destination, expected);
  // Whatever happens, the active folder goes; a partial worth another attempt is
  // parked beside it first.
  struct activeDownload {
    std::string active, data_path, parked;
    int fd = -1;
    bool keep = false;
    ~activeDownload() {
      if (fd >= 0) ::close(fd);
      if (keep) {
        auto info = base::Lstat(data_path);
        if (info && info->size > 0) (void)::rename(data_path.c_str(), parked.c_str());
      }
      if (!active.empty()) (void)base::RemoveAll(active);
    }
  } dl;
  // The active folder is made only once bytes have to wait on disk for more: a parked
  // partial taken up, or a blob longer than one answer. Most files come whole in their
  // first answer, and many downloads making and removing folders in the one staging
  // folder at once queue on its lock.
  int64_t held = 0;
  auto openActive = [&]() -> Status {
    std::string active_template = base::Join(staging, ".active-XXXXXX");
    if (!::mkdtemp(active_template.data())) return Fail(base::OsErr("mkdir", active_template, errno));
    dl.active = active_template;
    dl.data_path = base::Join(dl.active, "data");
    dl.parked = base::Join(staging, key + ".partial-" + base::Base(dl.active));
    return {};
  };
  auto openData = [&]() -> Status {
    dl.fd = ::open(dl.data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (dl.fd < 0) return Fail(base::OsErr("open", dl.data_path, errno));
    dl.keep = true;
    struct stat st {};
    if (::fstat(dl.fd, &st) != 0) return Fail(base::OsErr("stat", dl.data_path, errno));
    held = st.st_size;
    return {};
  };

  // Renaming is what claims a parked partial, so two downloads never share one.
  std::vector<std::string> partials;
  if (auto entries = base::ReadDir(staging)) {
    const std::string prefix = key + ".partial-";
    for (const base::DirEntry& e : *entries) {
      if (e.name.starts_with(prefix) && e.type == base::FileType::Regular) partials.push_back(e.name);
    }
  }
  if (!partials.empty()) {
    ZAR_CHECK(openActive());
    for (const std::string& name : partials) {
      if (::rename(base::Join(staging, name).c_str(), dl.data_path.c_str()) == 0) break;
    }
    ZAR_CHECK(openData());
  }
  auto ensureData = [&]() -> Status {
    if (dl.fd >= 0) return {};
    ZAR_CHECK(openActive());
    return openData();
  };

  auto place = [&]() -> Status {
    dl.keep = false;
    if (::lseek(dl.fd, 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", dl.data_path, errno));
    return placedNow(atomicCopyFileAt(ctx, folder, rel, fdReader(dl.fd, dl.data_path), expected));
  };
  if (held > 0) {
    std::string have = ZAR_TRY(hashFd(ctx, dl.fd, dl.data_path));
    if (have == expected) return place();
  }
  // A download from the first byte is hashed as it arrives; a resumed one is read
  // again at the end.
  std::unique_ptr<base::Sha256> running = held == 0 ? std::make_unique<base::Sha256>() : nullptr;
  auto report = [this](int64_t done, int64_t total) {
    if (OnBlobDownloadProgress) OnBlobDownloadProgress(done, total);
  };

  int64_t total = -1;
  std::string chunk;
  while (total < 0 || held < total) {
    if (ctx.Done()) return ctx.Err();
    hubRequest r = ZAR_TRY(newRequest(
        "GET", "/hub/v1/blobs/" + hex + "?offset=" + std::to_string(held) + "&length=" + std::to_string(kBlobChunk),
        room_id));
    auto resp = ZAR_TRY(openRequest(ctx, r));
    if (resp->Status == 200) {
      ZAR_CHECK(ensureData());
      const int fd = dl.fd;
      const std::string& data_path = dl.data_path;
      if (::ftruncate(fd, 0) != 0) return Fail(base::OsErr("truncate", data_path, errno));
      running = std::make_unique<base::Sha256>();
      const int64_t declared = resp->ContentLength;
      int64_t completed = 0;
      auto [n, copied] = copyFileBytes(
          ctx,
          [&](std::string_view d) -> Result<size_t> {
            ZAR_CHECK(pwriteAll(fd, d, completed, data_path));
            running->Update(d);
            completed += static_cast<int64_t>(d.size());
            report(completed, declared);
            return d.size();
          },
          [&resp](char* buf, size_t len) { return resp->Read(buf, len); });
      (void)n;
      if (!copied) {
        (void)::ftruncate(fd, 0);
        return copied;
      }
      held = completed;
      break;
    }
    if (resp->Status != 206) {
      if (resp->Status == 416) dl.keep = false;
      std::string body;
      char buf[4096];
      while (body.size() < kErrorAnswerLimit) {
        auto got = resp->Read(buf, sizeof buf);
        if (!got || *got == 0) break;
        body.append(buf, *got);
      }
      return Fail(readHubError(resp->Status, body));
    }
    int64_t first = 0, last = 0, size = 0;
    if (!parseDownloadRange(resp->Headers.Get("Content-Range"), held, total, first, last, size)) {
      dl.keep = false;
      return Fail("multiplayer: invalid download range");
    }
    total = size;
    const size_t n = static_cast<size_t>(last - first + 1);
    chunk.resize(n);
    size_t got = 0;
    while (got < n) {
      auto part = ZAR_TRY(resp->Read(chunk.data() + got, n - got));
      if (part == 0) return Fail("unexpected EOF");
      got += part;
    }
    char extra;
    auto more = resp->Read(&extra, 1);
    if (!more || *more != 0) return Fail("multiplayer: invalid download length");
    if (held == 0 && last + 1 == size) {
      // The whole blob came in one answer: there is nothing to resume, so it goes
      // straight to its place and reaches the disk once, not once here and again there.
      dl.keep = false;
      base::Sha256 whole;
      whole.Update(chunk);
      if ("sha256:" + whole.FinalHex() != expected) return Fail("multiplayer: blob hash mismatch; retry the download");
      report(size, size);
      base::PendingFileAt tmp = ZAR_TRY(writePlacementAt(ctx, folder, rel, memoryReader(chunk), expected));
      return later.Add(ctx, std::move(tmp), base::Split(rel).second, std::move(placed));
    }
    ZAR_CHECK(ensureData());
    // Each chunk reaches stable storage before the next is asked for, so a crash
    // loses at most the chunk in flight.
    Status written = pwriteAll(dl.fd, chunk, held, dl.data_path);
    if (written && ::fdatasync(dl.fd) != 0) written = Fail(base::OsErr("fsync", dl.data_path, errno));
    if (!written) {
      (void)::ftruncate(dl.fd, held);
      return written;
    }
    if (running) running->Update(chunk);
    held += static_cast<int64_t>(n);
    report(held, total);
  }
  ZAR_CHECK(ensureData());
  std::string have = running ? "sha256:" + running->FinalHex() : ZAR_TRY(hashFd(ctx, dl.fd, dl.data_path));
  if (have != expected) {
    dl.keep = false;
    return Fail("multiplayer: blob hash mismatch; retry the download");
  }
  return place();
}

}  // namespace zar::multiplayer
