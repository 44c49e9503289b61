#include "files/index/indexstamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/fsutil.h"

namespace zar::files {
namespace {

constexpr std::string_view kStampHead = "zar index stamp 1\n";

// A change time this much older than the clock cannot be shared by a later write on
// any file system (the coarsest keep whole seconds, some two).
constexpr int64_t kSettledNs = int64_t{2'000'000'000};
// Change times that are whole milliseconds come from a file system that keeps them
// coarsely; the clock's tick says nothing about those.
constexpr int64_t kFineNs = 1'000'000;
// Beyond the clock's tick, for the clock read here against the kernel's.
constexpr int64_t kSlackNs = 1'000'000;

std::optional<FileMark> markOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileMark{};
    return std::nullopt;
  }
  FileMark m;
  m.present = true;
  m.dev = static_cast<uint64_t>(st.st_dev);
  m.ino = static_cast<uint64_t>(st.st_ino);
  m.size = static_cast<int64_t>(st.st_size);
  m.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return m;
}

int64_t clockNs(clockid_t id) {
  struct timespec ts;
  ::clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The kernel stamps changes from its coarse clock, which lags the real one by up to
// a tick.
int64_t tickNs() {
  struct timespec ts;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &ts) != 0) return 10'000'000;
  return std::max<int64_t>(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, 1);
}

std::string formatMark(const FileMark& m) {
  if (!m.present) return "absent\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu %llu %lld %lld %lld\n", static_cast<unsigned long long>(m.dev),
                static_cast<unsigned long long>(m.ino), static_cast<long long>(m.size),
                static_cast<long long>(m.mtime_ns), static_cast<long long>(m.ctime_ns));
  return buf;
}

std::optional<FileMark> parseMark(std::string_view line) {
  if (line == "absent") return FileMark{};
  FileMark m;
  m.present = true;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime = 0, ctime = 0;
  int used = 0;
  const std::string text(line);
  if (std::sscanf(text.c_str(), "%llu %llu %lld %lld %lld%n", &dev, &ino, &size, &mtime, &ctime, &used) != 5 ||
      static_cast<size_t>(used) != text.size()) {
    return std::nullopt;
  }
  m.dev = dev;
  m.ino = ino;
  m.size = size;
  m.mtime_ns = mtime;
  m.ctime_ns = ctime;
  return m;
}

// No sync: a stamp lost in a crash only costs the next open its check, and one that
// survives still describes a sound state; the removal at open reaches the disk before
// any page of the file changes, since SQLite syncs its log before it copies any back.
void writeStamp(const std::string& path, const IndexMarks& marks) {
  const std::string stamp = StampPath(path);
  const std::string tmp = base::AtomicTempPath(stamp, base::AtomicTempSuffix());
  const std::string text = std::string(kStampHead) + formatMark(marks.index) + formatMark(marks.log);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), stamp.c_str()) != 0) ::unlink(tmp.c_str());
}

// Whether a write after now must show a change time other than the newest of marks.
// Waits up to a tick and a little for the clock to pass it on a file system that keeps
// fine times.
bool settled(const IndexMarks& marks) {
  int64_t newest = 0;
  bool fine = true;
  for (const FileMark* m : {&marks.index, &marks.log}) {
    if (!m->present) continue;
    newest = std::max(newest, m->ctime_ns);
    if (m->ctime_ns % kFineNs == 0) fine = false;
  }
  const int64_t now = clockNs(CLOCK_REALTIME);
  if (now - newest >= kSettledNs) return true;
  if (!fine) return false;
  const int64_t wait = newest + tickNs() + kSlackNs - now;
  // A change time ahead of the clock: the clock was set back, and nothing is known.
  if (wait > kSettledNs) return false;
  if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  return true;
}

}  // namespace

std::optional<IndexMarks> MarksOf(const std::string& path) {
  std::optional<FileMark> index = markOf(path);
  if (!index) return std::nullopt;
  std::optional<FileMark> log = markOf(path + "-wal");
  if (!log) return std::nullopt;
  // An empty log adds nothing to what the index holds, and SQLite makes, opens and
  // cuts it to nothing (which moves its change time) as it pleases.
  if (log->size == 0) log = FileMark{};
  return IndexMarks{*index, *log};
}

std::string StampPath(const std::string& path) { return path + "-sound"; }

std::optional<IndexMarks> ReadStamp(const std::string& path) {
  auto text = base::ReadFileLimited(StampPath(path), 4096);
  if (!text || !text->starts_with(kStampHead)) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(kStampHead.size());
  std::optional<FileMark> marks[2];
  for (auto& m : marks) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    m = parseMark(rest.substr(0, nl));
    if (!m) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
  if (!rest.empty()) return std::nullopt;
  return IndexMarks{*marks[0], *marks[1]};
}

void RemoveStamp(const std::string& path) { ::unlink(StampPath(path).c_str()); }

ChangeWatch::ChangeWatch(std::string path, std::optional<IndexMarks> opened)
    : path_(std::move(path)), opened_(std::move(opened)) {}

void ChangeWatch::Opened() {
  std::optional<IndexMarks> now = MarksOf(path_);
  std::lock_guard lk(mu_);
  last_ = now;
  if (!now || !opened_ || *now != *opened_) foreign_ = true;
}

void ChangeWatch::Before() {
  std::optional<IndexMarks> now = MarksOf(path_);
  std::lock_guard lk(mu_);
  if (!now || !last_ || *now != *last_) foreign_ = true;
}

void ChangeWatch::After() {
  std::optional<IndexMarks> now = MarksOf(path_);
  std::lock_guard lk(mu_);
  last_ = now;
}

bool ChangeWatch::Foreign() const {
  std::lock_guard lk(mu_);
  return foreign_;
}

void ChangeWatch::Closed(bool sound) {
  if (!sound || Foreign()) return;
  std::optional<IndexMarks> now = MarksOf(path_);
  if (!now || !now->index.present || !settled(*now)) return;
  // Written meanwhile by someone else: that write is not covered.
  if (MarksOf(path_) != now) return;
  writeStamp(path_, *now);
}

int ChangeWatch::OnCommit(void* self) {
  auto* w = static_cast<ChangeWatch*>(self);
  if (w->gate && !w->gate()) return 1;
  w->Before();
  return 0;
}

}  // namespace zar::files
