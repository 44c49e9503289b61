#include "zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/oserror.h"

namespace zar::zip {

namespace zipformat {
namespace {

inline const Sentinel ErrFormat{"zip: not a valid zip file"};
inline const Sentinel ErrAlgorithm{"zip: unsupported compression algorithm"};
inline const Sentinel ErrChecksum{"zip: checksum error"};
inline const Sentinel ErrSize{"zip: member size differs from its declared size"};
inline const Sentinel ErrDeflate{"zip: corrupt deflate data"};
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;

// Little-endian fields of a buffer already known to be long enough.
uint16_t le16(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}
uint64_t le64(const char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// Exactly n bytes at off; a short file is a format error, not a partial read.
Status readAt(int fd, std::string& out, size_t n, uint64_t off) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "", errno));
    }
    if (r == 0) return Fail(ErrFormat);
    got += static_cast<size_t>(r);
  }
  return {};
}

// ZIP64 values replace the 32-bit ones that are all ones, in this fixed order.
Status applyZip64Extra(ZipEntry& e, std::string_view extra, bool need_usize, bool need_csize, bool need_offset) {
  while (extra.size() >= 4) {
    uint16_t id = le16(extra.data());
    size_t len = le16(extra.data() + 2);
    extra.remove_prefix(4);
    if (len > extra.size()) return Fail(ErrFormat);
    std::string_view field = extra.substr(0, len);
    extra.remove_prefix(len);
    if (id != kZip64ExtraId) continue;
    auto take = [&](uint64_t& v) {
      if (field.size() < 8) return false;
      v = le64(field.data());
      field.remove_prefix(8);
      return true;
    };
    if (need_usize && take(e.UncompressedSize)) need_usize = false;
    if (need_csize && take(e.CompressedSize)) need_csize = false;
    if (need_offset && take(e.LocalHeaderOffset)) need_offset = false;
  }
  // An uncompressed size of exactly 4 GiB - 1 is plausible in a plain archive; a
  // compressed size or an offset of that value without its ZIP64 form is not.
  if (need_csize || need_offset) return Fail(ErrFormat);
  return {};
}

}  // namespace
}  // namespace zipformat

uint32_t ZipEntry::UnixMode() const {
  const unsigned creator = CreatorVersion >> 8;
  if (creator == 3 || creator == 19) return ExternalAttrs >> 16;  // Unix, macOS
  return 0;
}

bool ZipEntry::IsDir() const {
  if (!Name.empty() && Name.back() == '/') return true;
  const unsigned creator = CreatorVersion >> 8;
  if (creator == 3 || creator == 19) return S_ISDIR(ExternalAttrs >> 16);
  // MS-DOS, NTFS and VFAT creators: the directory attribute bit.
  if (creator == 0 || creator == 11 || creator == 14) return (ExternalAttrs & 0x10) != 0;
  return false;
}

struct ZipMember::State {
  std::shared_ptr<const ZipArchive> archive;  // keeps the file open
  int fd = -1;
  uint16_t method = 0;
  uint64_t data_off = 0;   // next compressed byte to read
  uint64_t comp_left = 0;  // compressed bytes not yet read from the file
  uint64_t produced = 0;
  uint32_t crc = 0;
  uint32_t want_crc = 0;
  uint64_t want_size = 0;
  bool ended = false;       // the data ended and was verified
  bool inflating = false;   // zs initialised
  bool stream_end = false;  // inflate saw the end of the deflate stream
  z_stream zs{};
  std::string in;  // compressed input buffer

  ~State() {
    if (inflating) inflateEnd(&zs);
  }

  Status verify() {
    if (produced != want_size) return Fail(zipformat::ErrSize);
    if (crc != want_crc) return Fail(zipformat::ErrChecksum);
    ended = true;
    return {};
  }

