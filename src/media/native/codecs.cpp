// Still images by format through their own libraries: PNG (libpng), GIF (giflib, the
// first frame), TIFF (libtiff, the first image); JPEG encoding (libjpeg-turbo), TIFF
// encoding (uncompressed) and GIF encoding of already indexed pixels; and the size a
// header states, read without decoding. Every reader works on bytes in memory and hands
// pixels to the caller's sink, which may refuse a size.
#include <setjmp.h>
#include <stdio.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "media/native/module.h"

namespace zar::media::native {
namespace {

void setErr(char* err, size_t err_len, const char* msg) {
  if (err && err_len > 0) snprintf(err, err_len, "%s", msg);
}

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// libtiff reads and writes through these over a buffer in memory.
struct memFile {
  const uint8_t* data = nullptr;  // reading
  uint8_t* out = nullptr;         // writing: malloc'ed, grows
  size_t size = 0;
  size_t cap = 0;
  size_t pos = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<memFile*>(h);
  const uint8_t* src = f->data ? f->data : f->out;
  if (f->pos >= f->size) return 0;
  size_t k = size_t(n) < f->size - f->pos ? size_t(n) : f->size - f->pos;
  memcpy(buf, src + f->pos, k);
  f->pos += k;
  return tmsize_t(k);
}

tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<memFile*>(h);
  if (f->data) return 0;
  size_t end = f->pos + size_t(n);
  if (end > f->cap) {
    size_t cap = f->cap ? f->cap : 65536;
    while (cap < end) cap *= 2;
    auto* grown = static_cast<uint8_t*>(realloc(f->out, cap));
    if (!grown) return 0;
    f->out = grown;
    f->cap = cap;
  }
  if (f->pos > f->size) memset(f->out + f->size, 0, f->pos - f->size);
  memcpy(f->out + f->pos, buf, size_t(n));
  f->pos = end;
  if (end > f->size) f->size = end;
  return n;
}

toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<memFile*>(h);
  int64_t base = whence == SEEK_CUR ? int64_t(f->pos) : whence == SEEK_END ? int64_t(f->size) : 0;
  int64_t at = base + int64_t(off);
  if (at < 0) return toff_t(-1);
  f->pos = size_t(at);
  return toff_t(at);
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<memFile*>(h)->size; }
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// libtiff reports through process-wide handlers; the module keeps them silent.
void quietTIFF() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

TIFF* openTIFF(memFile* f, const char* mode) {
  quietTIFF();
  return TIFFClientOpen("image", mode, f, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// Undoes premultiplied alpha in place.
void unpremultiply(uint8_t* px, size_t n) {
  for (size_t i = 0; i < n; ++i, px += 4) {
    unsigned a = px[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) px[c] = a == 0 ? 0 : uint8_t(std::min(255u, (px[c] * 255u + a / 2) / a));
  }
}

int decodePNG(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque, char* err, size_t err_len) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) {
    setErr(err, err_len, img.message);
    return 0;
  }
  img.format = PNG_FORMAT_RGBA;
  uint8_t* out = sink(opaque, img.width, img.height);
  if (!out) {
    png_image_free(&img);
    setErr(err, err_len, "image too large");
    return 0;
  }
  if (!png_image_finish_read(&img, nullptr, out, 0, nullptr)) {
    setErr(err, err_len, img.message);
    png_image_free(&img);
    return 0;
  }
  return 1;
}

// The reader of decodePNGRows: libpng's errors come back here by longjmp with their text.
// The bytes lie in data[0, size), or, with read set, come from it a piece at a time
// through buf.
struct pngRows {
  const uint8_t* data;
  size_t size;
  char* err;
  size_t err_len;
  zar_media_read_source read = nullptr;
  void* source = nullptr;
  uint8_t* buf = nullptr;
  size_t cap = 0;
};

void pngRowsError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<pngRows*>(png_get_error_ptr(png));
  setErr(r->err, r->err_len, msg);
  png_longjmp(png, 1);
}

void pngRowsWarning(png_structp, png_const_charp) {}

void pngRowsRead(png_structp png, png_bytep out, size_t need) {
  auto* r = static_cast<pngRows*>(png_get_io_ptr(png));
  while (r->read && r->size < need) {
    // The rest of the piece goes to the front, and the next bytes after it.
    memmove(r->buf, r->data, r->size);
    r->data = r->buf;
    const int64_t got = r->read(r->source, r->buf + r->size, r->cap - r->size);
    if (got < 0) png_error(png, "read error");
    if (got == 0) break;
    r->size += size_t(got);
  }
  if (r->size < need) png_error(png, "read beyond end of data");
  memcpy(out, r->data, need);
  r->data += need, r->size -= need;
}

