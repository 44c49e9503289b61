#include "media/codecs.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/huge_pages.h"
#include "media/pages.h"
#include "media/pdf_pool.h"
#include "media/scale.h"

namespace zar::media {
namespace {

struct pixelTarget {
  Image* img;
  int64_t max_pixels;
};

uint8_t* allocPixels(void* opaque, uint32_t w, uint32_t h) {
  auto* t = static_cast<pixelTarget*>(opaque);
  if (w == 0 || h == 0 || int64_t(w) * int64_t(h) > t->max_pixels) return nullptr;
  try {
    const size_t n = size_t(w) * h * 4;
    if (t->img->Pix.capacity() < n) {
      std::vector<uint8_t>().swap(t->img->Pix);
      base::ReserveHugePages(t->img->Pix, n);
    }
    t->img->Pix.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  t->img->Width = w;
  t->img->Height = h;
  t->img->Stride = int64_t(w) * 4;
  return t->img->Pix.data();
}

// Reduction is refused for a picture above the limit, so the full-size decode refuses
// it exactly as an unreduced one would be.
struct reducedTarget {
  pixelTarget pixels;
  const std::function<bool(int64_t, int64_t, int64_t, int64_t)>* fits;
};

uint8_t* allocReduced(void* opaque, uint32_t w, uint32_t h) {
  return allocPixels(&static_cast<reducedTarget*>(opaque)->pixels, w, h);
}

int fitsReduced(void* opaque, uint32_t full_w, uint32_t full_h, uint32_t w, uint32_t h) {
  auto* t = static_cast<reducedTarget*>(opaque);
  if (int64_t(full_w) * int64_t(full_h) > t->pixels.max_pixels) return 0;
  try {
    return (*t->fits)(full_w, full_h, w, h) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The caller's two halves of DecodePNGRows behind the module's plain callbacks.
struct rowTarget {
  int64_t max_pixels;
  const std::function<bool(int64_t, int64_t)>* start;
  const std::function<void(int64_t, const uint8_t*)>* row;
};

int startRows(void* opaque, uint32_t w, uint32_t h) {
  auto* t = static_cast<rowTarget*>(opaque);
  if (w == 0 || h == 0 || int64_t(w) * int64_t(h) > t->max_pixels) return 0;
  return (*t->start)(w, h) ? 1 : 0;
}

void takeRow(void* opaque, const uint8_t* rgba, uint32_t y) { (*static_cast<rowTarget*>(opaque)->row)(y, rgba); }

// Encoded output in pieces; once one piece cannot be kept the whole output is dropped.
struct byteTarget {
  std::string out;
  bool failed = false;
};

void appendBytes(void* opaque, const uint8_t* data, size_t len) {
  auto* t = static_cast<byteTarget*>(opaque);
  if (t->failed) return;
  try {
    t->out.append(reinterpret_cast<const char*>(data), len);
  } catch (const std::bad_alloc&) {
    t->failed = true;
    t->out.clear();
  }
}

int formatCode(StillFormat f) {
  switch (f) {
    case StillFormat::JPEG: return ZAR_STILL_JPEG;
    case StillFormat::PNG: return ZAR_STILL_PNG;
    case StillFormat::GIF: return ZAR_STILL_GIF;
    case StillFormat::BMP: return ZAR_STILL_BMP;
    case StillFormat::TIFF: return ZAR_STILL_TIFF;
    case StillFormat::WebP: return ZAR_STILL_WEBP;
  }
  return 0;
}

// img's rows as the encoders read them: a first pixel and a stride.
Status checkImage(const Image& img) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > UINT32_MAX || img.Height > UINT32_MAX ||
      img.Stride < img.Width * 4 || img.Pix.size() < size_t(img.Stride) * size_t(img.Height - 1) + size_t(img.Width) * 4) {
    return Fail(Error(std::string("media: encode: invalid image")));
  }
  return {};
}

}  // namespace

Status LoadCodecs() {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  return {};
}

Result<Image> DecodeStill(std::string_view data, StillFormat format, int64_t maxPixels) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  Image img;
  pixelTarget t{&img, maxPixels};
  int32_t min_x = 0, min_y = 0;
  char err[256] = {0};
  if (!(*api)->decode_still(reinterpret_cast<const uint8_t*>(data.data()), data.size(), formatCode(format),
                            allocPixels, &t, &min_x, &min_y, err, sizeof err)) {
    return Fail(Sprintf("media: decode: %s", std::string(err)));
  }
  img.MinX = min_x;
  img.MinY = min_y;
  return img;
}

Result<Image> DecodeJPEGReduced(std::string_view data, int64_t maxPixels,
                                const std::function<bool(int64_t, int64_t, int64_t, int64_t)>& fits) {
  if (!fits) return DecodeStill(data, StillFormat::JPEG, maxPixels);
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  // The texts are DecodeStill's, so a caller's stored reasons do not depend on the road.
  if (data.empty()) return Fail(Error(std::string("media: decode: empty image")));
  Image img;
  reducedTarget t{{&img, maxPixels}, &fits};
  if (!(*api)->decode_jpeg_reduced(reinterpret_cast<const uint8_t*>(data.data()), data.size(), fitsReduced,
                                   allocReduced, &t)) {
    return Fail(Error(std::string("media: decode: invalid JPEG data")));
  }
  return img;
}

namespace {

// DecodePNGRows, and with rgb an opaque picture's rows as RGB; channels is set before
// start is called.
Result<bool> decodePNGRowsAs(std::string_view data, int64_t maxPixels, bool rgb, int& channels,
                             const std::function<bool(int64_t, int64_t)>& start,
                             const std::function<void(int64_t, const uint8_t*)>& row) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  rowTarget t{maxPixels, &start, &row};
  char err[256] = {0};
  channels = 4;
  const int rc = (*api)->decode_png_rows(reinterpret_cast<const uint8_t*>(data.data()), data.size(), startRows,
                                         takeRow, &t, rgb ? 1 : 0, &channels, err, sizeof err);
  if (rc == 0) return Fail(Sprintf("media: decode: %s", std::string(err)));
  return rc == 1;
}

#if defined(__x86_64__)
bool shuffleCPU() {
  static const bool on = __builtin_cpu_supports("ssse3");
  return on;
}

// Four pixels a step, each 16-byte load reaching at most the row's own last byte.
__attribute__((target("ssse3"))) int64_t expandWide(const uint8_t* rgb, uint8_t* rgba, int64_t n) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  int64_t x = 0;
  for (; x + 6 <= n; x += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4), _mm_or_si128(_mm_shuffle_epi8(in, spread), opaque));
  }
  return x;
}
#endif

