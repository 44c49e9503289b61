// Hand-made PNG files for tests: a 4 x 4 grey picture padded to any size with a private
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

// A 4 x 4 grey PNG of at least size bytes.
inline std::string PaddedPng(size_t size) {
  std::string raw;
  for (int y = 0; y < 4; ++y) raw += std::string(1, '\0') + std::string(12, '\x70');
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  std::string png = "\x89PNG\r\n\x1a\n";
  PutPngChunk(png, "IHDR", std::string("\0\0\0\4\0\0\0\4\x08\x02\0\0\0", 13));
  PutPngChunk(png, "IDAT", z);
  size_t fixed = png.size() + 12 + 12;
  PutPngChunk(png, "prVt", std::string(size > fixed ? size - fixed : 0, 'p'));
  PutPngChunk(png, "IEND", "");
  return png;
}

}  // namespace zar::testing
