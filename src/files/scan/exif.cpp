#include "files/scan/exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/kinds.h"
#include "files/index/paths.h"
#include "files/index/textindex.h"
#include "platform/fd.h"

namespace zar::files {
namespace {

constexpr size_t kMaxIFDEntries = 64;
constexpr uint16_t kTagMake = 271, kTagModel = 272, kTagDateTime = 306;
constexpr uint16_t kTagExifIFD = 34665, kTagGPSIFD = 34853;
constexpr uint16_t kTagDateTimeOriginal = 36867, kTagDateTimeDigitized = 36868;
constexpr uint16_t kTagLatRef = 1, kTagLat = 2, kTagLonRef = 3, kTagLon = 4;

bool isPointer(const tiffTag& t) { return t.typ == 4 || t.typ == 9; }

const tiffTag* find(const std::map<uint16_t, tiffTag>& ifd, uint16_t tag) {
  auto it = ifd.find(tag);
  return it == ifd.end() ? nullptr : &it->second;
}

bool tiffHeader(std::string_view b) {
  return b.size() >= 8 && (b.substr(0, 4) == std::string_view("II\x2A\x00", 4) ||
                           b.substr(0, 4) == std::string_view("MM\x00\x2A", 4));
}

uint8_t at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace

uint16_t tiffReader::u16(size_t p) const {
  if (p > data_.size() || data_.size() - p < 2) return 0;
  uint16_t a = at(data_, p), b = at(data_, p + 1);
  return little_ ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
}

uint32_t tiffReader::u32(size_t p) const {
  if (p > data_.size() || data_.size() - p < 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = at(data_, p + (little_ ? 3 - i : i));
    v = (v << 8) | byte;
  }
  return v;
}

std::map<uint16_t, tiffTag> tiffReader::readIFD(uint32_t o) const {
  std::map<uint16_t, tiffTag> out;
  if (o == 0 || data_.size() < static_cast<size_t>(o) + 2) return out;
  size_t n = u16(o);
  if (n > kMaxIFDEntries) n = kMaxIFDEntries;
  size_t q = static_cast<size_t>(o) + 2;
  for (size_t i = 0; i < n; ++i, q += 12) {
    if (q + 12 > data_.size()) break;
    tiffTag t;
    t.typ = u16(q + 2);
    t.count = u32(q + 4);
    t.val = u32(q + 8);
    for (int k = 0; k < 4; ++k) t.raw[k] = data_[q + 8 + k];
    out[u16(q)] = t;
  }
  return out;
}

std::string tiffReader::ascii(const tiffTag& t) const {
  if (t.count == 0) return "";
  std::string_view s;
  if (t.count > 4) {
    if (t.val > data_.size() || data_.size() - t.val < t.count) return "";
    s = data_.substr(t.val, t.count);
  } else {
    s = std::string_view(t.raw, t.count);
  }
  size_t z = s.find('\0');
  if (z != std::string_view::npos) s = s.substr(0, z);
  return std::string(base::TrimUnicodeSpace(s));
}

std::vector<std::pair<uint32_t, uint32_t>> tiffReader::rationals(const tiffTag& t) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (t.typ != 5 && t.typ != 10) return out;
  // 64-bit arithmetic: a huge count must not wrap around into an in-bounds size.
  uint64_t need = static_cast<uint64_t>(t.count) * 8;
  if (t.val > data_.size() || data_.size() - t.val < need) return out;
  out.reserve(t.count);
  for (uint32_t i = 0; i < t.count; ++i) {
    size_t p = static_cast<size_t>(t.val) + 8 * static_cast<size_t>(i);
    out.emplace_back(u32(p), u32(p + 4));
  }
  return out;
}

std::string dms(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  if (pairs.size() < 3) return "";
  auto part = [](const std::pair<uint32_t, uint32_t>& r) {
    return r.second == 0 ? 0.0 : static_cast<double>(r.first) / static_cast<double>(r.second);
  };
  double deg = part(pairs[0]) + part(pairs[1]) / 60 + part(pairs[2]) / 3600;
  return Sprintf("%.6f", deg);
}

std::string tiffReader::gpsString(const std::map<uint16_t, tiffTag>& gps) const {
  const tiffTag* lat_tag = find(gps, kTagLat);
  const tiffTag* lon_tag = find(gps, kTagLon);
  if (!lat_tag || !lon_tag) return "";
  auto lat = rationals(*lat_tag);
  auto lon = rationals(*lon_tag);
  if (lat.size() < 3 || lon.size() < 3) return "";
  const tiffTag* lat_ref_tag = find(gps, kTagLatRef);
  const tiffTag* lon_ref_tag = find(gps, kTagLonRef);
  std::string lat_ref = lat_ref_tag ? ascii(*lat_ref_tag) : "";
  std::string lon_ref = lon_ref_tag ? ascii(*lon_ref_tag) : "";
  std::string lat_s = dms(lat), lon_s = dms(lon);
  if (lat_s.empty() || lon_s.empty()) return "";
  if (lat_ref.empty()) lat_ref = "N";
  if (lon_ref.empty()) lon_ref = "E";
  return Sprintf("%s %s, %s %s", lat_s, lat_ref, lon_s, lon_ref);
}

EXIF readTIFFEXIF(std::string_view tiff) {
  EXIF out;
  if (!tiffHeader(tiff)) return out;
  tiffReader r(tiff, tiff[0] == 'I');
  auto ifd0 = r.readIFD(r.u32(4));
  std::string make, model, date;
  if (const tiffTag* t = find(ifd0, kTagMake)) make = r.ascii(*t);
  if (const tiffTag* t = find(ifd0, kTagModel)) model = r.ascii(*t);
  if (const tiffTag* t = find(ifd0, kTagDateTime)) date = r.ascii(*t);
  if (const tiffTag* p = find(ifd0, kTagExifIFD); p && isPointer(*p)) {
    auto exif = r.readIFD(p->val);
    std::string original, digitized;
    if (const tiffTag* t = find(exif, kTagDateTimeOriginal)) original = r.ascii(*t);
    if (const tiffTag* t = find(exif, kTagDateTimeDigitized)) digitized = r.ascii(*t);
    if (!original.empty()) {
      date = original;
    } else if (!digitized.empty() && date.empty()) {
      date = digitized;
    }
  }
  if (const tiffTag* p = find(ifd0, kTagGPSIFD); p && isPointer(*p)) {
    out.GPS = r.gpsString(r.readIFD(p->val));
  }
  std::string camera = std::string(base::TrimUnicodeSpace(make)) + " " + std::string(base::TrimUnicodeSpace(model));
  out.Camera = std::string(base::TrimUnicodeSpace(camera));
  out.DateTime = std::string(base::TrimUnicodeSpace(date));
  return out;
}

std::optional<std::string_view> jpegAPP1Exif(std::string_view b) {
  size_t p = 2;
  while (p + 4 <= b.size()) {
    if (at(b, p) != 0xFF) return std::nullopt;
    uint8_t m = at(b, p + 1);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    size_t len = (static_cast<size_t>(at(b, p + 2)) << 8) | at(b, p + 3);
    if (len < 2) return std::nullopt;
    size_t e = p + 2 + len;
    if (e > b.size()) return std::nullopt;
    if (m == 0xE1 && len > 8 && b.substr(p + 4, 6) == std::string_view("Exif\0\0", 6)) {
      return b.substr(p + 10, e - (p + 10));
    }
    p = e;
  }
  return std::nullopt;
}

std::optional<std::string_view> exifTIFF(std::string_view b) {
  if (b.size() >= 2 && at(b, 0) == 0xFF && at(b, 1) == 0xD8) {
    if (auto block = jpegAPP1Exif(b)) return block;
  }
  if (tiffHeader(b)) return b;
  size_t p = b.substr(0, kEXIFMarkerSearch).find(std::string_view("Exif\0\0", 6));
  if (p != std::string_view::npos && p + 6 < b.size()) return b.substr(p + 6);
  return std::nullopt;
}

EXIF parseEXIF(std::string_view data) {
  std::optional<std::string_view> tiff = exifTIFF(data);
  if (!tiff || tiff->size() < 9) return {};
  return readTIFFEXIF(*tiff);
}

Result<EXIF> ReadEXIF(std::string_view root, std::string_view rel) {
  std::string clean = MustSlash(rel);
  if (clean.empty() || clean == ".." || base::HasPrefix(clean, "../") || clean.find("/../") != std::string::npos) {
    return Fail(ErrPathEscapes);
  }
  if (!IsStillImage(clean)) return Fail(ErrNotStillImage);
  std::string abs = AbsFromRel(root, clean);
  if (!WithinVolume(root, abs)) return Fail(ErrPathEscapes);
  int raw = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return Fail(base::OsErr("open", abs, errno));
  }
  platform::Fd fd(raw);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrIsDirectory);
  if (!resolvesWithinVolume(root, abs)) return Fail(ErrPathEscapes);
  std::string data(static_cast<size_t>(kEXIFReadLimit), '\0');
  size_t have = 0;
  while (have < data.size()) {
    ssize_t got = ::read(fd.Get(), data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", abs, errno));
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  data.resize(have);
  return parseEXIF(data);
}

std::optional<base::Time> ParseEXIFTime(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.empty()) return std::nullopt;
  size_t dot = s.find('.');
  if (dot != std::string_view::npos && dot != 0) s = s.substr(0, dot);
  auto digits = [&](size_t from, size_t n, int& v) {
    if (from + n > s.size()) return false;
    v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  // Layouts: date separator, date/time separator, whether seconds are present.
  struct Layout {
    char date_sep;
    char mid;
    bool seconds;
  };
  static constexpr Layout kLayouts[] = {{':', ' ', true}, {':', ' ', false}, {'-', ' ', true}, {'-', 'T', true}};
  for (const Layout& l : kLayouts) {
    size_t want = l.seconds ? 19 : 16;
    if (s.size() != want) continue;
    int y, mo, d, h, mi, sec = 0;
    if (!digits(0, 4, y) || s[4] != l.date_sep || !digits(5, 2, mo) || s[7] != l.date_sep || !digits(8, 2, d) ||
        s[10] != l.mid || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi)) {
      continue;
    }
    if (l.seconds && (s[16] != ':' || !digits(17, 2, sec))) continue;
    // Go's time.Parse refuses out-of-range fields rather than normalising them.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) continue;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) continue;
    if (y <= 1800) continue;
    return base::Time::Date(y, mo, d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace zar::files
