#include "base/targz.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/oserror.h"

namespace zar::base {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kOut = 64 * 1024;

// value as an octal field of width bytes: digits, zero-padded, then a NUL.
bool putOctal(char* field, size_t width, uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value);
  if (digits.size() > width - 1) return false;
  std::memset(field, '0', width - 1 - digits.size());
  std::memcpy(field + width - 1 - digits.size(), digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{}, *found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->gr_name;
}

}  // namespace

TarHeader TarHeaderOf(const struct stat& st, std::string_view name) {
  TarHeader h;
  h.Name = std::string(name);
  h.Mode = st.st_mode & 07777;
  h.Uid = st.st_uid;
  h.Gid = st.st_gid;
  h.Uname = userName(st.st_uid);
  h.Gname = groupName(st.st_gid);
  h.Size = st.st_size;
  h.ModTime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
  h.Typeflag = S_ISDIR(st.st_mode) ? '5' : '0';
  return h;
}

struct TarGzWriter::State {
  int fd = -1;
  z_stream zs{};
  bool open = true;
  bool zinit = false;
  int64_t left = 0;     // bytes the current entry still owes
  int64_t written = 0;  // bytes of the current entry so far, for its padding
  std::vector<unsigned char> out = std::vector<unsigned char>(kOut);

  ~State() {
    if (zinit) deflateEnd(&zs);
  }

  Status writeAll(const unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(OsErr("write", "", errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  // Compresses data (flush Z_FINISH to end the stream) and writes what comes out.
  Status deflateData(std::string_view data, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      ZAR_CHECK(writeAll(out.data(), out.size() - zs.avail_out));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
    }
  }

  Status pad() {
    static const char zeros[kBlock] = {};
    size_t rest = static_cast<size_t>(written % static_cast<int64_t>(kBlock));
    written = 0;
    if (rest == 0) return {};
    return deflateData(std::string_view(zeros, kBlock - rest), Z_NO_FLUSH);
  }
};

TarGzWriter::TarGzWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
TarGzWriter::~TarGzWriter() = default;

Result<std::unique_ptr<TarGzWriter>> TarGzWriter::Open(int fd, int level) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  // Window bits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&s->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start compressor");
  }
  s->zinit = true;
  return std::unique_ptr<TarGzWriter>(new TarGzWriter(std::move(s)));
}

Status TarGzWriter::WriteHeader(const TarHeader& h) {
  State& s = *s_;
  if (!s.open) return Fail("tar: write after close");
  if (s.left > 0) return Fail(Errorf("tar: missed writing %d bytes", s.left));
  ZAR_CHECK(s.pad());
  if (h.Name.empty() || h.Name.size() > 100) return Fail(Errorf("tar: invalid entry name %q", h.Name));
  if (h.Uname.size() > 32 || h.Gname.size() > 32) return Fail("tar: owner name too long");
  if (h.Size < 0 || h.ModTime < 0) return Fail(Errorf("tar: invalid header for %q", h.Name));
  char b[kBlock] = {};
  std::memcpy(b, h.Name.data(), h.Name.size());
  bool fits = putOctal(b + 100, 8, h.Mode) && putOctal(b + 108, 8, h.Uid) && putOctal(b + 116, 8, h.Gid) &&
              putOctal(b + 124, 12, static_cast<uint64_t>(h.Size)) &&
              putOctal(b + 136, 12, static_cast<uint64_t>(h.ModTime));
  if (!fits) return Fail(Errorf("tar: header field too large for %q", h.Name));
  b[156] = h.Typeflag;
  std::memcpy(b + 257, "ustar\0" "00", 8);
  std::memcpy(b + 265, h.Uname.data(), h.Uname.size());
  std::memcpy(b + 297, h.Gname.data(), h.Gname.size());
  putOctal(b + 329, 8, 0);
  putOctal(b + 337, 8, 0);
  // The checksum is summed with its own field read as blanks.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(b + 148, 7, sum);
  b[155] = ' ';
  ZAR_CHECK(s.deflateData(std::string_view(b, kBlock), Z_NO_FLUSH));
  s.left = h.Typeflag == '0' ? h.Size : 0;
  return {};
}

Status TarGzWriter::Write(std::string_view data) {
  State& s = *s_;
  if (!s.open) return Fail("tar: write after close");
  if (static_cast<int64_t>(data.size()) > s.left) return Fail("tar: write too long");
  ZAR_CHECK(s.deflateData(data, Z_NO_FLUSH));
  s.left -= static_cast<int64_t>(data.size());
  s.written += static_cast<int64_t>(data.size());
  return {};
}

Status TarGzWriter::Close() {
  State& s = *s_;
  if (!s.open) return Fail("tar: write after close");
  s.open = false;
  if (s.left > 0) return Fail(Errorf("tar: missed writing %d bytes", s.left));
  ZAR_CHECK(s.pad());
  static const char end[2 * kBlock] = {};
  ZAR_CHECK(s.deflateData(std::string_view(end, sizeof end), Z_NO_FLUSH));
  return s.deflateData({}, Z_FINISH);
}

}  // namespace zar::base
