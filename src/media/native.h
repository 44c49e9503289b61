// Package-private: the boundary between Engines and the loadable module that holds the
// native media libraries (MuPDF, libjpeg). The module sits beside the executable and is
// loaded on the first media call, so a process that never touches media maps none of
// those libraries. Only plain C data crosses: the module links nothing of ours, so no
// second copy of base's sentinels exists, and Engines turns every answer back into its
// own values. Every entry is safe to call from any number of threads at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The module's file name in the executable's folder, and the one symbol it exports.
#define ZAR_MEDIA_NATIVE_FILE "zar_media_native.so"
#define ZAR_MEDIA_NATIVE_ENTRY "zar_media_native_v1"
// Bumped whenever the table below changes shape, so a stale module is refused.
#define ZAR_MEDIA_NATIVE_ABI 2

extern "C" {

// Receives the size of a decoded picture and answers where its width × height RGBA
// pixels (rows packed) go, or null to refuse a picture that large.
typedef uint8_t* (*zar_media_pixels_sink)(void* opaque, uint32_t width, uint32_t height);

// Receives the text of a PDF; called at most once, outside any MuPDF error frame.
typedef void (*zar_media_text_sink)(void* opaque, const char* text, size_t len);

struct zar_media_native {
  uint32_t abi;  // ZAR_MEDIA_NATIVE_ABI of the module's build
  // Text of the PDF held in data[0, size): each non-empty page text of the first
  // max_pages pages plus "\n", stopping after the page at which it reaches limit.
  // Returns 1 and hands the text to sink, or 0 when the document or its page count
  // cannot be read.
  int (*pdf_text)(const char* data, size_t size, int64_t limit, int max_pages, zar_media_text_sink sink,
                  void* opaque);
  // Decodes the JPEG held in data[0, size) (baseline or progressive; grey, colour or
  // CMYK) into 8-bit RGBA through sink. Returns 1 once every row is written, else 0.
  int (*decode_jpeg)(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque);
};

// The module's table; a static object that lives as long as the module stays loaded.
typedef const struct zar_media_native* (*zar_media_native_entry)(void);

}  // extern "C"
