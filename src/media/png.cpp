// PNG encoding of RGBA images: 8-bit colour, with alpha only when some pixel is not
// opaque, one zlib stream at the caller's level, and per row a filter chosen by the sum
// of absolute values of its output (the usual measure), so photographs and flat page
// renders both compress well.
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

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

// Byte i of row under filter f (0 to 4), prev being the row above (zeros for the first)
// and bpp the bytes of one pixel.
uint8_t filtered(int f, const uint8_t* row, const uint8_t* prev, size_t i, size_t bpp) {
  const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
  switch (f) {
    case 0: return row[i];
    case 1: return uint8_t(row[i] - a);
    case 2: return uint8_t(row[i] - b);
    case 3: return uint8_t(row[i] - (a + b) / 2);
    default: return uint8_t(row[i] - paeth(a, b, c));
  }
}

// A filtered byte read as a signed magnitude, the measure the choice minimises.
unsigned magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// The blocks of 16 bytes that filter() and sums() take at once, after the first pixel:
// from byte bpp up to the last whole block; the bytes around them go one at a time.
size_t blocksEnd(size_t n, size_t bpp) { return n < bpp + 16 ? bpp : bpp + (n - bpp) / 16 * 16; }

#if defined(__SSE2__)
// 16 bytes at x of the row under each filter, with a = the pixel to the left, b = above,
// c = above left, as the scalar filtered() computes them.
template <int F>
__m128i filterBlock(__m128i x, __m128i a, __m128i b, __m128i c) {
  if constexpr (F == 0) return x;
  if constexpr (F == 1) return _mm_sub_epi8(x, a);
  if constexpr (F == 2) return _mm_sub_epi8(x, b);
  if constexpr (F == 3) {
    // avg_epu8 rounds up; the filter's average rounds down.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
  }
  // Paeth on 16-bit lanes: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; a wins ties,
  // then b.
  const __m128i zero = _mm_setzero_si128();
  auto half = [&](__m128i a8, __m128i b8, __m128i c8, bool high) {
    auto widen = [&](__m128i v) { return high ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
    const __m128i av = widen(a8), bv = widen(b8), cv = widen(c8);
    auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i bc = _mm_sub_epi16(bv, cv), ac = _mm_sub_epi16(av, cv);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, cv), _mm_andnot_si128(take_c, bv));
    return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, av));
  };
  const __m128i pred = _mm_packus_epi16(half(a, b, c, false), half(a, b, c, true));
  return _mm_sub_epi8(x, pred);
}

__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The sum of the signed magnitudes of 16 bytes, in the two 64-bit halves.
__m128i magnitudes(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

uint64_t total(__m128i v) {
  return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
#endif

// The measure of each of the five filters on a row of n bytes.
void sums(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint64_t out[5]) {
  const size_t end = blocksEnd(n, bpp);
  size_t i = 0;
  for (int f = 0; f < 5; ++f) out[f] = 0;
#if defined(__SSE2__)
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
  for (i = bpp; i < end; i += 16) {
    const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
    s0 = _mm_add_epi64(s0, magnitudes(filterBlock<0>(x, a, b, c)));
    s1 = _mm_add_epi64(s1, magnitudes(filterBlock<1>(x, a, b, c)));
    s2 = _mm_add_epi64(s2, magnitudes(filterBlock<2>(x, a, b, c)));
    s3 = _mm_add_epi64(s3, magnitudes(filterBlock<3>(x, a, b, c)));
    s4 = _mm_add_epi64(s4, magnitudes(filterBlock<4>(x, a, b, c)));
  }
  out[0] = total(s0), out[1] = total(s1), out[2] = total(s2), out[3] = total(s3), out[4] = total(s4);
  for (i = 0; i < bpp && i < n; ++i) {
    for (int f = 0; f < 5; ++f) out[f] += magnitude(filtered(f, row, prev, i, bpp));
  }
  i = end;
#endif
  for (; i < n; ++i) {
    for (int f = 0; f < 5; ++f) out[f] += magnitude(filtered(f, row, prev, i, bpp));
  }
}

template <int F>
void filterWith(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const size_t end = blocksEnd(n, bpp);
  for (; i < bpp && i < n; ++i) out[i] = filtered(F, row, prev, i, bpp);
  for (i = bpp; i < end; i += 16) {
    const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), filterBlock<F>(x, a, b, c));
  }
  i = std::max(i, end);
#endif
  for (; i < n; ++i) out[i] = filtered(F, row, prev, i, bpp);
}