struct gifSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<gifSource*>(g->UserData);
  size_t k = s->pos >= s->size ? 0 : std::min(size_t(n), s->size - s->pos);
  memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return int(k);
}

// The first frame, with its own bounds inside the logical screen.
int decodeGIF(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque, int32_t* min_x,
              int32_t* min_y, char* err, size_t err_len) {
  gifSource src{data, size, 0};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &code);
  if (!g) {
    setErr(err, err_len, GifErrorString(code));
    return 0;
  }
  int transparent = -1, ok = 0;
  const char* why = "no image in GIF";
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      why = GifErrorString(g->Error);
      break;
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) {
        why = GifErrorString(g->Error);
        break;
      }
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext && DGifGetExtensionNext(g, &ext) == GIF_OK && ext) {
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) {
      why = GifErrorString(g->Error);
      break;
    }
    const GifImageDesc& d = g->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || d.Width <= 0 || d.Height <= 0 || d.Left + d.Width > g->SWidth || d.Top + d.Height > g->SHeight) {
      why = "invalid GIF frame";
      break;
    }
    uint8_t* out = sink(opaque, uint32_t(d.Width), uint32_t(d.Height));
    if (!out) {
      why = "image too large";
      break;
    }
    auto* line = static_cast<GifPixelType*>(malloc(size_t(d.Width)));
    bool read = line != nullptr;
    auto paint = [&](int row) {
      uint8_t* o = out + size_t(row) * size_t(d.Width) * 4;
      for (int x = 0; x < d.Width; ++x, o += 4) {
        int i = line[x];
        if (i == transparent || i >= map->ColorCount) {
          o[0] = o[1] = o[2] = o[3] = 0;
          continue;
        }
        o[0] = map->Colors[i].Red, o[1] = map->Colors[i].Green, o[2] = map->Colors[i].Blue, o[3] = 255;
      }
    };
    if (d.Interlace) {
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && read; ++pass) {
        for (int y = start[pass]; y < d.Height && read; y += step[pass]) {
          read = DGifGetLine(g, line, d.Width) == GIF_OK;
          if (read) paint(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height && read; ++y) {
        read = DGifGetLine(g, line, d.Width) == GIF_OK;
        if (read) paint(y);
      }
    }
    free(line);
    if (!read) {
      why = "truncated GIF";
      break;
    }
    *min_x = d.Left;
    *min_y = d.Top;
    ok = 1;
    break;
  }
  DGifCloseFile(g, &code);
  if (!ok) setErr(err, err_len, why ? why : "invalid GIF");
  return ok;
}

int decodeTIFF(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque, char* err, size_t err_len) {
  memFile f;
  f.data = data;
  f.size = size;
  TIFF* t = openTIFF(&f, "rm");
  if (!t) {
    setErr(err, err_len, "not a TIFF image");
    return 0;
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  uint8_t* out = (w && h) ? sink(opaque, w, h) : nullptr;
  int ok = 0;
  if (!out) {
    setErr(err, err_len, w && h ? "image too large" : "invalid TIFF size");
  } else if (!TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<uint32_t*>(out), ORIENTATION_TOPLEFT, 0)) {
    setErr(err, err_len, "invalid TIFF data");
  } else {
    // The RGBA interface hands out premultiplied samples, in R, G, B, A byte order.
    unpremultiply(out, size_t(w) * h);
    ok = 1;
  }
  TIFFClose(t);
  return ok;
}

void jpegJump(j_common_ptr cinfo);

struct jpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpegJump(j_common_ptr cinfo) { longjmp(reinterpret_cast<jpegErr*>(cinfo->err)->jump, 1); }
void jpegSilent(j_common_ptr) {}

}  // namespace

