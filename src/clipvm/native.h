// Package-private: the boundary between the native engine (native_backend.cpp) and
// the loadable module that holds the FFmpeg libraries (native/). The module sits
// beside the executable and is loaded on the first native job, so a process that
// runs no media job maps none of those libraries. Only plain C data crosses: the
// module links nothing of ours, reads and writes files only through zar_clipvm_io
// (the job's file system) and reports probes through zar_clipvm_probe_sink. Every
// entry may be called from any number of threads at once, each with its own io.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZAR_CLIPVM_NATIVE_FILE "zar_clipvm_native.so"
#define ZAR_CLIPVM_NATIVE_ENTRY "zar_clipvm_native_v1"
// Bumped whenever a structure below changes shape, so a stale module is refused.
#define ZAR_CLIPVM_NATIVE_ABI 3

extern "C" {

struct zar_clipvm_kv {
  const char* key;
  const char* value;
};
struct zar_clipvm_dict {
  const struct zar_clipvm_kv* items;
  size_t n;
};
struct zar_clipvm_strs {
  const char* const* items;
  size_t n;
};

struct zar_clipvm_input {
  const char* path;  // "" when concat names the files
  struct zar_clipvm_strs concat;
  int has_seek;
  double seek_start;
  int seek_accurate;
  const char* format;
  struct zar_clipvm_dict options;
};

struct zar_clipvm_stream_meta {
  const char* spec;  // a stream specifier of the output ("a:0", "v")
  const char* language;
  struct zar_clipvm_strs disposition;
  struct zar_clipvm_dict tags;
};

struct zar_clipvm_output {
  const char* path;
  struct zar_clipvm_strs map;
  const char* video_codec;
  const char* audio_codec;
  const char* subtitle_codec;
  struct zar_clipvm_dict options;
  struct zar_clipvm_dict video_options;
  struct zar_clipvm_dict audio_options;
  struct zar_clipvm_dict subtitle_options;
  struct zar_clipvm_dict bitstream_filters;
  double duration;
  double end;
  int copy_ts;
  const char* format;
  struct zar_clipvm_dict format_options;
  struct zar_clipvm_dict metadata;
  const char* chapters;
  const struct zar_clipvm_stream_meta* stream_metadata;
  size_t n_stream_metadata;
};

struct zar_clipvm_job {
  const struct zar_clipvm_input* inputs;
  size_t n_inputs;
  const char* filter;
  const struct zar_clipvm_output* outputs;
  size_t n_outputs;
};

// The job's file system. Paths are those of the job; handles are >= 0; failures are
// negative POSIX error numbers.
struct zar_clipvm_io {
  void* opaque;
  int64_t (*open)(void* opaque, const char* path, int write);  // write: create and truncate
  int64_t (*read)(void* opaque, int64_t h, uint8_t* buf, size_t n);  // 0 at the end
  int64_t (*write)(void* opaque, int64_t h, const uint8_t* buf, size_t n);
  int64_t (*seek)(void* opaque, int64_t h, int64_t offset, int whence);  // whence 0, 1, 2
  int64_t (*size)(void* opaque, int64_t h);
  void (*close)(void* opaque, int64_t h);
  void (*diag)(void* opaque, const char* text, size_t n);  // the job's standard error
  int (*stopped)(void* opaque);                           // non-zero once the job must stop
  // The whole file of h where it already lies in memory, *n set to its size; null for
  // a file that must be read. The bytes stay valid and unchanged until h is closed.
  const uint8_t* (*in_place)(void* opaque, int64_t h, size_t* n);
  // The reader of h's bytes in place will read none before off again, so an owner that
  // needs them no more may give their memory back (they may then read as zeros).
  void (*done_before)(void* opaque, int64_t h, size_t off);
};

struct zar_clipvm_probe_stream {
  int64_t index;
  const char* type;
  const char* codec;
  int64_t width;
  int64_t height;
  int64_t sample_rate;
  int64_t channels;
  const char* language;
  struct zar_clipvm_strs disposition;
  struct zar_clipvm_dict tags;
};

struct zar_clipvm_probe_sink {
  void* opaque;
  void (*format)(void* opaque, const char* name, double duration_sec, double start_sec, struct zar_clipvm_dict tags);
  void (*stream)(void* opaque, const struct zar_clipvm_probe_stream* s);
  void (*chapter)(void* opaque, double start, double end, const char* title);
};

// Exit statuses of process and probe.
#define ZAR_CLIPVM_OK 0
#define ZAR_CLIPVM_FAILED 1
#define ZAR_CLIPVM_STOPPED 255

struct zar_clipvm_native {
  uint32_t abi;  // ZAR_CLIPVM_NATIVE_ABI of the module's build
  // The FFmpeg libraries' version text ("5.1.6-0+deb12u1").
  const char* (*version)(void);
  // Probes one input: OK with the sink called, FAILED with the reason copied into
  // err (cut to errlen), or STOPPED.
  int (*probe)(const struct zar_clipvm_input* in, const struct zar_clipvm_io* io,
               const struct zar_clipvm_probe_sink* sink, char* err, size_t errlen);
  // Runs one processing job: OK, FAILED (diagnostics through io->diag) or STOPPED.
  int (*process)(const struct zar_clipvm_job* job, const struct zar_clipvm_io* io);
};

typedef const struct zar_clipvm_native* (*zar_clipvm_native_entry)(void);

}  // extern "C"
