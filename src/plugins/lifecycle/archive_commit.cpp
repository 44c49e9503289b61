#include "plugins/lifecycle/archive_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/index/names.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/paths.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;

std::string_view commitDigestHex(std::string_view digest) {
  if (digest.size() > 6 && digest.starts_with("sha256:")) digest.remove_prefix(7);
  return digest;
}

// Flushes and closes fd; a flush failure is reported before a close failure.
Status commitSyncAndClose(int fd, const std::string& path) {
  int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (sync_err != 0) return Fail(base::OsErr("fsync", path, sync_err));
  if (close_err != 0) return Fail(base::OsErr("close", path, close_err));
  return {};
}

Status commitCopyBytes(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", from, errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(base::OsErr("write", to, errno));
      }
      off += w;
    }
  }
}

// The staged bytes in a hidden file of the target folder, created exclusively and
// flushed, then renamed onto target without replacing it. The hidden name does not end
// in ".vizediraz", so a half-written copy is never listed as an archive of the project.
Status commitCopyNoReplace(const std::string& staged, const std::string& target) {
  const std::string tmp = base::AtomicTempPath(target, base::AtomicTempSuffix());
  int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(base::OsErr("open", staged, errno));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int code = errno;
    ::close(in);
    return Fail(base::OsErr("open", tmp, code));
  }
  Status copied = commitCopyBytes(in, out, staged, tmp);
  ::close(in);
  Status synced = commitSyncAndClose(out, tmp);
  if (copied && synced) {
    Status renamed = base::RenameNoReplace(tmp, target);
    if (renamed) return {};
    copied = renamed;
  }
  (void)::unlink(tmp.c_str());
  return copied ? synced : copied;
}

// Hard links that the file system refuses (FAT and friends, some network shares, a
// stage on another device) rather than a failure of this link.
bool commitLinkRefused(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOTSUP || code == EXDEV; }

}  // namespace

namespace {

// What a note says of the archive it names.
struct archiveCommitNote {
  std::string Name;
  std::string ContentDigest;
  std::string ArchiveDigest;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &archiveCommitNote::Name),
                        json::Field("content_digest", &archiveCommitNote::ContentDigest),
                        json::Field("archive_digest", &archiveCommitNote::ArchiveDigest));
  }
};

constexpr size_t kMaxNoteBytes = 4096;
constexpr std::string_view kNoteExt = ".json";

// A stored archive's own name: one element, never a way to another folder.
bool storedName(std::string_view name) {
  return name.size() > 1 && name[0] != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool recorded(const RegistryFile& registry, const archiveCommitNote& note) {
  for (const RegistryPlugin& p : registry.Plugins) {
    for (const RegistryRelease& r : p.Releases) {
      if (r.ContentDigest != note.ContentDigest) continue;
      for (const RegistryTransport& t : r.Transports) {
        if (t.ArchiveDigest == note.ArchiveDigest) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string archiveCommitNotesDir(const std::string& root) {
  return base::Join(root, ".zevarizov", "plugins", "archive-commits");
}

Status noteArchiveCommit(const std::string& root, std::string_view name, std::string_view content_digest,
                         std::string_view archive_digest) {
  const std::string dir = archiveCommitNotesDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  const std::string text = ZAR_TRY(json::Encode(
      archiveCommitNote{std::string(name), std::string(content_digest), std::string(archive_digest)}));
  return base::WriteFileAtomic(base::Join(dir, std::string(name) + std::string(kNoteExt)), text, 0644);
}

void dropArchiveCommitNote(const std::string& root, std::string_view name) {
  (void)::unlink(base::Join(archiveCommitNotesDir(root), std::string(name) + std::string(kNoteExt)).c_str());
}

Status settleArchiveCommits(const std::string& root, const RegistryFile& registry) {
  const std::string dir = archiveCommitNotesDir(root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  std::optional<std::string> stored;
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    // A temporary of a note never renamed into place names nothing that was written.
    if (base::IsAtomicTempName(e.name) || !e.name.ends_with(kNoteExt)) {
      (void)::unlink(path.c_str());
      continue;
    }
    archiveCommitNote note;
    auto text = base::ReadFileLimited(path, kMaxNoteBytes);
    const bool usable = text && json::Decode(*text, note) && storedName(note.Name) &&
                        note.Name + std::string(kNoteExt) == e.name;
    if (usable && !recorded(registry, note)) {
      if (!stored) stored = ZAR_TRY(storedArchiveDir(root));
      const std::string archive = base::Join(*stored, note.Name);
      // Only the file the install made: a link or folder of that name is someone else's.
      if (auto st = base::Lstat(archive); st && st->IsRegular()) {
        if (::unlink(archive.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", archive, errno));
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  }
  return {};
}

Result<std::string> storedArchiveDir(const std::string& root) {
  const std::string real_root = ZAR_TRY(base::EvalSymlinks(root));
  const std::string abs = ZAR_TRY(base::Abs(Dir(root)));
  auto dir = files::ConfineToVolume(real_root, base::Join(real_root, ".zevarizov"), abs);
  if (!dir) {
    if (dir.error().Is(files::ErrPathEscapes) || dir.error().Is(files::ErrReservedPath)) {
      return FailIssue("plugin.invalid_input", dir.error().Message());
    }
    return Fail(dir.error());
  }
  ZAR_CHECK(base::MkdirAll(*dir, 0755));
  return *dir;
}

Result<std::string> allocateArchiveName(const std::string& dir, std::string_view id, std::string_view version,
                                        std::string_view content_digest, std::string_view archive_digest) {
  const size_t m = std::min(commitDigestHex(content_digest).size(), commitDigestHex(archive_digest).size());
  if (m < 16) return FailIssue("plugin.internal", "digest too short for stored name");
  std::set<std::string, std::less<>> taken;
  auto names = base::ReadDirNames(dir);
  if (names) {
    taken.insert(names->begin(), names->end());
  } else if (!names.error().Is(base::ErrNotExist)) {
    return Fail(names.error());
  }
  for (size_t n = 16; n <= m; ++n) {
    std::string name = storedArchiveName(id, version, content_digest, archive_digest, n);
    if (!taken.contains(name)) return name;
  }
  return FailIssue("plugin.conflict", "stored archive name collides at full digest prefix");
}

Result<bool> commitArchiveNoReplace(const std::string& staged, const std::string& target) {
  Status linked = {};
  if (::link(staged.c_str(), target.c_str()) != 0) {
    const int code = errno;
    linked = Fail(base::OsErr("link", target, code));
    if (commitLinkRefused(code)) linked = commitCopyNoReplace(staged, target);
  }
  if (!linked) {
    if (!linked.error().Is(base::ErrExist)) return std::unexpected(linked.error());
    const std::string existing = ZAR_TRY(archiveSHA256(target));
    const std::string ours = ZAR_TRY(archiveSHA256(staged));
    if (existing == ours) return false;
    return FailIssue("plugin.conflict", Sprintf("refusing to replace %s", base::Base(target)));
  }
  if (Status flushed = fsyncFileAndDir(target); !flushed) {
    (void)::unlink(target.c_str());
    return std::unexpected(flushed.error());
  }
  return true;
}

Status fsyncFileAndDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  ZAR_CHECK(commitSyncAndClose(fd, path));
  const std::string dir = base::Dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(base::OsErr("open", dir, errno));
  return commitSyncAndClose(dfd, dir);
}

}  // namespace zar::plugins
