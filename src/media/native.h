// Package-private: the boundary between Engines and the loadable module that holds the
// native media libraries (MuPDF, libjpeg, libwebp, libpng,
// giflib, libtiff). The module sits beside the
// executable and is loaded on the first media call, so a process that never touches
// media maps none of those libraries. Only plain C data crosses: the module links
// nothing of ours, so no second copy of base's sentinels exists, and Engines turns
// every answer back into its own values.
// Thread safety: the image entries may be called from any number of threads at once.
// A PDF instance (zar_pdf) and its documents are used by one thread at a time;
// different instances are independent and run in parallel.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The module's file name in the executable's folder, and the one symbol it exports.
#define ZAR_MEDIA_NATIVE_FILE "zar_media_native.so"
#define ZAR_MEDIA_NATIVE_ENTRY "zar_media_native_v1"
// Bumped whenever the table below changes shape, so a stale module is refused.
#define ZAR_MEDIA_NATIVE_ABI 8

extern "C" {

// Receives the size of a picture and answers where its width × height RGBA pixels
// (rows packed, not premultiplied) go, or null to refuse a picture that large. It must
// not throw.
typedef uint8_t* (*zar_media_pixels_sink)(void* opaque, uint32_t width, uint32_t height);

// Answers 1 when a picture stored at full_width × full_height may be decoded at width ×
// height instead, else 0. It must not throw.
typedef int (*zar_media_size_filter)(void* opaque, uint32_t full_width, uint32_t full_height, uint32_t width,
                                     uint32_t height);

// Receives the size of a picture before its rows; answers 1 to go on, 0 to refuse it.
// It must not throw.
typedef int (*zar_media_size_sink)(void* opaque, uint32_t width, uint32_t height);

// Receives row y (from 0, top to bottom) of a picture: width RGBA pixels, not
// premultiplied, valid only during the call. It must not throw.
typedef void (*zar_media_row_sink)(void* opaque, const uint8_t* rgba, uint32_t y);

// Reads the next bytes of a file in order: up to n into buf; 0 at its end, negative on
// failure. It must not throw.
typedef int64_t (*zar_media_read_source)(void* opaque, uint8_t* buf, size_t n);

// Receives a text; called at most once per call, outside any MuPDF error frame. It must
// not throw.
typedef void (*zar_media_text_sink)(void* opaque, const char* text, size_t len);

// Receives encoded bytes, possibly in several pieces in order. It must not throw.
typedef void (*zar_media_bytes_sink)(void* opaque, const uint8_t* data, size_t len);

// One PDF engine instance: a MuPDF context with its own bounded memory and resource
// store. A document belongs to the instance that opened it.
typedef struct zar_pdf zar_pdf;
typedef struct zar_pdf_doc zar_pdf_doc;

// How decode_image reads its bytes.
enum zar_media_image_kind {
  ZAR_IMAGE_BY_CONTENT = 0,  // JPEG, PNG, GIF, BMP, TIFF or WebP, recognised by content
  ZAR_IMAGE_BMP = 1,
  ZAR_IMAGE_TIFF = 2,  // the first page
  ZAR_IMAGE_WEBP = 3,
};

// Which decoder decode_still uses, whatever the bytes look like.
enum zar_media_still_format {
  ZAR_STILL_JPEG = 1,
  ZAR_STILL_PNG = 2,
  ZAR_STILL_GIF = 3,   // the first frame, inside its own bounds
  ZAR_STILL_BMP = 4,
  ZAR_STILL_TIFF = 5,  // the first image
  ZAR_STILL_WEBP = 6,
};

struct zar_media_native {
  uint32_t abi;  // ZAR_MEDIA_NATIVE_ABI of the module's build
  // A new instance, or null when it cannot be made.
  zar_pdf* (*pdf_new)(void);
  void (*pdf_drop)(zar_pdf* pdf);
  // Opens the PDF held in data[0, size), which must outlive the document; null when it
  // is not a PDF the library can open.
  zar_pdf_doc* (*pdf_open)(zar_pdf* pdf, const char* data, size_t size);
  void (*pdf_close)(zar_pdf* pdf, zar_pdf_doc* doc);
  // Number of pages, or -1.
  int (*pdf_page_count)(zar_pdf* pdf, zar_pdf_doc* doc);
  // Size in pixels of page index (from 0) drawn at dpi, after its rotation. 1 or 0.
  int (*pdf_page_size)(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, int64_t* width, int64_t* height);
  // Rotation code of the page: 0 none, 1 90° clockwise, 2 180°, 3 270°. 1 or 0.
  int (*pdf_page_rotation)(zar_pdf* pdf, zar_pdf_doc* doc, int index, int* rotation);
  // Draws the page at dpi on white into the pixels sink gives. 1 once drawn, else 0.
  int (*pdf_render)(zar_pdf* pdf, zar_pdf_doc* doc, int index, int dpi, zar_media_pixels_sink sink, void* opaque);
  // The text of the page's text layer without its final line breaks. 1 and the text
  // to sink, or 0 when the page cannot be read.
  int (*pdf_page_text)(zar_pdf* pdf, zar_pdf_doc* doc, int index, zar_media_text_sink sink, void* opaque);
  // Decodes the JPEG held in data[0, size) (baseline or progressive; grey, colour or
  // CMYK) into 8-bit RGBA through sink. Returns 1 once every row is written, else 0.
  int (*decode_jpeg)(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque);
  // Decodes the still image held in data[0, size) read as kind into RGBA through sink.
  // 1 once every row is written; else 0 with the reason in err (NUL-terminated).
  int (*decode_image)(const uint8_t* data, size_t size, int kind, zar_media_pixels_sink sink, void* opaque,
                      char* err, size_t err_len);
  // Decodes the still held in data[0, size) with the decoder of format into RGBA
  // through sink; the picture's bounds start at (min_x, min_y). 1 once every row is
  // written; else 0 with the reason in err.
  int (*decode_still)(const uint8_t* data, size_t size, int format, zar_media_pixels_sink sink, void* opaque,
                      int32_t* min_x, int32_t* min_y, char* err, size_t err_len);
  // The size stated by the header of the JPEG, PNG, GIF, BMP, TIFF or WebP in
  // data[0, size), recognised by content, without decoding. 1 when a header was read.
  int (*read_header)(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);
  // Baseline JPEG of RGBA rows (alpha ignored) at quality, 4:2:0, to sink. 1 or 0.
  int (*encode_jpeg)(const uint8_t* rgba, uint32_t width, uint32_t height, size_t stride, int quality,
                     zar_media_bytes_sink sink, void* opaque);
  // Uncompressed 8-bit RGBA TIFF (unassociated alpha) of RGBA rows, to sink. 1 or 0.
  int (*encode_tiff)(const uint8_t* rgba, uint32_t width, uint32_t height, size_t stride, zar_media_bytes_sink sink,
                     void* opaque);
  // GIF of width x height palette indices (rows packed) with colors RGB entries and
  // the transparent index (-1: none), to sink. 1 or 0.
  int (*encode_gif)(const uint8_t* indices, uint32_t width, uint32_t height, const uint8_t* palette_rgb, int colors,
                    int transparent, zar_media_bytes_sink sink, void* opaque);
  // decode_jpeg at the largest of the reductions 1/8, 1/4 and 1/2 whose size fits
  // accepts (asked with the same opaque as sink, largest reduction first); at full
  // size when it accepts none.
  int (*decode_jpeg_reduced)(const uint8_t* data, size_t size, zar_media_size_filter fits,
                             zar_media_pixels_sink sink, void* opaque);
  // Decodes the PNG held in data[0, size) one row at a time with the bytes decode_still
  // gives each row: the size to start, then every row to row. 1 once every row went
  // out; 2 for an interlaced picture, whose rows come whole only at the end (nothing is
  // decoded: decode_still reads it); else 0 with the reason in err. With rgb set, an
  // opaque picture's rows come as RGB, three bytes a pixel, with decode_still's colours
  // and without its alpha of 255; *channels (3 or 4) is set before start is called.
  int (*decode_png_rows)(const uint8_t* data, size_t size, zar_media_size_sink start, zar_media_row_sink row,
                         void* opaque, int rgb, int* channels, char* err, size_t err_len);
  // decode_png_rows over bytes read in order from source instead of held whole: no more
  // than a piece of them is held at once. An interlaced picture answers 2 after reading
  // only its header.
  int (*decode_png_read)(zar_media_read_source read, void* source, zar_media_size_sink start, zar_media_row_sink row,
                         void* opaque, int rgb, int* channels, char* err, size_t err_len);
};

// The module's table; a static object that lives as long as the module stays loaded.
typedef const struct zar_media_native* (*zar_media_native_entry)(void);

}  // extern "C"
