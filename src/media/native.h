// Package-private: the boundary between Engines and the loadable module that holds the
// native media libraries (MuPDF, FFmpeg). The module sits beside the executable and is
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
#define ZAR_MEDIA_NATIVE_ABI 1

extern "C" {

// What probe_video reads: the first video stream's frame size and codec name (empty
// without one, cut to fit) and the whole file's duration in seconds (0 when unknown).
struct zar_media_video_info {
  int64_t width;
  int64_t height;
  char codec[64];
  double duration;
};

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
  // Quiets the FFmpeg libraries' logging and answers avformat_version().
  unsigned (*prepare_video)(void);
  // Probes the file at path (read through the "file" protocol only), giving up once the
  // steady clock passes deadline_ns (nanoseconds since its epoch). Returns 1 with *out
  // filled, or 0 when there is nothing to extract.
  int (*probe_video)(const char* path, int64_t deadline_ns, struct zar_media_video_info* out);
};

// The module's table; a static object that lives as long as the module stays loaded.
typedef const struct zar_media_native* (*zar_media_native_entry)(void);

}  // extern "C"
