// The loadable media module's own halves, one per library, so the MuPDF, libjpeg and
// libwebp headers each stay inside their own .cpp. Links nothing of ours (see
// media/native.h).
#pragma once

#include "media/native.h"

namespace zar::media::native {

zar_pdf* pdfNew();
void pdfDrop(zar_pdf* pdf);
zar_pdf_doc* pdfOpen(zar_pdf* pdf, const char* data, size_t size);
void pdfClose(zar_pdf* pdf, zar_pdf_doc* doc);
int pdfPageCount(zar_pdf* pdf, zar_pdf_doc* doc);
int pdfPageSize(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, int64_t* width, int64_t* height);
int pdfPageRotation(zar_pdf* pdf, zar_pdf_doc* doc, int index, int* rotation);
int pdfRender(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, zar_media_pixels_sink sink, void* opaque);
int pdfPageText(zar_pdf* pdf, zar_pdf_doc* doc, int index, zar_media_text_sink sink, void* opaque);
int decodeJPEG(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque);
int decodeJPEGReduced(const uint8_t* data, size_t size, zar_media_size_filter fits, zar_media_pixels_sink sink,
                      void* opaque);
// The WebP held in data[0, size), refused above max_pixels.
int decodeWebP(const uint8_t* data, size_t size, uint64_t max_pixels, zar_media_pixels_sink sink, void* opaque,
               char* err, size_t err_len);
int decodeStill(const uint8_t* data, size_t size, int format, zar_media_pixels_sink sink, void* opaque,
                int32_t* min_x, int32_t* min_y, char* err, size_t err_len);
// 1 once every row went to row, 2 for an interlaced picture (nothing decoded), else 0.
int decodePNGRows(const uint8_t* data, size_t size, zar_media_size_sink start, zar_media_row_sink row, void* opaque,
                  int rgb, int* channels, char* err, size_t err_len);
int decodePNGRead(zar_media_read_source read, void* source, zar_media_size_sink start, zar_media_row_sink row,
                  void* opaque, int rgb, int* channels, char* err, size_t err_len);
int readHeader(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);
int encodeJPEG(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, int quality, zar_media_bytes_sink sink,
               void* opaque);
int encodeTIFF(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, zar_media_bytes_sink sink, void* opaque);
int encodeGIF(const uint8_t* indices, uint32_t w, uint32_t h, const uint8_t* palette_rgb, int colors, int transparent,
              zar_media_bytes_sink sink, void* opaque);
int decodeImage(const uint8_t* data, size_t size, int kind, zar_media_pixels_sink sink, void* opaque, char* err,
                size_t err_len);

}  // namespace zar::media::native