int decodeStill(const uint8_t* data, size_t size, int format, zar_media_pixels_sink sink, void* opaque,
                int32_t* min_x, int32_t* min_y, char* err, size_t err_len) {
  *min_x = *min_y = 0;
  if (!data || size == 0) {
    setErr(err, err_len, "empty image");
    return 0;
  }
  switch (format) {
    case ZAR_STILL_JPEG:
      if (decodeJPEG(data, size, sink, opaque)) return 1;
      setErr(err, err_len, "invalid JPEG data");
      return 0;
    case ZAR_STILL_PNG:
      return decodePNG(data, size, sink, opaque, err, err_len);
    case ZAR_STILL_GIF:
      return decodeGIF(data, size, sink, opaque, min_x, min_y, err, err_len);
    case ZAR_STILL_BMP:
      return decodeImage(data, size, ZAR_IMAGE_BMP, sink, opaque, err, err_len);
    case ZAR_STILL_TIFF:
      return decodeTIFF(data, size, sink, opaque, err, err_len);
    case ZAR_STILL_WEBP:
      return decodeWebP(data, size, UINT64_MAX, sink, opaque, err, err_len);
    default:
      setErr(err, err_len, "unknown image format");
      return 0;
  }
}

// Sets up the reader exactly as the simplified reader of decodePNG does for 8-bit RGBA
// (the same header reading, benign errors, expansions, gamma and alpha modes), so each
// row comes out with the bytes that decodePNG writes for it. An interlaced picture only
// has its rows once the last pass is read, so it answers 2 without decoding.
namespace {

int decodePNGRowsFrom(pngRows& src, zar_media_size_sink start, zar_media_row_sink row, void* opaque, int rgb,
                      int* channels, char* err, size_t err_len) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngRowsError, pngRowsWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    setErr(err, err_len, "out of memory");
    return 0;
  }
  // Volatile: read after a longjmp back here.
  png_bytep volatile line = nullptr;
  auto finish = [&](int result) {
    png_free(png, line);
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
  };
  if (setjmp(png_jmpbuf(png))) return finish(0);
  png_set_read_fn(png, &src, pngRowsRead);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return finish(2);
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, depth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (depth == 16) png_set_scale_16(png);
  // The filler, a byte at a time on the decoding thread, is left to a caller that adds
  // it faster or elsewhere.
  const int out_channels = !alpha && rgb ? 3 : 4;
  if (out_channels == 4 && !alpha) png_set_add_alpha(png, 255, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * size_t(out_channels)) {
    png_error(png, "png_read_image: invalid transformations");
  }
  if (channels) *channels = out_channels;
  if (!start(opaque, width, height)) {
    setErr(err, err_len, "image too large");
    return finish(0);
  }
  line = static_cast<png_bytep>(png_malloc(png, size_t(width) * size_t(out_channels)));
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, line, nullptr);
    row(opaque, line, y);
  }
  return finish(1);
}

}  // namespace

int decodePNGRows(const uint8_t* data, size_t size, zar_media_size_sink start, zar_media_row_sink row, void* opaque,
                  int rgb, int* channels, char* err, size_t err_len) {
  if (!data || size == 0) {
    setErr(err, err_len, "empty image");
    return 0;
  }
  pngRows src{data, size, err, err_len};
  return decodePNGRowsFrom(src, start, row, opaque, rgb, channels, err, err_len);
}

int decodePNGRead(zar_media_read_source read, void* source, zar_media_size_sink start, zar_media_row_sink row,
                  void* opaque, int rgb, int* channels, char* err, size_t err_len) {
  // Larger than libpng's own reads of compressed data, so a read of the file brings
  // several of them.
  constexpr size_t kPiece = 256 * 1024;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
  if (!buf) {
    setErr(err, err_len, "out of memory");
    return 0;
  }
  pngRows src{buf.get(), 0, err, err_len, read, source, buf.get(), kPiece};
  // The first bytes, so that an empty file is told as the held bytes tell it.
  const int64_t got = read(source, buf.get(), kPiece);
  if (got < 0) {
    setErr(err, err_len, "read error");
    return 0;
  }
  if (got == 0) {
    setErr(err, err_len, "empty image");
    return 0;
  }
  src.size = size_t(got);
  return decodePNGRowsFrom(src, start, row, opaque, rgb, channels, err, err_len);
}

