// Markers of writes in flight. A marker is born under a hidden name, locked and
// filled, and only then renamed to its final name: every final marker is therefore
// complete, and locked for as long as its writer lives (flock ends with the process).
#include "app/save/pending_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::app {

namespace {

constexpr std::string_view kMarkerPrefix = "write-";
constexpr std::string_view kMarkerExt = ".json";
constexpr std::string_view kBirthPrefix = ".write-";
constexpr std::string_view kBirthExt = ".new";
// A marker is a few hundred bytes, and one of a write set holds at most
// kSetMarkerBytes unless its first line alone is longer; anything near the limit is
// not one of ours.
constexpr size_t kMarkerReadLimit = size_t{64} << 10;
constexpr size_t kSetMarkerBytes = size_t{32} << 10;
// A marker still being born is locked a moment after it is created; one this old
// belongs to a writer that died before it began writing.
constexpr auto kBirthGrace = std::chrono::seconds(60);

struct markerText {
  std::string Path;
  std::string Target;
  std::string Temporary;

  static constexpr auto JsonFields() {
    using json::Field;
    using J = markerText;
    return json::Fields(Field("path", &J::Path), Field("target", &J::Target), Field("temporary", &J::Temporary));
  }
};

bool between(std::string_view name, std::string_view prefix, std::string_view ext) {
  return name.size() > prefix.size() + ext.size() && name.starts_with(prefix) && name.ends_with(ext);
}

Status removePendingFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Status writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = base::OsErr("write", path, errno);
      ::close(fd);
      return Fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Not flushed: the marker guards against the writer's death, and the page cache
  // outlives a killed process; after a power cut a scan settles the index.
  if (::close(fd) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

bool oldBirth(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info) return false;
  const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(info->mtime_ns);
  return age > kBirthGrace;
}

}  // namespace

std::string PendingWritesDir(const std::string& project_root) {
  return base::Join(project_root, ".zevarizov", "pending-writes");
}

namespace {

// A marker born whole with body under a name of suffix, locked.
Result<std::pair<std::string, base::FileLock>> bearMarker(const std::string& project_root, std::string_view suffix,
                                                          std::string_view body) {
  const std::string dir = PendingWritesDir(project_root);
  ZAR_CHECK(base::MkdirAll(dir, 0700));
  const std::string birth = base::Join(dir, std::string(kBirthPrefix) + std::string(suffix) + std::string(kBirthExt));
  const std::string marker = base::Join(dir, std::string(kMarkerPrefix) + std::string(suffix) + std::string(kMarkerExt));
  auto lock = ZAR_TRY(base::FileLock::Acquire(birth));
  auto filled = [&]() -> Status {
    ZAR_CHECK(writeAll(birth, body));
    if (::rename(birth.c_str(), marker.c_str()) != 0) return Fail(base::OsErr("rename", birth, errno));
    return {};
  }();
  if (!filled) {
    (void)::unlink(birth.c_str());
    return Fail(filled.error());
  }
  return std::pair<std::string, base::FileLock>(marker, std::move(lock));
}

}  // namespace

Result<PendingWrite> PendingWrite::Begin(const std::string& project_root, std::string_view canonical,
                                         const std::string& target) {
  const std::string suffix = base::AtomicTempSuffix();
  markerText text{std::string(canonical), target, base::AtomicTempPath(target, suffix)};
  const std::string body = ZAR_TRY(json::Encode(text));
  auto [marker, lock] = ZAR_TRY(bearMarker(project_root, suffix, body));
  return PendingWrite(std::move(marker), std::move(text.Temporary), std::move(lock));
}

PendingWrite::~PendingWrite() = default;

void PendingWrite::Done() {
  if (marker_.empty()) return;
  (void)::unlink(marker_.c_str());
  marker_.clear();
  lock_.reset();
}

Result<std::string> PendingWriteSet::Add(const std::string& project_root, std::string_view canonical,
                                         const std::string& target) {
  const std::string suffix = base::AtomicTempSuffix();
  markerText text{std::string(canonical), target, base::AtomicTempPath(target, suffix)};
  const std::string line = ZAR_TRY(json::Encode(text));
  if (!markers_.empty() && size_ + 1 + line.size() <= kSetMarkerBytes) {
    // One write(2) of the whole line, before the temporary exists: a writer killed
    // inside it leaves at most a torn line, whose temporary was never made.
    ZAR_CHECK(base::WriteAllFd(fd_.Get(), "\n" + line, markers_.back().path));
    size_ += 1 + line.size();
    return std::move(text.Temporary);
  }
  auto [path, lock] = ZAR_TRY(bearMarker(project_root, suffix, line));
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    (void)::unlink(path.c_str());
    return Fail(base::OsErr("open", path, e));
  }
  markers_.push_back(marker{std::move(path), std::move(lock)});
  fd_ = std::move(fd);
  size_ = line.size();
  return std::move(text.Temporary);
}

void PendingWriteSet::Done() {
  fd_ = base::Fd();
  for (const marker& m : markers_) (void)::unlink(m.path.c_str());
  markers_.clear();
  size_ = 0;
}

Result<AbandonedWrites> AbandonedWrites::Collect(const std::string& project_root) {
  AbandonedWrites out;
  const std::string dir = PendingWritesDir(project_root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    const bool final_name = between(e.name, kMarkerPrefix, kMarkerExt);
    const bool birth_name = between(e.name, kBirthPrefix, kBirthExt);
    if (!final_name && !birth_name) continue;
    const std::string path = base::Join(dir, e.name);
    if (birth_name && !oldBirth(path)) continue;
    auto lock = ZAR_TRY(base::FileLock::TryAcquire(path));
    if (!lock) continue;  // its writer is still at work
    std::vector<markerText> named;
    if (final_name) {
      if (auto body = base::ReadFileLimited(path, kMarkerReadLimit)) {
        for (std::string_view line : base::Split(*body, "\n")) {
          markerText text;
          if (line.empty() || !json::Decode(line, text) || text.Path.empty() || text.Target.empty() ||
              text.Temporary.empty()) {
            continue;
          }
          named.push_back(std::move(text));
        }
      }
    }
    if (named.empty()) {
      // A writer that died before its marker was complete had not begun to write.
      ZAR_CHECK(removePendingFile(path));
      continue;
    }
    for (markerText& text : named) {
      out.writes_.push_back(AbandonedWrite{path, std::move(text.Path), std::move(text.Target),
                                           std::move(text.Temporary)});
      out.markerOf_.push_back(out.locks_.size());
      out.settled_.push_back(false);
    }
    out.left_.push_back(named.size());
    out.locks_.push_back(std::move(*lock));
  }
  return out;
}

Status AbandonedWrites::Settle(size_t i) {
  if (settled_.at(i)) return {};
  settled_[i] = true;
  if (--left_[markerOf_[i]] > 0) return {};
  return removePendingFile(writes_[i].marker);
}

}  // namespace zar::app
