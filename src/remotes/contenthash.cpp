// Content-hash strings, their digests and the ETag normal form.
#include "remotes/contenthash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "remotes/blob.h"

namespace zar::remotes {

namespace {

bool hexDigits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The digest an algorithm name selects; none for a name that is neither MD5 nor SHA-256.
using Digest = std::variant<base::Md5, base::Sha256>;
Result<Digest> digestFor(std::string_view algorithm) {
  const std::string a = base::ToLowerAscii(base::TrimSpace(algorithm));
  if (a.empty() || a == "md5") return Digest(std::in_place_type<base::Md5>);
  if (a == "sha256") return Digest(std::in_place_type<base::Sha256>);
  return Fail(ErrInvalidContentHash);
}

std::string finalHex(Digest& d) {
  return std::visit([](auto& h) { return h.FinalHex(); }, d);
}

// Every leading and trailing double quote removed.
std::string_view unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Reads a file descriptor; the caller closes it.
class FdReader final : public Reader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> Read(char* out, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(base::OsErr("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

Result<ContentHash> ParseContentHash(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return Fail(ErrInvalidContentHash);
  const size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::string algorithm = base::ToLowerAscii(base::TrimSpace(t.substr(0, colon)));
    std::string digits = base::ToLowerAscii(base::TrimSpace(t.substr(colon + 1)));
    if ((algorithm == "md5" && hexDigits(digits, 32)) || (algorithm == "sha256" && hexDigits(digits, 64))) {
      return ContentHash{std::move(algorithm), std::move(digits)};
    }
    return Fail(ErrInvalidContentHash);
  }
  std::string digits = base::ToLowerAscii(t);
  if (hexDigits(digits, 32)) return ContentHash{"md5", std::move(digits)};
  return Fail(ErrInvalidContentHash);
}

std::string FormatContentHash(std::string_view algorithm, std::string_view digits) {
  const std::string a = base::ToLowerAscii(base::TrimSpace(algorithm));
  const std::string d = base::ToLowerAscii(base::TrimSpace(digits));
  if (a.empty() || a == "md5") return d;
  return a + ":" + d;
}

bool ContentHashEqual(std::string_view a, std::string_view b) {
  auto x = ParseContentHash(a);
  auto y = ParseContentHash(b);
  return x && y && x->Algorithm == y->Algorithm && x->Digits == y->Digits;
}

Result<std::string> hashSum(Reader& reader, std::string_view algorithm) {
  Digest d = ZAR_TRY(digestFor(algorithm));
  std::string buf(1 << 16, '\0');
  for (;;) {
    const size_t n = ZAR_TRY(reader.Read(buf.data(), buf.size()));
    if (n == 0) break;
    std::visit([&](auto& h) { h.Update(std::string_view(buf.data(), n)); }, d);
  }
  return finalHex(d);
}

Result<std::string> hashFile(const std::string& path, std::string_view algorithm) {
  // An unknown algorithm fails before the file is touched.
  ZAR_CHECK(digestFor(algorithm));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  FdReader reader(fd, path);
  auto sum = hashSum(reader, algorithm);
  ::close(fd);
  return sum;
}

Result<std::string> hashBytes(std::string_view bytes, std::string_view algorithm) {
  Digest d = ZAR_TRY(digestFor(algorithm));
  std::visit([&](auto& h) { h.Update(bytes); }, d);
  return finalHex(d);
}

std::string remoteETag(std::string_view etag) {
  std::string_view t = base::TrimSpace(etag);
  if (t.starts_with("W/")) {
    return "W/" + std::string(unquote(base::TrimSpace(t.substr(2))));
  }
  return std::string(unquote(t));
}

}  // namespace zar::remotes
