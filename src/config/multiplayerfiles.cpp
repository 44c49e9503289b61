#include "config/multiplayerfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/sync.h"

namespace zar::config {
namespace {

// Side files are written by this program only; the bound beyond any honest size
// keeps a corrupted or planted file from exhausting memory.
constexpr size_t kSideFileLimit = size_t{512} << 20;
constexpr size_t kCopyChunk = 65536;

// Serialises every read-modify-write of an outbound queue in this process, so two
// appends for one volume cannot both read the old queue and drop one changeset.
std::mutex& queueMutex() {
  static std::mutex mu;
  return mu;
}

std::string multiplayerDir(const std::string& root) { return base::Join(root, ".zevarizov", "multiplayer"); }

// Volume and changeset ids become single path elements; anything that could name
// another folder is refused before it reaches the file system.
Status checkName(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return Fail(Errorf("config: unsafe multiplayer %s %q", what, name));
  return {};
}

struct BaselineFile {
  int Version = 0;
  int64_t Cursor = 0;
  std::map<std::string, std::string> Paths;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &BaselineFile::Version), json::Field("cursor", &BaselineFile::Cursor),
                        json::Field("paths", &BaselineFile::Paths));
  }
};

struct QueueFile {
  int64_t Version = 0;
  std::vector<OutboundChangeset> Entries;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &QueueFile::Version), json::Field("entries", &QueueFile::Entries));
  }
};

std::string baselinePath(const std::string& root, const std::string& volume) {
  return base::Join(multiplayerDir(root), "baseline", volume + ".json");
}
std::string queuePath(const std::string& root, const std::string& volume) {
  return base::Join(multiplayerDir(root), "outbound", volume + ".json");
}
std::string parkedPath(const std::string& root, const std::string& volume) {
  return base::Join(multiplayerDir(root), "outbound-parked", volume + ".json");
}

// Held for every read and rewrite of one queue. The process mutex keeps this
// process's threads in line; the lock file beside the queue keeps other processes
// on the same project (the command line beside a running server) from reading the
// old queue while one of us rewrites it, which would lose an entry.
class queueLock {
 public:
  static Result<queueLock> Take(const std::string& root, const std::string& volume) {
    ZAR_CHECK(checkName("volume", volume));
    queueLock out;
    out.inner_ = std::unique_lock(queueMutex());
    const std::string path = queuePath(root, volume) + ".lock";
    ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
    auto file = base::FileLock::Acquire(path);
    if (!file) return Fail(Errorf("config: outbound queue lock %s: %w", path, file.error()));
    out.file_.emplace(std::move(*file));
    return out;
  }
  // Take, unless no queue was ever written for the project: then there is nothing to
  // read or remove, and a read leaves no folder or lock file behind.
  static Result<std::optional<queueLock>> TakeExisting(const std::string& root, const std::string& volume) {
    ZAR_CHECK(checkName("volume", volume));
    if (!base::Exists(base::Dir(queuePath(root, volume)))) return std::optional<queueLock>();
    return std::optional<queueLock>(ZAR_TRY(Take(root, volume)));
  }

 private:
  std::unique_lock<std::mutex> inner_;
  std::optional<base::FileLock> file_;
};

struct ParkedFile {
  int64_t Version = 0;
  std::vector<ParkedChangeset> Entries;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &ParkedFile::Version), json::Field("entries", &ParkedFile::Entries));
  }
};

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Result<std::vector<OutboundChangeset>> loadQueueLocked(const std::string& root, const std::string& volume) {
  ZAR_CHECK(checkName("volume", volume));
  std::string path = queuePath(root, volume);
  auto text = base::ReadFileLimited(path, kSideFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::vector<OutboundChangeset>{};
    return Fail(text.error());
  }
  QueueFile file;
  if (auto st = json::Decode(*text, file); !st) return Fail(Errorf("config: outbound queue %s: %w", path, st.error()));
  if (file.Version >= 2 || file.Version < 0)
    return Fail(Errorf("config: outbound queue %s: unsupported version %d", path, file.Version));
  return std::move(file.Entries);
}

