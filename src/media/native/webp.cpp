// WebP stills through libwebp, which MuPDF does not read, and lossy WebP encoding.
#include <stdio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <initializer_list>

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

int encodeWebP(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, int quality, zar_media_bytes_sink sink,
               void* opaque) {
  if (!rgba || w == 0 || h == 0 || w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION || stride > INT32_MAX) return 0;
  // The analysis pass on a second thread first (the bitstream is the same as with one),
  // then on this one alone where no thread can be started, as in a worker held to a
  // small address space.
  for (int threads : {1, 0}) {
    WebPConfig config;
    WebPPicture pic;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return 0;
    config.quality = float(quality);
    config.thread_level = threads;
    pic.width = int(w);
    pic.height = int(h);
    // Straight to YUV, as libwebp does for a lossy picture it is handed: no ARGB copy.
    pic.use_argb = 0;
    WebPMemoryWriter out;
    WebPMemoryWriterInit(&out);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &out;
    const int ok = WebPPictureImportRGBA(&pic, rgba, int(stride)) && WebPEncode(&config, &pic);
    WebPPictureFree(&pic);
    if (ok) sink(opaque, out.mem, out.size);
    WebPMemoryWriterClear(&out);
    if (ok) return 1;
  }
  return 0;
}

}  // namespace zar::media::native
