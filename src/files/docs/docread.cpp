#include "files/docs/docread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/textindex.h"
#include "platform/fd.h"

namespace zar::files {
namespace {

// Reads up to limit bytes from fd; stops early at end of file.
Result<std::string> readUpTo(int fd, const std::string& path, size_t limit) {
  // Grown as the bytes come: documents are mostly small, and filling the whole limit
  // up front cost more than reading them.
  std::string out;
  out.resize(std::min<size_t>(limit, 64 * 1024));
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Opens for reading without blocking on a named pipe; the flag is cleared again for
// regular files so reads behave normally.
Result<platform::Fd> openDoc(const std::string& abs) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return Fail(base::OsErr("open", abs, errno));
  }
  return platform::Fd(fd);
}

}  // namespace

Result<std::string> readDocumentFile(std::string_view root, std::string_view rel, const DocKind& kind) {
  std::string q = MustSlash(rel);
  if (q.empty() || base::HasPrefix(q, "../") || q.find("/../") != std::string::npos) return Fail(ErrPathEscapes);
  if (!kind.matches(q)) return Fail(*kind.not_kind);
  std::string abs = AbsFromRel(root, q);
  if (!WithinVolume(root, abs)) return Fail(ErrPathEscapes);
  platform::Fd fd = ZAR_TRY(openDoc(abs));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrIsDirectory);
  if (st.st_size > kDocReadLimit) return Fail(*kind.unreadable);
  if (S_ISREG(st.st_mode)) {
    int fl = ::fcntl(fd.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  std::string data = ZAR_TRY(readUpTo(fd.Get(), abs, static_cast<size_t>(kDocReadLimit) + 1));
  if (data.size() > static_cast<size_t>(kDocReadLimit)) return Fail(*kind.unreadable);
  return data;
}

std::optional<std::string> inspectedDocBytes(const std::string* held, int64_t size, const std::string& abs) {
  if (held && static_cast<int64_t>(held->size()) == size) return *held;
  if (size == 0) return std::string();
  if (size < 0 || size > kDocInspectLimit) return std::nullopt;
  auto fd = openDoc(abs);
  if (!fd) return std::nullopt;
  struct stat st;
  // Only a regular file is read here: the scan never hands over anything else, and a
  // device or pipe could otherwise keep the read busy.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fl = ::fcntl(fd->Get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK);
  auto data = readUpTo(fd->Get(), abs, static_cast<size_t>(kDocInspectLimit) + 1);
  if (!data || data->size() > static_cast<size_t>(kDocInspectLimit)) return std::nullopt;
  return std::move(*data);
}

void capIndexText(std::string& text) {
  if (text.size() <= kDocIndexTextLimit) return;
  text = clipUTF8(std::string_view(text).substr(0, kDocIndexTextLimit));
}

bool startsObject(std::string_view bytes) {
  for (char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

Status readDocMembers(json::Parser& p, std::vector<DocMember>& out) {
  out.clear();
  ZAR_CHECK(p.BeginObject());
  std::string_view key;
  while (p.NextMember(key)) {
    DocMember& m = out.emplace_back();
    m.name = std::string(key);
    ZAR_CHECK(p.ReadRaw(m.value));
  }
  return p.Check();
}

}  // namespace zar::files