  Result<size_t> readStored(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, comp_left));
    if (want == 0) return size_t{0};
    for (;;) {
      ssize_t r = ::pread(fd, buf, want, static_cast<off_t>(data_off));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(base::OsErr("read", "", errno));
      if (r == 0) return Fail(zipformat::ErrUnexpectedEOF);
      data_off += static_cast<uint64_t>(r);
      comp_left -= static_cast<uint64_t>(r);
      return static_cast<size_t>(r);
    }
  }

  Result<size_t> readDeflated(char* buf, size_t n) {
    // Inflate into the caller's buffer only, so a member never expands beyond what was asked.
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt asked = zs.avail_out;
    while (!stream_end && zs.avail_out == asked) {
      if (zs.avail_in == 0 && comp_left > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(comp_left, 64 * 1024));
        ZAR_CHECK(zipformat::readAt(fd, in, chunk, data_off));
        data_off += chunk;
        comp_left -= chunk;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(chunk);
      }
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end = true;
        break;
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && comp_left == 0) return Fail(zipformat::ErrUnexpectedEOF);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(zipformat::ErrDeflate);
    }
    return static_cast<size_t>(asked - zs.avail_out);
  }
};

ZipMember::ZipMember(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipMember::~ZipMember() = default;
ZipMember::ZipMember(ZipMember&&) noexcept = default;
ZipMember& ZipMember::operator=(ZipMember&&) noexcept = default;

Result<size_t> ZipMember::Read(char* buf, size_t n) {
  State& s = *state_;
  if (s.ended || n == 0) return size_t{0};
  Result<size_t> read = s.method == 0 ? s.readStored(buf, n) : s.readDeflated(buf, n);
  if (!read) return read;
  const size_t got = *read;
  if (got > 0) {
    s.crc = base::Crc32(std::string_view(buf, got), s.crc);
    s.produced += got;
    return got;
  }
  ZAR_CHECK(s.verify());
  return size_t{0};
}

Result<std::shared_ptr<const ZipArchive>> ZipArchive::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(base::OsErr("stat", path, e));
  }
  std::shared_ptr<ZipArchive> a(new ZipArchive(fd, st.st_size));
  ZAR_CHECK(a->readDirectory());
  return std::shared_ptr<const ZipArchive>(std::move(a));
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