Status saveQueueLocked(const std::string& root, const std::string& volume,
                       const std::vector<OutboundChangeset>& entries) {
  ZAR_CHECK(checkName("volume", volume));
  std::string path = queuePath(root, volume);
  if (entries.empty()) return removeFile(path);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
  QueueFile file{.Version = 1, .Entries = entries};
  auto text = ZAR_TRY(json::Encode(file));
  // Durable, not only atomic: a queued changeset is the only copy of local work
  // the hub has not seen, so a crash must not leave an empty queue behind.
  return base::WriteFileAtomic(path, text, 0600);
}

// The operation's path as a relative path inside its folder, or "" when nothing is
// left. A path that would climb out of the folder is refused, not repaired.
Result<std::string> operationRelPath(const std::string& raw) {
  std::string p = base::ToSlash(base::TrimSpace(raw));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) return std::string();
  if (base::IsAbs(p) || p.find('\0') != std::string::npos)
    return Fail(Errorf("config: unsafe operation path %q", raw));
  for (const std::string& elem : base::Split(p, "/")) {
    if (elem == "..") return Fail(Errorf("config: unsafe operation path %q", raw));
  }
  return base::Clean(p);
}

// Closes fd when it goes out of scope unless the caller closed it already.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr size_t kSnapshotCopiesAtOnce = 8;
// A flush mostly waits: the more wait at once, the more of them one journal commit ends.
constexpr size_t kSnapshotFlushesAtOnce = 32;

Status copyOutboundSnapshot(const std::string& target, const std::string& source) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(base::OsErr("open", source, errno));
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return Fail(base::OsErr("open", target, errno));
  // An older snapshot file keeps its mode through O_TRUNC; snapshots are private.
  if (::fchmod(out.fd, 0600) != 0) return Fail(base::OsErr("chmod", target, errno));
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", source, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(base::OsErr("write", target, errno));
      }
      off += w;
    }
  }
  // Its writing to the disk begins now, beside the other copies, so the flush pass
  // after them finds most of it done and waits for the journal, not for each file.
  (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(base::OsErr("close", target, errno));
  return {};
}

Status flushToDisk(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return Fail(base::OsErr("open", path, errno));
  if (::fsync(f.fd) != 0) return Fail(base::OsErr("fsync", path, errno));
  return {};
}

}  // namespace

std::string OutboundSnapshotDir(const std::string& root, const std::string& volume, const std::string& id) {
  return base::Join(multiplayerDir(root), "outbound-snapshots", volume, id);
}

Result<MultiplayerBaseline> LoadMultiplayerBaseline(const std::string& root, const std::string& volume) {
  ZAR_CHECK(checkName("volume", volume));
  auto text = base::ReadFileLimited(baselinePath(root, volume), kSideFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return MultiplayerBaseline{};
    return Fail(text.error());
  }
  BaselineFile file;
  ZAR_CHECK(json::Decode(*text, file));
  if (file.Version != 1) return Fail(Errorf("multiplayer baseline has unsupported version %d", file.Version));
  return MultiplayerBaseline{.Paths = std::move(file.Paths), .Cursor = file.Cursor, .Found = true};
}

Status SaveMultiplayerBaseline(const std::string& root, const std::string& volume, int64_t cursor,
                               const std::map<std::string, std::string>& paths) {
  ZAR_CHECK(checkName("volume", volume));
  std::string path = baselinePath(root, volume);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
  BaselineFile file{.Version = 1, .Cursor = cursor, .Paths = paths};
  auto text = ZAR_TRY(json::Encode(file));
  return base::WriteFileAtomic(path, text, 0600);
}

Status RemoveMultiplayerBaseline(const std::string& root, const std::string& volume) {
  ZAR_CHECK(checkName("volume", volume));
  return removeFile(baselinePath(root, volume));
}

std::string OutboundQueuePath(const std::string& root, const std::string& volume) {
  return queuePath(root, volume);
}

Result<std::vector<OutboundChangeset>> LoadOutboundQueue(const std::string& root, const std::string& volume) {
  auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
  if (!lock) return std::vector<OutboundChangeset>{};
  return loadQueueLocked(root, volume);
}