// n RGB pixels as RGBA with alpha 255: the bytes libpng's filler gives.
void expandRGB(const uint8_t* rgb, uint8_t* rgba, int64_t n) {
  int64_t x = 0;
#if defined(__x86_64__)
  if (shuffleCPU()) x = expandWide(rgb, rgba, n);
#endif
  for (; x < n; ++x) {
    rgba[x * 4] = rgb[x * 3];
    rgba[x * 4 + 1] = rgb[x * 3 + 1];
    rgba[x * 4 + 2] = rgb[x * 3 + 2];
    rgba[x * 4 + 3] = 255;
  }
}

}  // namespace

namespace {

int64_t readPiece(void* opaque, uint8_t* buf, size_t n) {
  return (*static_cast<const std::function<int64_t(uint8_t*, size_t)>*>(opaque))(buf, n);
}

}  // namespace

Result<std::optional<Image>> DecodePNGFrom(const std::function<int64_t(uint8_t* buf, size_t n)>& read,
                                           int64_t maxPixels) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  Image img;
  int channels = 4;
  bool failed = false;
  const std::function<bool(int64_t, int64_t)> start = [&](int64_t w, int64_t h) {
    try {
      img.Width = w;
      img.Height = h;
      img.Stride = w * 4;
      const size_t n = size_t(w) * size_t(h) * 4;
      base::ReserveHugePages(img.Pix, n);
      img.Pix.assign(n, 0);
      return true;
    } catch (...) {
      failed = true;
      return false;
    }
  };
  // Opaque rows come as RGB and get their alpha here, faster than the decoder adds it.
  const std::function<void(int64_t, const uint8_t*)> row = [&](int64_t y, const uint8_t* px) {
    uint8_t* out = img.Pix.data() + size_t(y) * size_t(img.Stride);
    if (channels == 3) {
      expandRGB(px, out, img.Width);
    } else {
      std::memcpy(out, px, size_t(img.Stride));
    }
  };
  rowTarget t{maxPixels, &start, &row};
  char err[256] = {0};
  const int rc = (*api)->decode_png_read(readPiece, const_cast<std::function<int64_t(uint8_t*, size_t)>*>(&read),
                                         startRows, takeRow, &t, 1, &channels, err, sizeof err);
  if (failed) return Fail(Error(std::string("media: decode: out of memory")));
  if (rc == 0) return Fail(Sprintf("media: decode: %s", std::string(err)));
  if (rc == 2) return std::optional<Image>();
  return std::optional<Image>(std::move(img));
}

