#include "base/targz.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/oserror.h"
#include "base/strings.h"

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

  // One ustar header block for h, whose name fits.
  Status header(const TarHeader& h) {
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
    return deflateData(std::string_view(b, kBlock), Z_NO_FLUSH);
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

namespace {

// One pax record, "<length> <key>=<value>\n", whose length counts its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

Status TarGzWriter::WriteHeader(const TarHeader& h) {
  State& s = *s_;
  if (!s.open) return Fail("tar: write after close");
  if (s.left > 0) return Fail(Errorf("tar: missed writing %d bytes", s.left));
  ZAR_CHECK(s.pad());
  if (h.Name.empty()) return Fail(Errorf("tar: invalid entry name %q", h.Name));
  if (h.Uname.size() > 32 || h.Gname.size() > 32) return Fail("tar: owner name too long");
  if (h.Size < 0 || h.ModTime < 0) return Fail(Errorf("tar: invalid header for %q", h.Name));
  if (h.Name.size() > 100) {
    // The whole name goes before the entry; its own header keeps what fits.
    TarHeader pax;
    const std::string record = paxRecord("path", h.Name);
    pax.Name = "PaxHeaders/" + h.Name.substr(h.Name.size() - 80);
    pax.Typeflag = 'x';
    pax.Size = static_cast<int64_t>(record.size());
    pax.ModTime = h.ModTime;
    ZAR_CHECK(s.header(pax));
    ZAR_CHECK(s.deflateData(record, Z_NO_FLUSH));
    s.written = pax.Size;
    ZAR_CHECK(s.pad());
    TarHeader cut = h;
    cut.Name = h.Name.substr(0, 100);
    ZAR_CHECK(s.header(cut));
  } else {
    ZAR_CHECK(s.header(h));
  }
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

namespace {

// The number of a header field: octal digits between blanks and NULs, or, with the
// high bit of its first byte set, a big-endian binary number (GNU's large sizes).
std::optional<int64_t> parseNumber(const char* field, size_t width) {
  const auto* u = reinterpret_cast<const unsigned char*>(field);
  if (u[0] & 0x80) {
    if (u[0] & 0x40) return std::nullopt;  // negative
    uint64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < width; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\0')) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return int64_t{0};
  return static_cast<int64_t>(v);
}

std::string fieldText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// The path record of pax extended header data, if it has one.
Result<std::optional<std::string>> paxPath(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return Fail("tar: invalid pax header");
    auto len = ParseInt64(data.substr(0, sp));
    if (!len || *len <= static_cast<int64_t>(sp) + 1 || static_cast<size_t>(*len) > data.size()) {
      return Fail("tar: invalid pax header");
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*len));
    if (rec.empty() || rec.back() != '\n') return Fail("tar: invalid pax header");
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return Fail("tar: invalid pax header");
    if (rec.substr(0, eq) == "path") path = std::string(rec.substr(eq + 1));
  }
  return path;
}

constexpr int64_t kMetaLimit = int64_t{1} << 20;

}  // namespace

struct TarGzReader::State {
  int fd = -1;
  z_stream zs{};
  bool zinit = false;
  bool ended = false;  // the gzip stream ended
  bool done = false;   // the archive's end was reached
  std::vector<unsigned char> in = std::vector<unsigned char>(kOut);
  int64_t left = 0;  // data bytes of the current entry not read yet
  int64_t pad = 0;   // padding after them

  ~State() {
    if (zinit) inflateEnd(&zs);
  }

  // Exactly n bytes, or fewer only at the very end of the gzip stream.
  Result<size_t> inflateSome(char* out, size_t n) {
    size_t got = 0;
    while (got < n && !ended) {
      if (zs.avail_in == 0) {
        ssize_t r = ::read(fd, in.data(), in.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail(OsErr("read", "", errno));
        if (r == 0) return Fail("unexpected EOF");
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(r);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out + got);
      zs.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&zs, Z_NO_FLUSH);
      got = n - zs.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return Fail(Errorf("gzip: %s", zs.msg ? zs.msg : "invalid data"));
      } else if (rc == Z_MEM_ERROR) {
        return Fail("gzip: out of memory");
      }
    }
    return got;
  }

  Status readFull(char* out, size_t n) {
    size_t got = ZAR_TRY(inflateSome(out, n));
    if (got != n) return Fail("unexpected EOF");
    return {};
  }

  Status skip(int64_t n) {
    char buf[4096];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
      ZAR_CHECK(readFull(buf, step));
      n -= static_cast<int64_t>(step);
    }
    return {};
  }
};

