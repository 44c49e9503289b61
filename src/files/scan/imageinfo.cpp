#include "files/scan/imageinfo.h"

#include <cstdlib>

#include "files/scan/exif.h"

namespace zar::files {
namespace {

uint8_t b8(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint32_t le16(std::string_view s, size_t i) { return b8(s, i) | (b8(s, i + 1) << 8); }
uint32_t be16(std::string_view s, size_t i) { return (b8(s, i) << 8) | b8(s, i + 1); }
uint32_t le24(std::string_view s, size_t i) { return le16(s, i) | (static_cast<uint32_t>(b8(s, i + 2)) << 16); }
uint32_t le32(std::string_view s, size_t i) { return le16(s, i) | (le16(s, i + 2) << 16); }
uint32_t be32(std::string_view s, size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }

std::optional<ImageSize> sized(int64_t w, int64_t h, std::string_view format) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return ImageSize{w, h, format};
}

// Walks the marker segments up to the first frame header. Only the frame types a
// baseline decoder handles (SOF0 baseline, SOF1 extended, SOF2 progressive) count.
std::optional<ImageSize> jpegSize(std::string_view s) {
  size_t p = 2;
  while (p + 4 <= s.size()) {
    if (b8(s, p) != 0xFF) return std::nullopt;
    uint8_t m = b8(s, p + 1);
    if (m == 0xFF) {  // fill byte before a marker
      ++p;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    size_t len = be16(s, p + 2);
    if (len < 2) return std::nullopt;
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      if (len < 8 || p + 2 + 8 > s.size()) return std::nullopt;
      // precision, height, width, components
      uint8_t components = b8(s, p + 9);
      if (components != 1 && components != 3 && components != 4) return std::nullopt;
      return sized(be16(s, p + 7), be16(s, p + 5), "jpeg");
    }
    if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return std::nullopt;  // unsupported coding
    p += 2 + len;
  }
  return std::nullopt;
}

std::optional<ImageSize> pngSize(std::string_view s) {
  if (s.size() < 24 || s.substr(12, 4) != "IHDR" || be32(s, 8) != 13) return std::nullopt;
  uint32_t w = be32(s, 16), h = be32(s, 20);
  // The format caps both sides at 2^31 - 1.
  if (w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
  return sized(w, h, "png");
}

std::optional<ImageSize> gifSize(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  return sized(le16(s, 6), le16(s, 8), "gif");
}

std::optional<ImageSize> bmpSize(std::string_view s) {
  if (s.size() < 18) return std::nullopt;
  uint32_t header = le32(s, 14);
  if (header == 12) {
    if (s.size() < 22) return std::nullopt;
    return sized(le16(s, 18), le16(s, 20), "bmp");
  }
  if (header != 40 && header != 52 && header != 56 && header != 64 && header != 108 && header != 124) {
    return std::nullopt;
  }
  if (s.size() < 26) return std::nullopt;
  auto w = static_cast<int32_t>(le32(s, 18));
  auto h = static_cast<int32_t>(le32(s, 22));
  // A negative height marks a top-down bitmap; the size is its magnitude.
  return sized(w, h < 0 ? -static_cast<int64_t>(h) : h, "bmp");
}

std::optional<ImageSize> tiffSize(std::string_view s) {
  tiffReader r(s, s[0] == 'I');
  auto ifd = r.readIFD(r.u32(4));
  auto value = [&](uint16_t tag) -> int64_t {
    auto it = ifd.find(tag);
    if (it == ifd.end() || it->second.count < 1) return 0;
    const tiffTag& t = it->second;
    if (t.typ == 3) {  // SHORT: the first two bytes of the value field
      std::string_view raw(t.raw, 4);
      return s[0] == 'I' ? le16(raw, 0) : be16(raw, 0);
    }
    if (t.typ == 4) return t.val;
    return 0;
  };
  return sized(value(256), value(257), "tiff");
}

std::optional<ImageSize> webpSize(std::string_view s) {
  if (s.size() < 30) return std::nullopt;
  std::string_view chunk = s.substr(12, 4);
  if (chunk == "VP8 ") {
    if (b8(s, 23) != 0x9D || b8(s, 24) != 0x01 || b8(s, 25) != 0x2A) return std::nullopt;
    return sized(le16(s, 26) & 0x3fff, le16(s, 28) & 0x3fff, "webp");
  }
  if (chunk == "VP8L") {
    if (b8(s, 20) != 0x2F) return std::nullopt;
    uint32_t bits = le32(s, 21);
    return sized((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1, "webp");
  }
  if (chunk == "VP8X") return sized(static_cast<int64_t>(le24(s, 24)) + 1, static_cast<int64_t>(le24(s, 27)) + 1, "webp");
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> DecodeImageSize(std::string_view s) {
  if (s.size() >= 3 && b8(s, 0) == 0xFF && b8(s, 1) == 0xD8 && b8(s, 2) == 0xFF) return jpegSize(s);
  if (s.size() >= 8 && s.substr(0, 8) == "\x89PNG\r\n\x1a\n") return pngSize(s);
  if (s.size() >= 6 && (s.substr(0, 6) == "GIF87a" || s.substr(0, 6) == "GIF89a")) return gifSize(s);
  if (s.size() >= 2 && s.substr(0, 2) == "BM") return bmpSize(s);
  if (s.size() >= 8 && (s.substr(0, 4) == std::string_view("II\x2A\x00", 4) ||
                        s.substr(0, 4) == std::string_view("MM\x00\x2A", 4))) {
    return tiffSize(s);
  }
  if (s.size() >= 16 && s.substr(0, 4) == "RIFF" && s.substr(8, 4) == "WEBP") return webpSize(s);
  return std::nullopt;
}

}  // namespace zar::files
