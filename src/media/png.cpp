// PNG encoding of RGBA images: 8-bit colour with alpha, one zlib stream at the caller's
// level, and per row the filter whose output has the smallest sum of absolute values
// (the usual heuristic), so photographs and flat page renders both compress well.
#include <zlib.h>

#include <cstdlib>

#include "base/hash.h"
#include "media/pages.h"

namespace zar::media {
namespace {

void put32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void chunk(std::string& out, const char* type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out.append(body);
  put32(out, base::Crc32(body));
}

uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Row row filtered with filter f (0 to 4) against prev (zeros for the first row); the
// sum of the filtered bytes read as signed magnitudes, the measure the choice minimises.
uint64_t filterRow(int f, const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  // One loop per filter, so that each is a straight loop the compiler can vectorise.
  switch (f) {
    case 0:
      for (size_t i = 0; i < n; ++i) out[i] = row[i];
      break;
    case 1:
      for (size_t i = 0; i < 4 && i < n; ++i) out[i] = row[i];
      for (size_t i = 4; i < n; ++i) out[i] = uint8_t(row[i] - row[i - 4]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < 4 && i < n; ++i) out[i] = uint8_t(row[i] - prev[i] / 2);
      for (size_t i = 4; i < n; ++i) out[i] = uint8_t(row[i] - (unsigned(row[i - 4]) + prev[i]) / 2);
      break;
    default:
      for (size_t i = 0; i < 4 && i < n; ++i) out[i] = uint8_t(row[i] - prev[i]);
      for (size_t i = 4; i < n; ++i) out[i] = uint8_t(row[i] - paeth(row[i - 4], prev[i], prev[i - 4]));
      break;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += out[i] < 128 ? out[i] : 256 - out[i];
  return sum;
}

}  // namespace

Result<std::string> encodePNG(const Image& img, int level) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > INT32_MAX || img.Height > INT32_MAX ||
      img.Stride < img.Width * 4 || img.Pix.size() < size_t(img.Height - 1) * img.Stride + size_t(img.Width) * 4) {
    return Fail(Errorf("media: png: invalid image %dx%d", img.Width, img.Height));
  }
  const size_t n = size_t(img.Width) * 4;
  std::string raw;
  raw.reserve((n + 1) * size_t(img.Height));
  std::vector<uint8_t> zeros(n, 0), cand(n), best(n);
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* row = img.Pix.data() + size_t(y) * img.Stride;
    const uint8_t* prev = y > 0 ? row - img.Stride : zeros.data();
    uint64_t best_sum = UINT64_MAX;
    int best_f = 0;
    for (int f = 0; f < 5; ++f) {
      uint64_t sum = filterRow(f, row, prev, n, cand.data());
      if (sum < best_sum) {
        best_sum = sum;
        best_f = f;
        best.swap(cand);
      }
    }
    raw.push_back(char(best_f));
    raw.append(reinterpret_cast<const char*>(best.data()), n);
  }
  // Z_FILTERED, as PNG writers use for filtered rows: it favours the many small values
  // that filtering leaves, and is faster on them.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) {
    return Fail(Error(std::string("media: png: compression failed")));
  }
  std::string z(deflateBound(&zs, static_cast<uLong>(raw.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(z.data());
  zs.avail_out = static_cast<uInt>(z.size());
  const int done = deflate(&zs, Z_FINISH);
  z.resize(zs.total_out);
  deflateEnd(&zs);
  if (done != Z_STREAM_END) return Fail(Error(std::string("media: png: compression failed")));
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(img.Width));
  put32(ihdr, static_cast<uint32_t>(img.Height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace zar::media