TarGzReader::TarGzReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
TarGzReader::~TarGzReader() = default;

Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(int fd) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  if (inflateInit2(&s->zs, 15 + 16) != Z_OK) return Fail("gzip: cannot start decompressor");
  s->zinit = true;
  // The gzip header is checked now, so a file of another kind fails on opening.
  unsigned char magic[2];
  size_t have = 0;
  while (have < 2) {
    ssize_t r = ::read(fd, magic + have, 2 - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(OsErr("read", "", errno));
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  if (have == 0) return Fail("EOF");
  if (have < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Fail("gzip: invalid header");
  std::memcpy(s->in.data(), magic, 2);
  s->zs.next_in = s->in.data();
  s->zs.avail_in = 2;
  return std::unique_ptr<TarGzReader>(new TarGzReader(std::move(s)));
}

Result<std::optional<TarHeader>> TarGzReader::Next() {
  State& s = *s_;
  if (s.done) return std::optional<TarHeader>();
  ZAR_CHECK(s.skip(s.left + s.pad));
  s.left = s.pad = 0;
  std::optional<std::string> long_name;
  for (;;) {
    char b[kBlock];
    size_t got = ZAR_TRY(s.inflateSome(b, kBlock));
    if (got == 0) {
      // An archive cut right after its last entry, as some writers leave it.
      s.done = true;
      return std::optional<TarHeader>();
    }
    if (got != kBlock) return Fail("unexpected EOF");
    bool zero = true;
    for (char c : b) zero = zero && c == 0;
    if (zero) {
      s.done = true;
      return std::optional<TarHeader>();
    }
    auto sum = parseNumber(b + 148, 8);
    unsigned want = 0;
    for (size_t i = 0; i < kBlock; ++i) want += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    if (!sum || static_cast<unsigned>(*sum) != want) return Fail("tar: invalid header checksum");
    TarHeader h;
    h.Name = fieldText(b, 100);
    auto mode = parseNumber(b + 100, 8), uid = parseNumber(b + 108, 8), gid = parseNumber(b + 116, 8);
    auto size = parseNumber(b + 124, 12), mtime = parseNumber(b + 136, 12);
    if (!mode || !uid || !gid || !size || !mtime) return Fail("tar: invalid header");
    h.Mode = static_cast<uint32_t>(*mode & 07777);
    h.Uid = static_cast<uint32_t>(*uid);
    h.Gid = static_cast<uint32_t>(*gid);
    h.Size = *size;
    h.ModTime = *mtime;
    h.Typeflag = b[156] == '\0' ? '0' : b[156];
    if (std::memcmp(b + 257, "ustar", 5) == 0) {
      h.Uname = fieldText(b + 265, 32);
      h.Gname = fieldText(b + 297, 32);
      // ustar proper keeps the start of a long name in its prefix field; GNU's own
      // format uses those bytes for other things.
      if (std::memcmp(b + 257, "ustar\0", 6) == 0) {
        std::string prefix = fieldText(b + 345, 155);
        if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
      }
    }
    // Old archives mark folders only by a trailing slash.
    if (h.Typeflag == '0' && h.Name.ends_with('/')) h.Typeflag = '5';
    const int64_t padded = (h.Size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) *
                           static_cast<int64_t>(kBlock);
    if (h.Typeflag == 'x' || h.Typeflag == 'g' || h.Typeflag == 'L' || h.Typeflag == 'K') {
      if (h.Size > kMetaLimit) return Fail("tar: extended header too large");
      std::string data(static_cast<size_t>(padded), '\0');
      ZAR_CHECK(s.readFull(data.data(), data.size()));
      data.resize(static_cast<size_t>(h.Size));
      if (h.Typeflag == 'x') {
        if (auto path = ZAR_TRY(paxPath(data))) long_name = *path;
      } else if (h.Typeflag == 'L') {
        long_name = fieldText(data.data(), data.size());
      }
      continue;
    }
    if (long_name) h.Name = *long_name;
    // Links, devices, folders and fifos carry no data whatever their size field says.
    const bool has_data = h.Typeflag != '1' && h.Typeflag != '2' && h.Typeflag != '3' && h.Typeflag != '4' &&
                          h.Typeflag != '5' && h.Typeflag != '6';
    s.left = has_data ? h.Size : 0;
    s.pad = has_data ? padded - h.Size : 0;
    return std::optional<TarHeader>(std::move(h));
  }
}

Result<size_t> TarGzReader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (s.left == 0 || n == 0) return size_t{0};
  size_t step = static_cast<size_t>(std::min<int64_t>(s.left, static_cast<int64_t>(n)));
  ZAR_CHECK(s.readFull(buf, step));
  s.left -= static_cast<int64_t>(step);
  return step;
}

}  // namespace zar::base