// The n bytes of row under filter f, into out.
void filter(int f, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  switch (f) {
    case 0: return filterWith<0>(row, prev, n, bpp, out);
    case 1: return filterWith<1>(row, prev, n, bpp, out);
    case 2: return filterWith<2>(row, prev, n, bpp, out);
    case 3: return filterWith<3>(row, prev, n, bpp, out);
    default: return filterWith<4>(row, prev, n, bpp, out);
  }
}

bool opaque(const Image& img) {
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* p = img.Pix.data() + size_t(y) * size_t(img.Stride) + 3;
    for (int64_t x = 0; x < img.Width; ++x, p += 4) {
      if (*p != 255) return false;
    }
  }
  return true;
}

// The colour bytes of n pixels of RGBA, alpha dropped.
void dropAlpha(const uint8_t* rgba, size_t n, uint8_t* rgb) {
  for (size_t x = 0; x < n; ++x, rgba += 4, rgb += 3) rgb[0] = rgba[0], rgb[1] = rgba[1], rgb[2] = rgba[2];
}

// Rows of a picture as the PNG stream holds them: a filter byte, then the row's bpp-byte
// pixels under that filter.
class rowFilter {
 public:
  rowFilter(const Image& img, size_t bpp)
      : img_(img), bpp_(bpp), n_(size_t(img.Width) * bpp), zeros_(n_, 0), packed_(bpp == 3 ? 2 * n_ : 0) {}
  size_t lineSize() const { return n_ + 1; }

  // Row y into line (lineSize() bytes). Each row is measured under every filter without
  // being written, then written once under the one with the smallest measure (the first
  // of equals), unless that one does not halve the unfiltered row's: deflate codes runs
  // and repeats cheaply whatever their values, so a row of flat colour, text or lines
  // compresses best as it is, and filtering pays where it takes away most of the row's
  // magnitude, as on photographs.
  void line(int64_t y, uint8_t* line) {
    const uint8_t* row = img_.Pix.data() + size_t(y) * size_t(img_.Stride);
    const uint8_t* prev = y > 0 ? row - img_.Stride : zeros_.data();
    if (bpp_ == 3) {
      dropAlpha(row, size_t(img_.Width), packed_.data());
      if (y > 0) dropAlpha(prev, size_t(img_.Width), packed_.data() + n_);
      row = packed_.data();
      prev = y > 0 ? packed_.data() + n_ : zeros_.data();
    }
    uint64_t measure[5];
    sums(row, prev, n_, bpp_, measure);
    int best = 0;
    for (int f = 1; f < 5; ++f) {
      if (measure[f] < measure[best]) best = f;
    }
    if (measure[0] <= 2 * measure[best]) best = 0;
    line[0] = uint8_t(best);
    filter(best, row, prev, n_, bpp_, line + 1);
  }

 private:
  const Image& img_;
  size_t bpp_, n_;
  std::vector<uint8_t> zeros_, packed_;
};

// The uncompressed bytes of the stream in each piece that is compressed on its own: a
// mebibyte's worth of rows, a fixed division, so the bytes written do not depend on the
// processors at hand.
constexpr size_t kPieceBytes = size_t(1) << 20;
constexpr size_t kWindow = 32768;

// One piece of the zlib stream: rows [from, to) deflated, the first piece with the
// stream's header, the last one closing it, every other ending on a byte boundary (an
// empty stored block), so the pieces join into one stream. A piece after the first
// starts from the last 32 KiB of filtered rows before it as its dictionary, so its
// matches reach back as they would in one stream.
struct piece {
  std::string z;
  uLong adler = 0;
  size_t length = 0;  // uncompressed bytes
  bool ok = false;
};