Status SaveOutboundQueue(const std::string& root, const std::string& volume,
                         const std::vector<OutboundChangeset>& entries) {
  if (entries.empty()) {
    auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
    return lock ? saveQueueLocked(root, volume, entries) : Status{};
  }
  auto lock = ZAR_TRY(queueLock::Take(root, volume));
  return saveQueueLocked(root, volume, entries);
}

Status AppendOutboundQueue(const std::string& root, const std::string& volume, const std::string& id,
                           int64_t base_revision, const std::string& author_person,
                           const std::string& author_device, const std::vector<Operation>& operations) {
  auto lock = ZAR_TRY(queueLock::Take(root, volume));
  auto entries = ZAR_TRY(loadQueueLocked(root, volume));
  entries.push_back(OutboundChangeset{.ID = id,
                                      .BaseRevision = base_revision,
                                      .AuthorPerson = author_person,
                                      .AuthorDevice = author_device,
                                      .Operations = operations});
  return saveQueueLocked(root, volume, entries);
}

Result<ShiftedChangeset> ShiftOutboundQueue(const std::string& root, const std::string& volume) {
  auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
  if (!lock) return ShiftedChangeset{};
  auto entries = ZAR_TRY(loadQueueLocked(root, volume));
  if (entries.empty()) return ShiftedChangeset{};
  ShiftedChangeset out{.Changeset = std::move(entries.front()), .Found = true};
  entries.erase(entries.begin());
  ZAR_CHECK(saveQueueLocked(root, volume, entries));
  return out;
}

Result<bool> RemoveOutboundQueueEntry(const std::string& root, const std::string& volume, const std::string& id) {
  auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
  if (!lock) return false;
  auto entries = ZAR_TRY(loadQueueLocked(root, volume));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const OutboundChangeset& e) { return e.ID == id; });
  if (it == entries.end()) return false;
  entries.erase(it);
  ZAR_CHECK(saveQueueLocked(root, volume, entries));
  return true;
}

Result<size_t> OutboundQueueLen(const std::string& root, const std::string& volume) {
  auto entries = ZAR_TRY(LoadOutboundQueue(root, volume));
  return entries.size();
}

Status ClearOutboundQueue(const std::string& root, const std::string& volume) {
  return SaveOutboundQueue(root, volume, {});
}

namespace {

Result<std::vector<ParkedChangeset>> loadParkedLocked(const std::string& root, const std::string& volume) {
  const std::string path = parkedPath(root, volume);
  auto text = base::ReadFileLimited(path, kSideFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::vector<ParkedChangeset>{};
    return Fail(text.error());
  }
  ParkedFile file;
  if (auto st = json::Decode(*text, file); !st) return Fail(Errorf("config: parked changesets %s: %w", path, st.error()));
  if (file.Version != 1) return Fail(Errorf("config: parked changesets %s: unsupported version %d", path, file.Version));
  return std::move(file.Entries);
}

}  // namespace

Result<bool> ParkOutboundChangeset(const std::string& root, const std::string& volume, const std::string& id,
                                   const std::string& reason, int64_t at) {
  auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
  if (!lock) return false;
  auto entries = ZAR_TRY(loadQueueLocked(root, volume));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const OutboundChangeset& e) { return e.ID == id; });
  if (it == entries.end()) return false;
  auto parked = ZAR_TRY(loadParkedLocked(root, volume));
  parked.push_back(ParkedChangeset{.Changeset = *it, .Error = reason, .ParkedAt = at});
  const std::string path = parkedPath(root, volume);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
  ParkedFile file{.Version = 1, .Entries = std::move(parked)};
  // The parked list is written first: a crash between the two writes leaves the entry
  // in both places, which a later flush parks once more, never in neither.
  ZAR_CHECK(base::WriteFileAtomic(path, ZAR_TRY(json::Encode(file)), 0600));
  entries.erase(it);
  ZAR_CHECK(saveQueueLocked(root, volume, entries));
  return true;
}

Result<std::vector<ParkedChangeset>> LoadParkedOutbound(const std::string& root, const std::string& volume) {
  auto lock = ZAR_TRY(queueLock::TakeExisting(root, volume));
  if (!lock) return std::vector<ParkedChangeset>{};
  return loadParkedLocked(root, volume);
}

