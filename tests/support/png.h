// Hand-made PNG files for tests: any stored form of pixels (depth, colour type, extra
// chunks, interlacing), and a 4 x 4 grey picture padded to any size with a private
// ancillary chunk, which decoders skip, so a test can make a large file that is cheap
// to decode.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zar::testing {

// Appends one chunk (length, type, data, CRC) to out.
inline void PutPngChunk(std::string& out, std::string_view type, std::string_view data) {
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

inline std::string PngZlib(const std::string& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  return z;
}

// A w x h PNG at depth bits per sample in colour type color (0 grey, 2 RGB, 3 palette, 4
// grey and alpha, 6 RGBA). rows holds h rows as the format packs them (big-endian
// samples, pixels from the high bits), each stored under filter None. extra (chunks
// framed by PutPngChunk: PLTE, tRNS, gAMA...) goes between the header and the pixels.
// interlaced stores the seven Adam7 passes, for depths of whole bytes (8 or 16).
inline std::string MakePng(uint32_t w, uint32_t h, int depth, int color, std::string_view rows,
                           std::string_view extra = {}, bool interlaced = false) {
  const int channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
  const size_t row_bytes = (size_t(w) * size_t(channels) * size_t(depth) + 7) / 8;
  std::string raw;
  if (!interlaced) {
    for (uint32_t y = 0; y < h; ++y) raw += std::string(1, '\0') + std::string(rows.substr(y * row_bytes, row_bytes));
  } else {
    const size_t px = size_t(channels) * size_t(depth) / 8;
    static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) {
      if (uint32_t(p[0]) >= w) continue;
      for (uint32_t y = uint32_t(p[1]); y < h; y += uint32_t(p[3])) {
        raw.push_back('\0');
        for (uint32_t x = uint32_t(p[0]); x < w; x += uint32_t(p[2])) raw += rows.substr(y * row_bytes + x * px, px);
      }
    }
  }
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  ihdr += {char(depth), char(color), '\0', '\0', char(interlaced ? 1 : 0)};
  std::string png = "\x89PNG\r\n\x1a\n";
  PutPngChunk(png, "IHDR", ihdr);
  png += extra;
  PutPngChunk(png, "IDAT", PngZlib(raw));
  PutPngChunk(png, "IEND", "");
  return png;
}

// A 4 x 4 grey PNG of at least size bytes.
inline std::string PaddedPng(size_t size) {
  std::string raw;
  for (int y = 0; y < 4; ++y) raw += std::string(1, '\0') + std::string(12, '\x70');
  const std::string z = PngZlib(raw);
  std::string png = "\x89PNG\r\n\x1a\n";
  PutPngChunk(png, "IHDR", std::string("\0\0\0\4\0\0\0\4\x08\x02\0\0\0", 13));
  PutPngChunk(png, "IDAT", z);
  size_t fixed = png.size() + 12 + 12;
  PutPngChunk(png, "prVt", std::string(size > fixed ? size - fixed : 0, 'p'));
  PutPngChunk(png, "IEND", "");
  return png;
}

}  // namespace zar::testing