piece deflateRows(const Image& img, size_t bpp, int level, int64_t from, int64_t to, bool last) {
  piece out;
  rowFilter rows(img, bpp);
  const size_t len = rows.lineSize();
  std::vector<uint8_t> line(len);
  z_stream zs{};
  // zlib's default strategy: Z_FILTERED gives up the short matches that the text and
  // lines of page renders and charts are made of (a tenth larger there, the same on
  // photographs).
  if (deflateInit2(&zs, level, Z_DEFLATED, from == 0 ? 15 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  if (from > 0) {
    const int64_t back = std::min<int64_t>(from, int64_t((kWindow + len - 1) / len));
    std::vector<uint8_t> dict(size_t(back) * len);
    for (int64_t y = from - back; y < from; ++y) rows.line(y, dict.data() + size_t(y - (from - back)) * len);
    const size_t keep = std::min(dict.size(), kWindow);
    if (deflateSetDictionary(&zs, dict.data() + dict.size() - keep, uInt(keep)) != Z_OK) {
      deflateEnd(&zs);
      return out;
    }
  }
  out.z.resize(std::max<size_t>(size_t(1) << 16, len * size_t(to - from) / 8));
  auto give = [&](const uint8_t* data, size_t n, int flush) {
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (zs.total_out == out.z.size()) out.z.resize(out.z.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.z.data()) + zs.total_out;
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.z.size() - zs.total_out, UINT32_MAX));
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) return true;
    }
  };
  // Each row goes to zlib as soon as it is filtered, while it is still in the cache;
  // zlib's stream does not depend on how its input is divided.
  bool ok = true;
  out.adler = adler32(0, nullptr, 0);
  for (int64_t y = from; y < to && ok; ++y) {
    rows.line(y, line.data());
    out.adler = adler32(out.adler, line.data(), uInt(len));
    ok = give(line.data(), len, Z_NO_FLUSH);
  }
  ok = ok && give(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
  out.z.resize(zs.total_out);
  out.length = len * size_t(to - from);
  out.ok = ok;
  deflateEnd(&zs);
  return out;
}

}  // namespace

Result<std::string> encodePNG(const Image& img, int level) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > INT32_MAX || img.Height > INT32_MAX ||
      img.Stride < img.Width * 4 || img.Pix.size() < size_t(img.Height - 1) * img.Stride + size_t(img.Width) * 4) {
    return Fail(Errorf("media: png: invalid image %dx%d", img.Width, img.Height));
  }
  // An opaque picture is written without its alpha: a quarter fewer bytes to filter and
  // compress, and a reader gets the same pixels back.
  const size_t bpp = opaque(img) ? 3 : 4;
  const size_t len = size_t(img.Width) * bpp + 1;
  const int64_t per_piece = int64_t(std::max<size_t>(1, kPieceBytes / len));
  const size_t count = size_t((img.Height + per_piece - 1) / per_piece);
  std::vector<piece> pieces(count);
  auto work = [&](size_t i) {
    const int64_t from = int64_t(i) * per_piece;
    pieces[i] = deflateRows(img, bpp, level, from, std::min(img.Height, from + per_piece), i + 1 == count);
  };
  // A page or a photograph is several pieces, deflated on as many threads (at most 8):
  // a page's PNG takes about as long as its drawing instead of twice as long.
  const size_t threads = std::min<size_t>({count, 8, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> team;
    team.reserve(threads - 1);
    auto take = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    // A thread that cannot be started leaves its pieces to the others.
    try {
      for (size_t t = 1; t < threads; ++t) team.emplace_back(take);
    } catch (const std::system_error&) {
    }
    take();
  }
  std::string z;
  size_t total = 0;
  for (const piece& p : pieces) {
    if (!p.ok) return Fail(Error(std::string("media: png: compression failed")));
    total += p.z.size();
  }
  z.reserve(total + 4);
  uLong adler = pieces[0].adler;
  for (size_t i = 0; i < count; ++i) {
    z += pieces[i].z;
    if (i > 0) adler = adler32_combine(adler, pieces[i].adler, z_off_t(pieces[i].length));
  }
  // One piece is a whole zlib stream, its check value included; joined pieces get the
  // check value of all the rows.
  if (count > 1) put32(z, uint32_t(adler));
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(img.Width));
  put32(ihdr, static_cast<uint32_t>(img.Height));
  // 8 bits, RGB or RGBA, deflate, adaptive filters, no interlace
  ihdr += std::string(bpp == 3 ? "\x08\x02\x00\x00\x00" : "\x08\x06\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace zar::media
