// Blob storage: resumable uploads into one room at a time, the digest check, the quota
// and the walk that measures what is stored. A room's partial file is always a prefix of
// the blob received so far, so a client resumes from its size or starts again at 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "hub/sign.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One integer token as a scanner reads it: blanks skipped, a sign, a base prefix (0x, 0o,
// 0b, or a bare leading 0 for octal); whatever follows the digits is ignored.
std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool have_digit = false;
  if (i < s.size() && s[i] == '0') {
    ++i;
    base = 8;
    have_digit = true;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      base = 16, have_digit = false, ++i;
    } else if (i < s.size() && (s[i] == 'o' || s[i] == 'O')) {
      base = 8, have_digit = false, ++i;
    } else if (i < s.size() && (s[i] == 'b' || s[i] == 'B')) {
      base = 2, have_digit = false, ++i;
    }
  }
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) break;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    have_digit = true;
  }
  if (!have_digit) return std::nullopt;
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

Status removePartial(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

// The size of the file at path; none when it does not exist.
Result<std::optional<int64_t>> sizeIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<int64_t>();
    return Fail(base::OsErr("stat", path, errno));
  }
  return std::optional<int64_t>(st.st_size);
}

}  // namespace

Result<std::string> validBlobHash(std::string_view hash) {
  std::string h = normalizeHash(hash);
  if (!authHex(h, 32)) return Fail("invalid blob hash");
  return h;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (!base::HasPrefix(s, "bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || s.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view span = base::TrimUnicodeSpace(s.substr(0, slash));
  std::string_view total_text = base::TrimUnicodeSpace(s.substr(slash + 1));
  if (total_text.empty() || total_text == "*") return std::nullopt;
  auto total = scanInt(total_text);
  if (!total || *total <= 0) return std::nullopt;
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = scanInt(span.substr(0, dash));
  auto end = scanInt(span.substr(dash + 1));
  if (!start || !end || *start < 0 || *start > *end || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

Status verifyBlobFile(const std::string& path, std::string_view hash) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  auto digest = base::Sha256File(fd.Get(), std::numeric_limits<int64_t>::max());
  if (!digest) return Fail(base::OsErr("read", path, base::OsCode(digest.error())));
  if (*digest != normalizeHash(hash)) return Fail(ErrBlobHashMismatch);
  return {};
}

Status walkBlobFiles(const std::string& root,
                     const std::function<Status(const std::string& path, const base::FileInfo& info)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto top = ZAR_TRY(base::ReadDir(root));
  for (const auto& dir : top) {
    if (!dir.IsDir()) continue;
    const std::string sub = root + "/" + dir.name;
    for (const auto& entry : ZAR_TRY(base::ReadDir(sub))) {
      if (entry.IsDir()) continue;
      const std::string path = sub + "/" + entry.name;
      auto info = ZAR_TRY(base::Lstat(path));
      // An entry whose kind the listing could not tell is a folder after all.
      if (info.IsDir()) continue;
      ZAR_CHECK(visit(path, info));
    }
  }
  return {};
}

bool Store::HasBlob(std::string_view hash) const {
  if (normalizeHash(hash).empty()) return false;
  struct stat st {};
  return ::stat(blobPath(hash).c_str(), &st) == 0;
}

bool Store::HasRoomBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash) {
  auto h = validBlobHash(hash);
  if (!h || !ctx.Err()) return false;
  auto conn = db_->Read();
  if (!conn) return false;
  auto st = (*conn)->Prepare("SELECT COUNT(*) FROM room_blobs WHERE room = ? AND hash = ?");
  if (!st || !st->BindAll(room_id, *h)) return false;
  auto row = st->Step();
  if (!row || !*row || st->Int64(0) != 1) return false;
  return HasBlob(*h);
}

std::string Store::roomPartial(std::string_view room_id, std::string_view hash) const {
  return blobPath(hash) + "." + base::Sha256Hex(room_id) + std::string(kPartialSuffix);
}

Result<BlobStatus> Store::BlobUploadStatus(std::string_view hash) const {
  if (normalizeHash(hash).empty()) return Fail("hub: blob hash is required");
  const std::string h = ZAR_TRY(validBlobHash(hash));
  const std::string path = blobPath(h);
  if (auto size = ZAR_TRY(sizeIfExists(path))) return BlobStatus{true, *size, *size};
  if (auto size = ZAR_TRY(sizeIfExists(path + std::string(kPartialSuffix)))) return BlobStatus{false, *size, 0};
  return BlobStatus{};
}

Result<BlobStatus> Store::RoomBlobStatus(const base::Context& ctx, std::string_view room_id, std::string_view hash) {
  const std::string h = ZAR_TRY(validBlobHash(hash));
  if (HasRoomBlob(ctx, room_id, h)) return BlobUploadStatus(h);
  if (auto size = ZAR_TRY(sizeIfExists(roomPartial(room_id, h)))) return BlobStatus{false, *size, 0};
  return BlobStatus{};
}

Result<int64_t> Store::BlobBytesOnDisk() const {
  int64_t total = 0;
  ZAR_CHECK(walkBlobFiles(data_ + "/blobs", [&](const std::string& path, const base::FileInfo& info) -> Status {
    if (!base::HasSuffix(path, kPartialSuffix)) total += info.size;
    return {};
  }));
  return total;
}

Status Store::checkQuotaForNewBlob(int64_t size) {
  const int64_t quota = QuotaBytes();
  if (quota <= 0 || size <= 0) return {};
  const int64_t used = ZAR_TRY(BlobBytesOnDisk());
  if (used + size > quota) return Fail(ErrQuotaExceeded);
  return {};
}

Status Store::CheckRoomReferences(const base::Context& ctx, std::string_view room_id,
                                  const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    if (op.Hash.empty()) continue;
    if (!HasRoomBlob(ctx, room_id, op.Hash)) return Fail("upload the referenced file to this room first");
  }
  return {};
}

Status Store::PutRoomBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash,
                          const BodyReader& body, std::string_view content_range) {
  const std::string h = ZAR_TRY(validBlobHash(hash));
  // Only the room's row is left once the file is in place; it is written after the lock
  // is let go, so uploads do not queue behind each other's turn at the database.
  if (!ZAR_TRY(storeRoomBlobFile(ctx, room_id, h, body, content_range))) return {};
  return writeGrouped([&](base::sqlite::Conn& conn) {
    return conn.Run("INSERT OR IGNORE INTO room_blobs(room, hash) VALUES(?, ?)", room_id, h);
  });
}

