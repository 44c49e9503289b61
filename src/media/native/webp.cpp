// WebP stills through libwebp, which MuPDF does not read.
#include <stdio.h>
#include <webp/decode.h>

#include "media/native/module.h"

namespace zar::media::native {

int decodeWebP(const uint8_t* data, size_t size, uint64_t max_pixels, zar_media_pixels_sink sink, void* opaque,
               char* err, size_t err_len) {
  int w = 0, h = 0;
  const char* why = nullptr;
  uint8_t* out = nullptr;
  if (!WebPGetInfo(data, size, &w, &h) || w <= 0 || h <= 0) {
    why = "not a WebP image";
  } else if (uint64_t(w) * uint64_t(h) > max_pixels || !(out = sink(opaque, uint32_t(w), uint32_t(h)))) {
    why = "image too large";
  } else if (!WebPDecodeRGBAInto(data, size, out, size_t(w) * h * 4, w * 4)) {
    why = "invalid WebP data";
  }
  if (!why) return 1;
  if (err && err_len > 0) snprintf(err, err_len, "%s", why);
  return 0;
}

}  // namespace zar::media::native
