// Kept answers by read connection and data version.
#include "files/index/readmemo.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace zar::files {

namespace {

// Answers kept per connection; past it the connection starts afresh, which keeps the
// memory a small multiple of one answer.
constexpr size_t kKeptPerConn = 32;

// The shared index of a write-ahead log begins with its header twice: each 48 bytes,
// in the machine's byte order, the format version first and the initialised flag at
// byte 12. A writer stores the second copy, then the first; a reader that finds the
// two equal has one whole header.
constexpr size_t kHeaderCopy = 48;
constexpr uint32_t kWalIndexFormat = 3007000;
constexpr size_t kInitialisedAt = 12;

}  // namespace

ReadMemo::~ReadMemo() {
  if (shm_fd_ >= 0) ::close(shm_fd_);
}

std::optional<ReadMemo::LogHeader> ReadMemo::logHeader(const base::sqlite::Conn& conn) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (!shm_opened_) {
      shm_opened_ = true;
      // A reader of an index in WAL mode holds the file open while its connection is,
      // so the file is this index's as long as conn is open.
      if (const char* db = sqlite3_db_filename(conn.Handle(), "main"); db && *db) {
        shm_fd_ = ::open((std::string(db) + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
      }
    }
    fd = shm_fd_;
  }
  if (fd < 0) return std::nullopt;
  LogHeader h;
  if (::pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) return std::nullopt;
  uint32_t format = 0;
  std::memcpy(&format, h.data(), sizeof format);
  if (format != kWalIndexFormat || h[kInitialisedAt] != 1) return std::nullopt;
  if (std::memcmp(h.data(), h.data() + kHeaderCopy, kHeaderCopy) != 0) return std::nullopt;
  return h;
}

Result<int64_t> ReadMemo::Version(base::sqlite::Conn& conn) {
  // Read before the version, never after: a commit in between then shows as a changed
  // header next time, and the version is only ever older than the header says.
  std::optional<LogHeader> header = logHeader(conn);
  if (header) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(conn.Handle());
    if (it != kept_.end() && it->second.header == header) return it->second.version;
  }
  auto st = ZAR_TRY(conn.Prepare("PRAGMA data_version"));
  if (!ZAR_TRY(st.Step())) return Fail(Errorf("data version: no row"));
  const int64_t version = st.Int64(0);
  std::lock_guard lock(mu_);
  Kept& k = kept_[conn.Handle()];
  if (k.version != version) {
    k.answers.clear();
    k.version = version;
  }
  k.header = header;
  return version;
}

std::shared_ptr<const void> ReadMemo::Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(conn.Handle());
  if (it == kept_.end() || it->second.version != version) return nullptr;
  auto hit = it->second.answers.find(key);
  return hit == it->second.answers.end() ? nullptr : hit->second;
}

void ReadMemo::Keep(const base::sqlite::Conn& conn, int64_t version, std::string key,
                    std::shared_ptr<const void> answer) {
  std::lock_guard lock(mu_);
  Kept& k = kept_[conn.Handle()];
  if (k.version != version) k.header.reset();
  if (k.version != version || k.answers.size() >= kKeptPerConn) {
    k.answers.clear();
    k.version = version;
  }
  k.answers.insert_or_assign(std::move(key), std::move(answer));
}

}  // namespace zar::files