int readHeader(const uint8_t* p, size_t n, uint32_t* width, uint32_t* height) {
  *width = *height = 0;
  if (n >= 24 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(p + 12, "IHDR", 4) == 0) {
    *width = be32(p + 16), *height = be32(p + 20);
    return 1;
  }
  if (n >= 10 && (memcmp(p, "GIF87a", 6) == 0 || memcmp(p, "GIF89a", 6) == 0)) {
    *width = le16(p + 6), *height = le16(p + 8);
    return 1;
  }
  if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
    const uint32_t header = le32(p + 14);
    if (header == 12) {
      *width = le16(p + 18), *height = le16(p + 20);
    } else {
      const int32_t h = int32_t(le32(p + 22));
      *width = le32(p + 18), *height = uint32_t(h < 0 ? -int64_t(h) : h);
    }
    return 1;
  }
  if (n >= 12 && memcmp(p, "RIFF", 4) == 0 && memcmp(p + 8, "WEBP", 4) == 0) {
    int w = 0, h = 0;
    if (!WebPGetInfo(p, n, &w, &h)) return 0;
    *width = uint32_t(w), *height = uint32_t(h);
    return 1;
  }
  if (n >= 4 && (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0)) {
    memFile f;
    f.data = p;
    f.size = n;
    TIFF* t = openTIFF(&f, "rm");
    if (!t) return 0;
    int ok = TIFFGetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFGetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFClose(t);
    return ok;
  }
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8) {
    jpeg_decompress_struct cinfo;
    jpegErr e;
    cinfo.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpegJump;
    e.mgr.output_message = jpegSilent;
    if (setjmp(e.jump)) {
      jpeg_destroy_decompress(&cinfo);
      return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, p, static_cast<unsigned long>(n));
    jpeg_read_header(&cinfo, TRUE);
    *width = cinfo.image_width, *height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  return 0;
}

int encodeJPEG(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, int quality, zar_media_bytes_sink sink,
               void* opaque) {
  if (!rgba || w == 0 || h == 0) return 0;
  jpeg_compress_struct cinfo;
  jpegErr e;
  cinfo.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpegJump;
  e.mgr.output_message = jpegSilent;
  // Volatile: read after a longjmp back here.
  unsigned char* volatile buf = nullptr;
  unsigned long len = 0;
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return 0;
  }
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  jpeg_mem_dest(&cinfo, &out, &len);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba + size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  buf = out;
  jpeg_destroy_compress(&cinfo);
  sink(opaque, buf, len);
  free(buf);
  return 1;
}

int encodeTIFF(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, zar_media_bytes_sink sink, void* opaque) {
  if (!rgba || w == 0 || h == 0) return 0;
  memFile f;
  TIFF* t = openTIFF(&f, "w");
  if (!t) return 0;
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  int ok = 1;
  for (uint32_t y = 0; y < h && ok; ++y) {
    ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rgba + size_t(y) * stride), y, 0) == 1;
  }
  TIFFClose(t);
  if (ok && f.size > 0) sink(opaque, f.out, f.size);
  free(f.out);
  return ok && f.size > 0;
}

namespace {

struct gifSink {
  zar_media_bytes_sink sink;
  void* opaque;
};

int gifWrite(GifFileType* g, const GifByteType* buf, int n) {
  auto* s = static_cast<gifSink*>(g->UserData);
  s->sink(s->opaque, buf, size_t(n));
  return n;
}

}  // namespace

int encodeGIF(const uint8_t* indices, uint32_t w, uint32_t h, const uint8_t* palette_rgb, int colors, int transparent,
              zar_media_bytes_sink sink, void* opaque) {
  if (!indices || w == 0 || h == 0 || w > 65535 || h > 65535 || colors < 1 || colors > 256) return 0;
  int size = 2;
  while (size < colors) size *= 2;
  ColorMapObject* map = GifMakeMapObject(size, nullptr);
  if (!map) return 0;
  for (int i = 0; i < colors; ++i) {
    map->Colors[i] = GifColorType{palette_rgb[3 * i], palette_rgb[3 * i + 1], palette_rgb[3 * i + 2]};
  }
  gifSink s{sink, opaque};
  int code = 0;
  GifFileType* g = EGifOpen(&s, gifWrite, &code);
  if (!g) {
    GifFreeMapObject(map);
    return 0;
  }
  EGifSetGifVersion(g, true);
  bool ok = EGifPutScreenDesc(g, int(w), int(h), size <= 2 ? 1 : 8, 0, map) == GIF_OK;
  if (ok && transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(g, 0, 0, int(w), int(h), false, nullptr) == GIF_OK;
  for (uint32_t y = 0; y < h && ok; ++y) {
    ok = EGifPutLine(g, const_cast<GifPixelType*>(indices + size_t(y) * w), int(w)) == GIF_OK;
  }
  ok = EGifCloseFile(g, &code) == GIF_OK && ok;
  GifFreeMapObject(map);
  return ok ? 1 : 0;
}

}  // namespace zar::media::native