Result<bool> Store::storeRoomBlobFile(const base::Context& ctx, std::string_view room_id, const std::string& h,
                                      const BodyReader& body, std::string_view content_range) {
  const std::string final_path = blobPath(h);
  const std::string partial = roomPartial(room_id, h);
  // Held across the body, so two uploads into one partial file never mix their bytes;
  // uploads of other blobs, or into other rooms, go on beside it.
  std::lock_guard own(partial_mu_[std::hash<std::string>{}(partial) % partial_mu_.size()]);
  if (HasRoomBlob(ctx, room_id, h)) return false;

  const std::string folder = final_path.substr(0, final_path.rfind('/'));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::OsErr("mkdir", folder, errno));

  std::optional<ContentRange> range;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (content_range.empty()) {
    flags |= O_TRUNC;
  } else {
    range = ParseContentRange(content_range);
    if (!range) return Fail("invalid Content-Range");
    if (range->Start == 0) {
      flags |= O_TRUNC;
    } else {
      auto have = ZAR_TRY(sizeIfExists(partial));
      if (!have || *have != range->Start) return Fail("blob upload offset changed");
      flags |= O_APPEND;
    }
  }

  int64_t copied = 0;
  {
    int fd = ::open(partial.c_str(), flags, 0600);
    if (fd < 0) return Fail(base::OsErr("open", partial, errno));
    // A failed copy leaves what arrived in place, so the client can resume from its size.
    Status st;
    if (body) {
      // Left unfilled: the body overwrites what is read, and zeroing it cost every upload.
      constexpr size_t kBuf = 256 * 1024;
      std::unique_ptr<char[]> buf(new char[kBuf]);
      while (st) {
        auto n = body(buf.get(), kBuf);
        if (!n) {
          st = Fail(n.error());
          break;
        }
        if (*n == 0) break;
        size_t off = 0;
        while (off < *n) {
          ssize_t w = ::write(fd, buf.get() + off, *n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            st = Fail(base::OsErr("write", partial, errno));
            break;
          }
          off += static_cast<size_t>(w);
        }
        copied += static_cast<int64_t>(off);
      }
    }
    if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", partial, errno));
    ZAR_CHECK(st);
  }

  if (range) {
    if (copied != range->End - range->Start + 1) {
      ZAR_CHECK(removePartial(partial));
      return Fail("body length does not match Content-Range");
    }
    if (range->End + 1 < range->Total) return false;
  }

  if (auto verified = verifyBlobFile(partial, h); !verified) {
    if (verified.error().Is(ErrBlobHashMismatch)) ZAR_CHECK(removePartial(partial));
    return Fail(verified.error());
  }
  // The room's row says the blob is here, and uploaders never send it again once it
  // is; so its bytes and its name are on disk before the row is written, or a power
  // cut would leave the room pointing at an empty file. The flush runs before the lock,
  // beside other uploads.
  if (!HasBlob(h)) {
    base::Fd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(base::OsErr("open", partial, errno));
    ZAR_CHECK(base::SyncFile(fd.Get(), partial));
  }
  {
    // The final steps of two uploads (existence, quota, rename) never interleave, so two
    // rooms finishing one blob leave one file and the quota sees each new blob once.
    std::lock_guard lock(blob_mu_);
    // A blob already here may have been placed by an upload whose folder flush then
    // failed, so its name is flushed below all the same.
    if (HasBlob(h)) {
      ZAR_CHECK(removePartial(partial));
    } else {
      auto size = ZAR_TRY(sizeIfExists(partial));
      if (auto quota = checkQuotaForNewBlob(size.value_or(0)); !quota) {
        ZAR_CHECK(removePartial(partial));
        return Fail(quota.error());
      }
      if (::rename(partial.c_str(), final_path.c_str()) != 0) return Fail(base::OsErr("rename", partial, errno));
    }
  }
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Fail(base::OsErr("open", folder, errno));
  ZAR_CHECK(base::SyncFolder(dir.Get(), folder));
  // The blob's name is on the disk only once its folder's own name is: the first blob
  // of a new folder would otherwise be recorded in a folder a power cut can take away.
  {
    std::lock_guard known(durable_folders_mu_);
    if (durable_folders_.contains(folder)) return true;
  }
  const std::string parent = folder.substr(0, folder.rfind('/'));
  base::Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up.Valid()) return Fail(base::OsErr("open", parent, errno));
  ZAR_CHECK(base::SyncFolder(up.Get(), parent));
  std::lock_guard known(durable_folders_mu_);
  durable_folders_.insert(folder);
  return true;
}

}  // namespace zar::hub
