// Icon files: a directory of images, each a PNG stream or a bottom-up device-independent
// bitmap (no file header, doubled height, a 1-bit transparency mask after the colours).
// The largest image (most pixels, then most bits per pixel) is the thumbnail's source.
#include <cstring>

#include "media/codecs.h"
#include "thumbs/render.h"

namespace zar::thumbs {
namespace {

uint32_t le16(std::string_view d, size_t at) { return uint8_t(d[at]) | uint32_t(uint8_t(d[at + 1])) << 8; }
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

Result<media::Image> decodeDIB(std::string_view d, int64_t maxPixels) {
  if (d.size() < 40) return Fail("ico: truncated bitmap header");
  const uint32_t header = le32(d, 0);
  const int64_t w = int32_t(le32(d, 4));
  const int64_t h2 = int32_t(le32(d, 8));
  const uint32_t bpp = le16(d, 14);
  const uint32_t compression = le32(d, 16);
  uint32_t colours = le32(d, 32);
  if (header < 40 || header > d.size()) return Fail("ico: bad bitmap header");
  if (compression != 0) return Fail("ico: compressed bitmaps are not supported");
  if (w <= 0 || h2 <= 0 || w > 4096 || h2 > 8192) return Fail("ico: bad bitmap size");
  const int64_t h = h2 / 2;
  if (h <= 0 || w * h > maxPixels) return Fail("ico: bad bitmap size");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return Fail("ico: unsupported bit depth");
  size_t at = header;
  std::vector<uint8_t> palette;
  if (bpp <= 8) {
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    if (d.size() < at + size_t(colours) * 4) return Fail("ico: truncated palette");
    palette.assign(d.begin() + at, d.begin() + at + colours * 4);
    at += size_t(colours) * 4;
  }
  const size_t row = ((size_t(w) * bpp + 31) / 32) * 4;
  const size_t maskRow = ((size_t(w) + 31) / 32) * 4;
  if (d.size() < at + row * size_t(h)) return Fail("ico: truncated pixels");
  const bool hasMask = d.size() >= at + row * size_t(h) + maskRow * size_t(h);
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = w * 4;
  img.Pix.assign(size_t(w * h * 4), 0);
  bool anyAlpha = false;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(d.data() + at + size_t(h - 1 - y) * row);
    uint8_t* dst = img.Pix.data() + size_t(y * img.Stride);
    for (int64_t x = 0; x < w; ++x, dst += 4) {
      uint32_t b, g, r, a = 255;
      if (bpp == 32 || bpp == 24) {
        const uint8_t* p = src + size_t(x) * (bpp / 8);
        b = p[0], g = p[1], r = p[2];
        if (bpp == 32) a = p[3], anyAlpha |= a != 0;
      } else {
        const size_t bit = size_t(x) * bpp;
        const uint32_t idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (idx >= colours) return Fail("ico: colour index out of range");
        b = palette[idx * 4], g = palette[idx * 4 + 1], r = palette[idx * 4 + 2];
      }
      dst[0] = uint8_t(r), dst[1] = uint8_t(g), dst[2] = uint8_t(b), dst[3] = uint8_t(a);
    }
  }
  // 32-bit images carry their own alpha; the mask decides only for the others, or when
  // an old writer left every alpha byte at zero.
  if (hasMask && (bpp != 32 || !anyAlpha)) {
    const size_t maskAt = at + row * size_t(h);
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* m = reinterpret_cast<const uint8_t*>(d.data() + maskAt + size_t(h - 1 - y) * maskRow);
      uint8_t* dst = img.Pix.data() + size_t(y * img.Stride);
      for (int64_t x = 0; x < w; ++x) dst[x * 4 + 3] = (m[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  } else if (bpp == 32 && !anyAlpha) {
    for (int64_t i = 0; i < w * h; ++i) img.Pix[size_t(i * 4 + 3)] = 255;
  }
  return img;
}

}  // namespace

Result<media::Image> decodeICO(std::string_view d, int64_t maxPixels) {
  if (d.size() < 6 || le16(d, 0) != 0 || (le16(d, 2) != 1 && le16(d, 2) != 2)) return Fail("ico: not an icon file");
  const uint32_t count = le16(d, 4);
  if (count == 0 || d.size() < 6 + size_t(count) * 16) return Fail("ico: truncated directory");
  int best = -1;
  int64_t bestPixels = 0;
  uint32_t bestBits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 6 + size_t(i) * 16;
    const int64_t w = uint8_t(d[e]) ? uint8_t(d[e]) : 256, h = uint8_t(d[e + 1]) ? uint8_t(d[e + 1]) : 256;
    const uint32_t bits = le16(d, e + 6);
    const uint64_t size = le32(d, e + 8), off = le32(d, e + 12);
    if (size == 0 || off + size > d.size()) continue;
    if (w * h > bestPixels || (w * h == bestPixels && bits > bestBits)) best = int(i), bestPixels = w * h, bestBits = bits;
  }
  if (best < 0) return Fail("ico: no readable image");
  const size_t e = 6 + size_t(best) * 16;
  std::string_view img = d.substr(le32(d, e + 12), le32(d, e + 8));
  if (img.substr(0, 8) == "\x89PNG\r\n\x1a\n") return media::DecodeStill(img, media::StillFormat::PNG, maxPixels);
  return decodeDIB(img, maxPixels);
}

}  // namespace zar::thumbs
