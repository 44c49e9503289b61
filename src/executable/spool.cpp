#include "executable/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "executable/inspect.h"

namespace zar::executable {

namespace {

zar::Error spoolMalformed(std::string_view reason) { return Errorf("%w: %s", ErrSpoolMalformed, reason); }
zar::Error spoolMismatch(std::string_view reason) { return Errorf("%w: %s", ErrSpoolMismatch, reason); }

// The open spool, read front to back. The file's size bounds every allocation: a part
// announced longer than what is left is truncated before a byte of it is held.
struct SpoolFile {
  base::Fd fd;
  std::string path;
  int64_t left = 0;

  // Exactly n bytes, or false when the file ends first; read errors are returned.
  Result<bool> Take(int64_t n, std::string& out) {
    out.clear();
    if (n > left) return false;
    out.resize(static_cast<size_t>(n));
    size_t got = ZAR_TRY(readFull(fd.Get(), out.data(), out.size(), path));
    left -= static_cast<int64_t>(got);
    if (got != out.size()) {
      out.clear();
      return false;
    }
    return true;
  }
};

uint32_t spoolU32(std::string_view at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

zar::Status matchSpoolManifest(std::string_view source_sha256, int64_t source_size,
                               const std::vector<SpoolRole>& roles, std::string_view want_sha256,
                               int64_t want_size, const std::vector<SpoolRole>& want_roles) {
  if (source_sha256 != want_sha256 || source_size != want_size) return Fail(spoolMismatch("source header"));
  if (roles.size() != want_roles.size()) return Fail(spoolMismatch("roles"));
  for (size_t i = 0; i < roles.size(); ++i) {
    const SpoolRole& got = roles[i];
    const SpoolRole& want = want_roles[i];
    if (got.Role != want.Role || got.Size != want.Size || got.SHA256 != want.SHA256) {
      return Fail(Errorf("%w: role %s", ErrSpoolMismatch, want.Role));
    }
  }
  return {};
}

Result<SpoolContents> ReadSpool(const std::string& path, std::string_view source_sha256, int64_t source_size,
                                const std::vector<SpoolRole>& roles) {
  SpoolFile f;
  f.path = path;
  f.fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd.Get(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  f.left = st.st_size;

  std::string part;
  if (!ZAR_TRY(f.Take(kSpoolMagic.size(), part)) || part != kSpoolMagic) return Fail(spoolMalformed("magic"));
  if (!ZAR_TRY(f.Take(4, part))) return Fail(spoolMalformed("header length"));
  const uint32_t h = spoolU32(part);
  if (h == 0 || h > kSpoolHeaderMaxBytes) return Fail(spoolMalformed("header length"));
  if (!ZAR_TRY(f.Take(h, part))) return Fail(spoolMalformed("header"));
  SpoolManifest m;
  if (!json::Decode(part, m)) return Fail(spoolMalformed("header json"));
  ZAR_CHECK(matchSpoolManifest(m.SourceSHA256, m.SourceSize, m.Roles, source_sha256, source_size, roles));

  // A size below zero has no meaning even when both sides agree on it: refused, never read.
  SpoolContents out;
  if (m.SourceSize < 0) return Fail(spoolMalformed("source size"));
  if (!ZAR_TRY(f.Take(m.SourceSize, out.Source))) return Fail(spoolMalformed("source truncated"));
  if (base::Sha256Hex(out.Source) != m.SourceSHA256) return Fail(spoolMismatch("source sha256"));
  for (const SpoolRole& r : m.Roles) {
    if (r.Size < 0) return Fail(Errorf("%w: role %s size", ErrSpoolMalformed, r.Role));
    std::string bytes;
    if (!ZAR_TRY(f.Take(r.Size, bytes))) return Fail(Errorf("%w: role %s truncated", ErrSpoolMalformed, r.Role));
    if (base::Sha256Hex(bytes) != r.SHA256) return Fail(Errorf("%w: role %s sha256", ErrSpoolMismatch, r.Role));
    out.Roles.push_back(std::move(bytes));
  }
  // The size seen at the start is not trusted for the end: a byte read past it counts.
  char extra = 0;
  auto more = readFull(f.fd.Get(), &extra, 1, path);
  if (!more || *more != 0) return Fail(spoolMalformed("trailing bytes"));
  return out;
}

zar::Status RemoveSpool(const std::string& path) {
  if (path.empty()) return {};
  if (::unlink(path.c_str()) != 0) return Fail(base::OsErr("remove", path, errno));
  return {};
}

}  // namespace zar::executable
