#include "app/wopi/wopi_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/editing/project_editing.h"
#include "app/errors.h"
#include "base/ids.h"
#include "base/utf8.h"

namespace zar::app {

namespace {

// The extension of a name: from the last '.' after the last '/' or '\', dot included.
std::string_view nameExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

std::string_view wopiFileName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The upload kept on disk, read again from its start for each candidate.
class fileSource : public BinarySource {
 public:
  fileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) {
        pos_ += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return Fail(Errorf("read upload: %s", std::string(std::strerror(errno))));
    }
  }
  std::optional<int64_t> Remaining() const override { return size_ - pos_; }

 private:
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace

Result<std::string> decodeWOPIUTF7(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c != '+') {
      if (c < 0x20 || c > 0x7e) return Fail("invalid direct UTF-7 byte");
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t end = value.find('-', i + 1);
    if (end == std::string_view::npos) return Fail("unterminated UTF-7 shift");
    std::string_view run = value.substr(i + 1, end - i - 1);
    i = end + 1;
    if (run.empty()) {
      out.push_back('+');
      continue;
    }
    if (run.find_first_of("= \t\r\n") != std::string_view::npos) return Fail("invalid UTF-7 base64");
    auto bytes = base::Base64RawDecode(run);
    if (!bytes || bytes->size() % 2 != 0) return Fail("invalid UTF-7 sequence");
    char32_t high = 0;
    for (size_t k = 0; k < bytes->size(); k += 2) {
      char32_t unit = (static_cast<unsigned char>((*bytes)[k]) << 8) | static_cast<unsigned char>((*bytes)[k + 1]);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high != 0) return Fail("invalid UTF-7 surrogate pair");
        high = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high == 0) return Fail("invalid UTF-7 surrogate pair");
        base::AppendRune(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
        continue;
      }
      if (high != 0) return Fail("invalid UTF-7 surrogate pair");
      base::AppendRune(out, unit);
    }
    if (high != 0) return Fail("invalid UTF-7 surrogate pair");
  }
  if (!base::ValidUtf8(out) || out.find('\0') != std::string::npos) return Fail("invalid UTF-7 target");
  return out;
}

std::string suggestedCandidate(std::string_view name, std::string_view base, int index) {
  std::string ext(nameExtension(name));
  std::string stem(name.substr(0, name.size() - ext.size()));
  if (stem.empty()) {
    std::string_view b = wopiFileName(base);
    stem = std::string(b.substr(0, b.size() - nameExtension(b).size()));
  }
  if (ext.empty()) ext = std::string(nameExtension(wopiFileName(base)));
  if (index == 0) return stem.empty() ? "Copy" + ext : stem + ext;
  return stem + " (" + std::to_string(index) + ")" + ext;
}

std::pair<BinarySaveResult, Status> WopiFiles::CreateSuggestedEditingFile(
    const base::Context& ctx, std::string_view token, std::string_view suggested, std::string_view base,
    BinarySource* source, std::string_view principal, std::string_view service, bool canRead, bool canWrite,
    int64_t limit) {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zar-wopi-relative-XXXXXX.upload";
  int fd = ::mkstemps(pattern.data(), 7);
  if (fd < 0) return {{}, Fail(Errorf("create upload file: %s", std::string(std::strerror(errno))))};
  // The upload never outlives the request, whatever happens below.
  struct cleanup {
    int& fd;
    const std::string& path;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } remove_upload{fd, pattern};

  int64_t size = 0;
  char buf[65536];
  for (;;) {
    auto n = source->Read(buf, sizeof buf);
    if (!n) return {{}, Fail(n.error())};
    if (*n == 0) break;
    size += static_cast<int64_t>(*n);
    if (limit > 0 && size > limit) return {{}, Fail(ErrBinaryTooLarge)};
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return {{}, Fail(Errorf("write upload file: %s", std::string(std::strerror(errno))))};
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return {{}, Fail(Errorf("flush upload file: %s", std::string(std::strerror(errno))))};

  std::pair<BinarySaveResult, Status> last{{}, Fail(ErrDestinationExists)};
  for (int i = 0; i < kWopiSuggestedCandidates; ++i) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      return {{}, Fail(Errorf("rewind upload file: %s", std::string(std::strerror(errno))))};
    }
    fileSource replay(fd, size);
    last = editing_.CreateRelativeEditingFile(ctx, token, suggestedCandidate(suggested, base, i), &replay, principal,
                                              service, canRead, canWrite, limit);
    if (last.second || !last.second.error().Is(ErrDestinationExists)) break;
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0 && last.second) {
    return {{}, Fail(Errorf("close upload file: %s", std::string(std::strerror(errno))))};
  }
  return last;
}

}  // namespace zar::app