Status ZipArchive::readDirectory() {
  const uint64_t size = static_cast<uint64_t>(size_);
  if (size < zipformat::kEndLen) return Fail(zipformat::ErrFormat);
  // The end record sits within the last 22 bytes plus the longest comment.
  const uint64_t tail_len = std::min<uint64_t>(size, zipformat::kEndLen + 0xFFFF);
  std::string tail;
  ZAR_CHECK(zipformat::readAt(fd_, tail, tail_len, size - tail_len));
  size_t end_at = std::string::npos;
  for (size_t i = tail.size() - zipformat::kEndLen + 1; i-- > 0;) {
    if (zipformat::le32(tail.data() + i) != zipformat::kEndSig) continue;
    if (i + zipformat::kEndLen + zipformat::le16(tail.data() + i + 20) <= tail.size()) {
      end_at = i;
      break;
    }
  }
  if (end_at == std::string::npos) return Fail(zipformat::ErrFormat);
  const char* end = tail.data() + end_at;
  uint64_t count = zipformat::le16(end + 10);
  uint64_t dir_size = zipformat::le32(end + 12);
  uint64_t dir_off = zipformat::le32(end + 16);
  const uint64_t end_off = size - tail_len + end_at;

  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_off == 0xFFFFFFFF) {
    std::string loc;
    if (end_off < zipformat::kEnd64LocatorLen) return Fail(zipformat::ErrFormat);
    ZAR_CHECK(zipformat::readAt(fd_, loc, zipformat::kEnd64LocatorLen, end_off - zipformat::kEnd64LocatorLen));
    if (zipformat::le32(loc.data()) == zipformat::kEnd64LocatorSig) {
      uint64_t rec_off = zipformat::le64(loc.data() + 8);
      std::string rec;
      if (rec_off > size || size - rec_off < zipformat::kEnd64Len) return Fail(zipformat::ErrFormat);
      ZAR_CHECK(zipformat::readAt(fd_, rec, zipformat::kEnd64Len, rec_off));
      if (zipformat::le32(rec.data()) != zipformat::kEnd64Sig) return Fail(zipformat::ErrFormat);
      count = zipformat::le64(rec.data() + 32);
      dir_size = zipformat::le64(rec.data() + 40);
      dir_off = zipformat::le64(rec.data() + 48);
    }
  }
  if (dir_off > size || dir_size > size - dir_off) return Fail(zipformat::ErrFormat);
  // Every entry takes at least its fixed part, so a count the directory cannot hold is a lie.
  if (count > dir_size / zipformat::kCentralLen) return Fail(zipformat::ErrFormat);

  std::string dir;
  ZAR_CHECK(zipformat::readAt(fd_, dir, static_cast<size_t>(dir_size), dir_off));
  entries_.reserve(static_cast<size_t>(count));
  std::string_view rest(dir);
  for (uint64_t i = 0; i < count; ++i) {
    if (rest.size() < zipformat::kCentralLen || zipformat::le32(rest.data()) != zipformat::kCentralSig)
      return Fail(zipformat::ErrFormat);
    const char* h = rest.data();
    ZipEntry e;
    e.CreatorVersion = zipformat::le16(h + 4);
    e.Flags = zipformat::le16(h + 8);
    e.Method = zipformat::le16(h + 10);
    e.Crc32 = zipformat::le32(h + 16);
    const uint32_t csize = zipformat::le32(h + 20), usize = zipformat::le32(h + 24), off = zipformat::le32(h + 42);
    e.CompressedSize = csize;
    e.UncompressedSize = usize;
    e.LocalHeaderOffset = off;
    e.ExternalAttrs = zipformat::le32(h + 38);
    const size_t name_len = zipformat::le16(h + 28), extra_len = zipformat::le16(h + 30),
                 comment_len = zipformat::le16(h + 32);
    if (rest.size() - zipformat::kCentralLen < name_len + extra_len + comment_len) return Fail(zipformat::ErrFormat);
    e.Name.assign(h + zipformat::kCentralLen, name_len);
    std::string_view extra(h + zipformat::kCentralLen + name_len, extra_len);
    ZAR_CHECK(zipformat::applyZip64Extra(e, extra, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF, off == 0xFFFFFFFF));
    rest.remove_prefix(zipformat::kCentralLen + name_len + extra_len + comment_len);
    entries_.push_back(std::move(e));
  }
  return {};
}

const ZipEntry* ZipArchive::Find(std::string_view name) const {
  for (const ZipEntry& e : entries_)
    if (e.Name == name) return &e;
  return nullptr;
}

Result<ZipMember> ZipArchive::Open(const ZipEntry& entry) const {
  const uint64_t size = static_cast<uint64_t>(size_);
  if (entry.LocalHeaderOffset > size || size - entry.LocalHeaderOffset < zipformat::kLocalLen)
    return Fail(zipformat::ErrFormat);
  std::string local;
  ZAR_CHECK(zipformat::readAt(fd_, local, zipformat::kLocalLen, entry.LocalHeaderOffset));
  if (zipformat::le32(local.data()) != zipformat::kLocalSig) return Fail(zipformat::ErrFormat);
  const uint64_t data_off = entry.LocalHeaderOffset + zipformat::kLocalLen + zipformat::le16(local.data() + 26) +
                            zipformat::le16(local.data() + 28);
  if (data_off > size || entry.CompressedSize > size - data_off) return Fail(zipformat::ErrFormat);
  if (entry.Method != 0 && entry.Method != 8) return Fail(zipformat::ErrAlgorithm);

  auto s = std::make_unique<ZipMember::State>();
  s->archive = shared_from_this();
  s->fd = fd_;
  s->method = entry.Method;
  s->data_off = data_off;
  s->comp_left = entry.CompressedSize;
  s->want_crc = entry.Crc32;
  s->want_size = entry.UncompressedSize;
  if (entry.Method == 8) {
    if (inflateInit2(&s->zs, -MAX_WBITS) != Z_OK) return Fail(zipformat::ErrDeflate);
    s->inflating = true;
  }
  return ZipMember(std::move(s));
}

}  // namespace zar::zip