Result<bool> DecodePNGRows(std::string_view data, int64_t maxPixels, const std::function<bool(int64_t, int64_t)>& start,
                           const std::function<void(int64_t, const uint8_t*)>& row) {
  int channels = 4;
  return decodePNGRowsAs(data, maxPixels, false, channels, start, row);
}

namespace {

// From this many source pixels on, a PNG's rows are resampled on a thread of their own
// beside the decoder: inflating and unfiltering take about twice as long as the
// resampling, so the two together take little more than the decoding alone. Below it
// the thread would cost more than it saves.
constexpr int64_t kPipedPixels = int64_t{1} << 20;

// Rows passed from the decoding thread to the resampling one in blocks, so that the two
// meet once a block, not once a row. The decoder waits while every block is full; the
// resampler takes the blocks in order until the pipe is closed and drained.
class RowPipe {
 public:
  explicit RowPipe(size_t rowBytes) : row_bytes_(rowBytes), store_(kBlocks * kBlockRows * rowBytes) {}

  // Producer: a copy of the next row.
  void Put(const uint8_t* row) {
    if (in_block_ == 0) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return filled_ - taken_ < kBlocks; });
    }
    std::memcpy(rowAt(filled_ % kBlocks, in_block_), row, row_bytes_);
    if (++in_block_ == kBlockRows) hand();
  }
  // Producer: no more rows; what is in the current block goes over.
  void Close() {
    if (in_block_ > 0) hand();
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Consumer: every row in order, until the pipe is closed and drained.
  template <typename F>
  void Drain(F&& take) {
    for (;;) {
      size_t block, rows;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return taken_ < filled_ || closed_; });
        if (taken_ == filled_) return;
        block = taken_ % kBlocks;
        rows = rows_[block];
      }
      for (size_t r = 0; r < rows; ++r) take(rowAt(block, r));
      std::lock_guard lk(mu_);
      ++taken_;
      cv_.notify_all();
    }
  }

 private:
  static constexpr size_t kBlockRows = 16;
  static constexpr size_t kBlocks = 4;

  uint8_t* rowAt(size_t block, size_t r) { return store_.data() + (block * kBlockRows + r) * row_bytes_; }
  void hand() {
    std::lock_guard lk(mu_);
    rows_[filled_ % kBlocks] = in_block_;
    ++filled_;
    in_block_ = 0;
    cv_.notify_all();
  }

  const size_t row_bytes_;
  std::vector<uint8_t> store_;
  // Written by the producer alone.
  size_t in_block_ = 0;
  // Guards filled_, taken_, rows_ and closed_: blocks handed over and taken so far.
  std::mutex mu_;
  std::condition_variable cv_;
  size_t filled_ = 0, taken_ = 0;
  size_t rows_[kBlocks] = {};
  bool closed_ = false;
};

}  // namespace

