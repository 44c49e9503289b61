#include "files/index/textindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "platform/fd.h"

namespace zar::files {
namespace {

constexpr size_t kStreamBuffer = 32768;
constexpr size_t kAnalyzeHead = 8192;

Result<platform::Fd> openRead(const std::string& abs) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", abs, errno));
  return platform::Fd(fd);
}

// One read(2) retried on EINTR: the count, 0 at the end, or the error.
Result<size_t> readSome(const platform::Fd& fd, const std::string& abs, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd.Get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(base::OsErr("read", abs, errno));
  }
}

// Reads until out holds limit bytes or the file ends.
Status readFull(const platform::Fd& fd, const std::string& abs, std::string& out, size_t limit) {
  out.resize(limit);
  size_t have = 0;
  while (have < limit) {
    size_t got = ZAR_TRY(readSome(fd, abs, out.data() + have, limit - have));
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return {};
}

}  // namespace

std::string HashBytes(std::string_view data) { return base::Sha256Hex(data); }

Result<HashedText> hashAndIndexText(const std::string& abs, bool want_text, int64_t limit) {
  platform::Fd fd = ZAR_TRY(openRead(abs));
  base::Sha256 sha;
  HashedText out;
  if (want_text && limit > 0) {
    std::string text;
    ZAR_CHECK(readFull(fd, abs, text, static_cast<size_t>(limit)));
    sha.Update(text);
    out.Text = std::move(text);
  }
  std::vector<char> buf(kStreamBuffer);
  for (;;) {
    size_t got = ZAR_TRY(readSome(fd, abs, buf.data(), buf.size()));
    if (got == 0) break;
    sha.Update(std::string_view(buf.data(), got));
  }
  out.Hash = sha.FinalHex();
  return out;
}

std::string clipUTF8(std::string_view data) {
  if (base::ValidUtf8(data)) return std::string(data);
  for (size_t drop = 1; drop <= 4 && drop <= data.size(); ++drop) {
    std::string_view head = data.substr(0, data.size() - drop);
    if (base::ValidUtf8(head)) return std::string(head);
  }
  return std::string(data);
}

bool isPackageTextSource(std::string_view rel) {
  static constexpr std::array<std::string_view, 9> kExts = {".rtf", ".eml",  ".odp",  ".odt", ".ods",
                                                            ".pptx", ".xlsx", ".docx", ".mbox"};
  std::string ext = base::LowerExt(rel);
  for (std::string_view e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

Result<TextCounts> countText(int fd) {
  TextCounts c;
  std::vector<char> buf(kStreamBuffer);
  // carry holds the start of a multi-byte character split across two reads.
  std::string carry;
  bool in_word = false;
  bool any = false;
  bool last_newline = false;
  auto consume = [&](std::string_view s, bool at_end) -> size_t {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      bool space;
      size_t width = 1;
      if (b < 0x80) {
        if (b == '\n') ++c.Lines;
        space = (b >= 0x09 && b <= 0x0D) || b == 0x20;
        last_newline = b == '\n';
      } else {
        // A character cut by the buffer end is finished by the next read.
        if (!at_end && s.size() - i < 4) {
          base::Rune probe = base::DecodeRune(s.substr(i));
          if (probe.cp == base::kRuneError && probe.width == 1) return i;
        }
        base::Rune r = base::DecodeRune(s.substr(i));
        width = r.width;
        if (r.cp == base::kRuneError && r.width == 1) {
          c.Valid = false;
          space = false;
        } else {
          space = base::IsSpace(r.cp);
        }
        last_newline = false;
      }
      if (!space && !in_word) ++c.Words;
      in_word = !space;
      i += width;
    }
    return i;
  };
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "", errno));
    }
    if (got == 0) break;
    any = true;
    carry.append(buf.data(), static_cast<size_t>(got));
    size_t used = consume(carry, false);
    carry.erase(0, used);
  }
  if (!carry.empty()) consume(carry, true);
  if (any && !last_newline) ++c.Lines;
  return c;
}

Result<uint64_t> countLines(const std::string& abs) {
  platform::Fd fd = ZAR_TRY(openRead(abs));
  std::vector<char> buf(kStreamBuffer);
  uint64_t n = 0;
  bool any = false;
  char last = 0;
  for (;;) {
    size_t got = ZAR_TRY(readSome(fd, abs, buf.data(), buf.size()));
    if (got == 0) break;
    any = true;
    n += static_cast<uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
    last = buf[got - 1];
  }
  if (any && last != '\n') ++n;
  return n;
}

uint64_t countLinesIn(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto n = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.back() == '\n' ? n : n + 1;
}

Result<std::string> readHead(const std::string& abs, int64_t limit) {
  platform::Fd fd = ZAR_TRY(openRead(abs));
  std::string out;
  ZAR_CHECK(readFull(fd, abs, out, limit > 0 ? static_cast<size_t>(limit) : 0));
  return out;
}

bool resolvesWithinVolume(std::string_view root, const std::string& abs) {
  Result<std::string> real_root = base::EvalSymlinks(std::string(root));
  Result<std::string> real = base::EvalSymlinks(abs);
  return real_root && real && WithinVolume(*real_root, *real);
}

Result<TextAnalysis> AnalyzeText(std::string_view root, std::string_view rel) {
  std::string clean = MustSlash(rel);
  if (clean.empty() || clean == ".." || base::HasPrefix(clean, "../") || clean.find("/../") != std::string::npos) {
    return Fail(ErrPathEscapes);
  }
  std::string abs = AbsFromRel(root, clean);
  if (!WithinVolume(root, abs)) return Fail(ErrPathEscapes);
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotFound);
    return Fail(base::OsErr("stat", abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(ErrIsDirectory);
  if (!resolvesWithinVolume(root, abs)) return Fail(ErrPathEscapes);
  std::string head = ZAR_TRY(readHead(abs, kAnalyzeHead));
  if (head.find('\0') != std::string::npos) return Fail(ErrNotText);
  platform::Fd fd = ZAR_TRY(openRead(abs));
  TextAnalysis out;
  out.Bytes = st.st_size;
  off_t skip = 0;
  if (base::HasPrefix(head, "\xEF\xBB\xBF")) {
    out.Encoding = "UTF-8 with BOM";
    skip = 3;
  } else if (base::HasPrefix(head, "\xFF\xFE")) {
    out.Encoding = "UTF-16 LE";
  } else if (base::HasPrefix(head, "\xFE\xFF")) {
    out.Encoding = "UTF-16 BE";
  } else {
    out.Encoding = "UTF-8";
  }
  if (::lseek(fd.Get(), skip, SEEK_SET) < 0) return Fail(base::OsErr("seek", abs, errno));
  TextCounts counts = ZAR_TRY(countText(fd.Get()));
  out.Lines = counts.Lines;
  out.Words = counts.Words;
  if (out.Encoding == "UTF-8" && !counts.Valid) out.Encoding = "not valid UTF-8";
  return out;
}

}  // namespace zar::files
