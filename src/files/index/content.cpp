#include "files/index/content.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/kinds.h"
#include "files/index/linkprobe.h"
#include "files/index/mime.h"
#include "files/index/paths.h"
#include "platform/disk.h"

namespace zar::files {
namespace {

Error openError(const std::string& path, int code) {
  if (code == ENOENT) return ErrNotFound;
  return base::OsErr("open", path, code);
}

// Opens abs for reading. With a volume root, the file must lie inside the root once
// every link is resolved: the resolved path is checked before the open (so nothing
// outside is even opened), opened with O_NOFOLLOW, and what was really opened is
// checked again through /proc, which closes the race with a folder swapped for a
// link in between. O_NONBLOCK keeps a named pipe from hanging the open.
Result<platform::Fd> openForRead(std::string_view abs_in, std::string_view volume_root) {
  std::string abs(abs_in);
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (volume_root.empty()) {
    platform::Fd fd(::open(abs.c_str(), flags));
    if (!fd) return Fail(openError(abs, errno));
    return fd;
  }
  auto real_root = base::EvalSymlinks(std::string(volume_root));
  if (!real_root) return Fail(real_root.error().Is(base::ErrNotExist) ? Error(ErrNotFound) : real_root.error());
  auto real = base::EvalSymlinks(abs);
  if (!real) return Fail(real.error().Is(base::ErrNotExist) ? Error(ErrNotFound) : real.error());
  if (!WithinVolume(*real_root, *real)) return Fail(ErrPathEscapes);
  platform::Fd fd(::open(real->c_str(), flags | O_NOFOLLOW));
  if (!fd) return Fail(openError(*real, errno));
  char buf[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    if (!WithinVolume(*real_root, std::string_view(buf, static_cast<size_t>(n)))) return Fail(ErrPathEscapes);
  }
  return fd;
}

// Reads up to want bytes at offset; fewer at the end of the file.
Result<std::string> preadAll(int fd, const std::string& path, int64_t offset, size_t want) {
  std::string data(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, data.data() + got, want - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<Content> readWindow(std::string_view abs, std::string rel, int64_t offset, int64_t length,
                           std::string_view volume_root) {
  const int64_t limit = ContentReadLimit(rel);
  if (IsLabSnapshot(rel) && length <= 0) length = limit;
  platform::Fd fd = ZAR_TRY(openForRead(abs, volume_root));
  std::string path(abs);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrIsDirectory);
  const int64_t size = st.st_size;
  offset = std::clamp<int64_t>(offset, 0, size);
  const int64_t window = std::min(limit, length > 0 ? length : kDefaultReadWindow);
  const int64_t rest = size - offset;

  Content c;
  c.Data = ZAR_TRY(preadAll(fd.Get(), path, offset, static_cast<size_t>(std::min(window, rest))));
  // The probe reads through the descriptor already checked, not the path again; a
  // window from the start holds the bytes it needs.
  constexpr size_t kProbe = 9;
  Result<std::string> head = offset == 0 && (c.Data.size() >= kProbe || c.Data.size() == static_cast<size_t>(size))
                                 ? Result<std::string>(c.Data.substr(0, kProbe))
                                 : preadAll(fd.Get(), path, 0, kProbe);
  c.Type = head && LinkProbe(*head).is_link ? "application/vnd.zar.link+json" : MIME(rel);
  c.Rel = std::move(rel);
  c.Modified = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  c.Offset = offset;
  c.Length = static_cast<int64_t>(c.Data.size());
  c.Size = size;
  c.Truncated = window < rest;
  return c;
}

}  // namespace

bool IsLabSnapshot(std::string_view name) { return base::LowerExt(name) == ".d64ira"; }

int64_t ContentReadLimit(std::string_view name) {
  if (IsMedia(name) || IsLabSnapshot(name) || base::LowerExt(name) == ".swf") return kLargeReadLimit;
  return kNormalReadLimit;
}

Result<Content> ReadContent(std::string_view root, std::string_view rel, int64_t offset, int64_t length) {
  std::string q = MustSlash(rel);
  if (q.empty() || pathEscapes(q)) return Fail(ErrPathEscapes);
  std::string joined = AbsFromRel(root, q);
  if (!WithinVolume(root, joined)) return Fail(ErrPathEscapes);
  return readWindow(joined, std::move(q), offset, length, root);
}

Result<Content> ReadContentAt(std::string_view abs, std::string_view rel, int64_t offset, int64_t length,
                              std::string_view volume_root) {
  std::string q = MustSlash(rel);
  if (q.empty()) return Fail(ErrPathEscapes);
  return readWindow(abs, std::move(q), offset, length, volume_root);
}

Result<ServeFile> OpenForServeAt(std::string_view abs, std::string_view volume_root) {
  platform::Fd fd = ZAR_TRY(openForRead(abs, volume_root));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", std::string(abs), errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrIsDirectory);
  // The non-blocking flag only guarded the open; the server reads normally.
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return ServeFile{std::move(fd), base::InfoOf(st)};
}

namespace {

std::optional<base::Time> shownBirthTime(const std::optional<platform::FileTime>& bt) {
  if (!bt) return std::nullopt;
  base::Time t = base::Time::FromUnixNano(bt->time_since_epoch().count());
  if (t.IsZero() || t.Year() < 1601) return std::nullopt;
  return t;
}

}  // namespace

std::optional<base::Time> birthTime(const std::string& path, const base::FileInfo& st) {
  auto bt = platform::BirthTime(path, st.IsSymlink() ? platform::Symlinks::NoFollow : platform::Symlinks::Follow);
  if (!bt) return std::nullopt;
  return shownBirthTime(*bt);
}

std::optional<EntryFacts> ReadEntryFacts(const std::string& abs) {
  // A listing asks this of every child folder: one statx answers what lstat and a
  // second statx for the birth time did.
  auto st = platform::EntryStat(abs);
  if (!st) return std::nullopt;
  EntryFacts out;
  out.ID = {st->Dev, st->Ino};
  out.IsDir = S_ISDIR(st->Mode);
  // "%04o" of the permission bits, written out: every listing formats one per folder.
  const unsigned perm = st->Mode & 0777u;
  out.Stat.Permissions = {'0', static_cast<char>('0' + (perm >> 6)), static_cast<char>('0' + ((perm >> 3) & 7u)),
                          static_cast<char>('0' + (perm & 7u))};
  out.Stat.Modified = base::Time::FromUnixNano(st->ModifiedNs);
  out.Stat.Created = shownBirthTime(st->Created);
  if (S_ISLNK(st->Mode)) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(abs.c_str(), buf, sizeof buf);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) out.Stat.Symlink = std::string(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<DirStat> ReadDirStat(const std::string& abs) {
  auto facts = ReadEntryFacts(abs);
  if (!facts) return std::nullopt;
  return std::move(facts->Stat);
}

}  // namespace zar::files