Result<Image> DecodePNGScaled(std::string_view data, int64_t maxPixels,
                              const std::function<std::pair<int64_t, int64_t>(int64_t, int64_t)>& fit) {
  std::optional<RowScaler> scaler;
  std::optional<RowPipe> pipe;
  std::jthread resampler;
  Image whole;
  // An opaque picture's rows come as RGB and get their alpha here: on the resampling
  // thread when there is one, and faster than the decoder adds it.
  int channels = 4;
  int64_t width = 0;
  std::vector<uint8_t> expanded;
  auto rgba = [&](const uint8_t* row, std::vector<uint8_t>& buf) {
    if (channels == 4) return row;
    expandRGB(row, buf.data(), width);
    return static_cast<const uint8_t*>(buf.data());
  };
  auto start = [&](int64_t w, int64_t h) {
    try {
      width = w;
      if (channels == 3) expanded.resize(size_t(w) * 4);
      const auto [fw, fh] = fit(w, h);
      if (fw != w || fh != h) {
        scaler.emplace(w, h, fw, fh);
        if (w * h >= kPipedPixels) {
          try {
            pipe.emplace(size_t(w) * size_t(channels));
            resampler = std::jthread([&] {
              pipe->Drain([&](const uint8_t* row) { scaler->Feed(rgba(row, expanded)); });
            });
          } catch (...) {
            // No thread (or no room for its blocks): the rows are resampled here.
            pipe.reset();
          }
        }
        return true;
      }
      pixelTarget t{&whole, maxPixels};
      return allocPixels(&t, uint32_t(w), uint32_t(h)) != nullptr;
    } catch (...) {
      return false;
    }
  };
  auto row = [&](int64_t y, const uint8_t* got) {
    if (pipe) return pipe->Put(got);
    if (scaler) return scaler->Feed(rgba(got, expanded));
    uint8_t* to = whole.Pix.data() + size_t(y) * size_t(whole.Stride);
    if (channels == 3) return expandRGB(got, to, width);
    std::copy_n(got, size_t(width) * 4, to);
  };
  Result<bool> rows = decodePNGRowsAs(data, maxPixels, true, channels, start, row);
  if (pipe) {
    // Also after a refusal part-way: the resampler finishes what it was handed and stops.
    pipe->Close();
    resampler.join();
  }
  if (rows && *rows) return scaler ? std::move(*scaler).Finish() : std::move(whole);
  // An interlaced picture, and any refusal, take the whole decoder's road, so what comes
  // out (pixels or reason) is what DecodeStill says of it.
  Image img = ZAR_TRY(DecodeStill(data, StillFormat::PNG, maxPixels));
  const auto [fw, fh] = fit(img.Width, img.Height);
  if (fw == img.Width && fh == img.Height) return img;
  return ScaleCatmullRom(img, fw, fh);
}

std::optional<std::pair<int64_t, int64_t>> StillHeaderSize(std::string_view data) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return std::nullopt;
  uint32_t w = 0, h = 0;
  if (!(*api)->read_header(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h)) return std::nullopt;
  return std::pair<int64_t, int64_t>(w, h);
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  ZAR_CHECK(checkImage(img));
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  byteTarget t;
  if (!(*api)->encode_jpeg(img.Pix.data(), uint32_t(img.Width), uint32_t(img.Height), size_t(img.Stride), quality,
                           appendBytes, &t) ||
      t.failed || t.out.empty()) {
    return Fail(Error(std::string("media: jpeg: encoding failed")));
  }
  return std::move(t.out);
}

Result<std::string> EncodePNG(const Image& img, int level) {
  ZAR_CHECK(checkImage(img));
  return encodePNG(img, level);
}

Result<std::string> EncodeTIFF(const Image& img) {
  ZAR_CHECK(checkImage(img));
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  byteTarget t;
  if (!(*api)->encode_tiff(img.Pix.data(), uint32_t(img.Width), uint32_t(img.Height), size_t(img.Stride),
                           appendBytes, &t) ||
      t.failed || t.out.empty()) {
    return Fail(Error(std::string("media: tiff: encoding failed")));
  }
  return std::move(t.out);
}

Result<std::string> EncodeGIF(const std::vector<uint8_t>& indices, int64_t width, int64_t height,
                              const std::vector<uint8_t>& paletteRGB, int transparent) {
  const int colors = int(paletteRGB.size() / 3);
  if (width <= 0 || height <= 0 || indices.size() != size_t(width) * size_t(height) || colors < 1 || colors > 256) {
    return Fail(Error(std::string("media: gif: invalid image")));
  }
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  byteTarget t;
  if (!(*api)->encode_gif(indices.data(), uint32_t(width), uint32_t(height), paletteRGB.data(), colors, transparent,
                          appendBytes, &t) ||
      t.failed || t.out.empty()) {
    return Fail(Error(std::string("media: gif: encoding failed")));
  }
  return std::move(t.out);
}

}  // namespace zar::media