Status SaveOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id,
                             const std::string& volume_dir, const std::vector<Operation>& operations) {
  auto copies = [](const Operation& op) { return op.Op == "create" || op.Op == "update"; };
  bool any = false;
  for (const auto& op : operations) any = any || copies(op);
  if (!any) return {};
  ZAR_CHECK(checkName("volume", volume));
  ZAR_CHECK(checkName("changeset id", id));
  std::string dir = OutboundSnapshotDir(root, volume, id);
  ZAR_CHECK(base::MkdirAll(dir, 0700));
  std::vector<std::pair<std::string, std::string>> copied;  // target, source
  for (const auto& op : operations) {
    if (!copies(op)) continue;
    std::string rel = ZAR_TRY(operationRelPath(op.Path));
    if (rel.empty()) continue;
    std::string target = base::Join(dir, rel);
    ZAR_CHECK(base::MkdirAll(base::Dir(target), 0700));
    copied.emplace_back(std::move(target), base::Join(volume_dir, rel));
  }
  // Every copy is written before any is flushed: the first flush then commits most of
  // them to the disk together, and the rest find little left to wait for. A flush per
  // copy as it is written would wait for the disk once per file.
  std::vector<Status> results(copied.size());
  base::ForEachOnThreads(copied.size(), kSnapshotCopiesAtOnce, [&](size_t i) {
    results[i] = copyOutboundSnapshot(copied[i].first, copied[i].second);
  });
  for (Status& st : results) ZAR_CHECK(st);
  base::ForEachOnThreads(copied.size(), kSnapshotFlushesAtOnce,
                         [&](size_t i) { results[i] = flushToDisk(copied[i].first); });
  for (Status& st : results) ZAR_CHECK(st);
  return {};
}

Status ClearOutboundSnapshots(const std::string& root, const std::string& volume, const std::string& id) {
  ZAR_CHECK(checkName("volume", volume));
  ZAR_CHECK(checkName("changeset id", id));
  return base::RemoveAll(OutboundSnapshotDir(root, volume, id));
}

namespace {

// Enough to show what went wrong lately without letting a hostile room grow the file.
constexpr size_t kSkippedKept = 100;

struct SkippedFile {
  int64_t Version = 0;
  std::vector<SkippedOperation> Entries;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &SkippedFile::Version), json::Field("entries", &SkippedFile::Entries));
  }
};

std::string skippedPath(const std::string& root, const std::string& volume) {
  return base::Join(multiplayerDir(root), "skipped", volume + ".json");
}

// Every writer of one volume's list in this process takes it in turn.
std::mutex skippedMu;

Result<std::vector<SkippedOperation>> loadSkippedLocked(const std::string& root, const std::string& volume) {
  ZAR_CHECK(checkName("volume", volume));
  const std::string path = skippedPath(root, volume);
  auto text = base::ReadFileLimited(path, kSideFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::vector<SkippedOperation>{};
    return Fail(text.error());
  }
  SkippedFile file;
  if (auto st = json::Decode(*text, file); !st) return Fail(Errorf("config: skipped operations %s: %w", path, st.error()));
  if (file.Version != 1) return Fail(Errorf("config: skipped operations %s: unsupported version %d", path, file.Version));
  return std::move(file.Entries);
}

}  // namespace

Result<bool> RecordSkippedOperation(const std::string& root, const std::string& volume, const SkippedOperation& op) {
  std::lock_guard lock(skippedMu);
  auto entries = ZAR_TRY(loadSkippedLocked(root, volume));
  for (const SkippedOperation& e : entries) {
    if (e.Revision == op.Revision && e.Path == op.Path) return false;
  }
  entries.push_back(op);
  if (entries.size() > kSkippedKept) entries.erase(entries.begin(), entries.end() - kSkippedKept);
  const std::string path = skippedPath(root, volume);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
  SkippedFile file{.Version = 1, .Entries = std::move(entries)};
  ZAR_CHECK(base::WriteFileAtomic(path, ZAR_TRY(json::Encode(file)), 0600));
  return true;
}

Result<std::vector<SkippedOperation>> LoadSkippedOperations(const std::string& root, const std::string& volume) {
  std::lock_guard lock(skippedMu);
  return loadSkippedLocked(root, volume);
}

}  // namespace zar::config
