// JPEG decoding through libjpeg, at full size or reduced by the IDCT. libjpeg reports
// failures by calling error_exit, which here longjmps back to decodeJPEGReduced, so no
// C++ object with a destructor lives between the setjmp and the end of the decode.
#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

#include "media/native/module.h"

namespace zar::media::native {
namespace {

struct errorJump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jumpOut(j_common_ptr cinfo) { longjmp(reinterpret_cast<errorJump*>(cinfo->err)->jump, 1); }
void silent(j_common_ptr) {}

// libjpeg's own limit is 65,500 per side; this keeps one decoded picture under 1 GiB.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

}  // namespace

int decodeJPEG(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque) {
  return decodeJPEGReduced(data, size, nullptr, sink, opaque);
}

int decodeJPEGReduced(const uint8_t* data, size_t size, zar_media_size_filter fits, zar_media_pixels_sink sink,
                      void* opaque) {
  if (!data || size == 0) return 0;
  jpeg_decompress_struct cinfo;
  errorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpOut;
  err.mgr.output_message = silent;
  // Volatile: read after a longjmp back here.
  JSAMPLE* volatile cmyk_row = nullptr;
  if (setjmp(err.jump)) {
    delete[] cmyk_row;
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Adobe writes CMYK inverted, and says so in its marker.
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The limit holds for the picture as stored, whatever size it is decoded at.
  const bool reducible = fits && cinfo.image_width > 0 && cinfo.image_height > 0 &&
                         uint64_t(cinfo.image_width) * cinfo.image_height <= kMaxPixels;
  // The IDCT scales 8x8 blocks down while decoding, so a reduced picture costs a
  // fraction of the full one; the largest reduction the caller accepts wins.
  for (unsigned denom = 8; reducible && denom > 1; denom /= 2) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    jpeg_calc_output_dimensions(&cinfo);
    if (fits(opaque, cinfo.image_width, cinfo.image_height, cinfo.output_width, cinfo.output_height)) break;
    cinfo.scale_denom = 1;
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t w = cinfo.output_width, h = cinfo.output_height;
  uint8_t* pix = (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels) ? nullptr : sink(opaque, w, h);
  if (!pix) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  if (cmyk) cmyk_row = new JSAMPLE[size_t(w) * 4];
  while (cinfo.output_scanline < h) {
    uint8_t* out = pix + size_t(cinfo.output_scanline) * w * 4;
    JSAMPROW row = cmyk ? cmyk_row : out;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (!cmyk) continue;
    for (uint32_t x = 0; x < w; ++x) {
      unsigned c = cmyk_row[4 * x], m = cmyk_row[4 * x + 1], y = cmyk_row[4 * x + 2], k = cmyk_row[4 * x + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      out[4 * x] = uint8_t(c * k / 255);
      out[4 * x + 1] = uint8_t(m * k / 255);
      out[4 * x + 2] = uint8_t(y * k / 255);
      out[4 * x + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  delete[] cmyk_row;
  jpeg_destroy_decompress(&cinfo);
  return 1;
}

}  // namespace zar::media::native
