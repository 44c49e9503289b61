#include "media/codecs.h"

#include <algorithm>
#include <new>
#include <optional>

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

Result<bool> DecodePNGRows(std::string_view data, int64_t maxPixels, const std::function<bool(int64_t, int64_t)>& start,
                           const std::function<void(int64_t, const uint8_t*)>& row) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  rowTarget t{maxPixels, &start, &row};
  char err[256] = {0};
  const int rc = (*api)->decode_png_rows(reinterpret_cast<const uint8_t*>(data.data()), data.size(), startRows,
                                         takeRow, &t, err, sizeof err);
  if (rc == 0) return Fail(Sprintf("media: decode: %s", std::string(err)));
  return rc == 1;
}

Result<Image> DecodePNGScaled(std::string_view data, int64_t maxPixels,
                              const std::function<std::pair<int64_t, int64_t>(int64_t, int64_t)>& fit) {
  std::optional<RowScaler> scaler;
  Image whole;
  auto start = [&](int64_t w, int64_t h) {
    try {
      const auto [fw, fh] = fit(w, h);
      if (fw != w || fh != h) {
        scaler.emplace(w, h, fw, fh);
        return true;
      }
      pixelTarget t{&whole, maxPixels};
      return allocPixels(&t, uint32_t(w), uint32_t(h)) != nullptr;
    } catch (...) {
      return false;
    }
  };
  auto row = [&](int64_t y, const uint8_t* rgba) {
    if (scaler) return scaler->Feed(rgba);
    std::copy_n(rgba, size_t(whole.Width) * 4, whole.Pix.data() + size_t(y) * size_t(whole.Stride));
  };
  Result<bool> rows = DecodePNGRows(data, maxPixels, start, row);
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
