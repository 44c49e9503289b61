// Inputs and outputs of the native engine over the job's file system: every byte a
// demuxer or muxer reads or writes goes through zar_clipvm_io, never through an
// FFmpeg protocol, and only whitelisted demuxers and muxers are used, so a crafted
// file or name cannot make FFmpeg open another file, a playlist or the network.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

#include "clipvm/native.h"

namespace zar::clipvm::native {

// The text of an FFmpeg error code.
std::string avError(int code);

// One opened input: the demuxer over a custom I/O context that reads a job path (or
// the concatenation of several, read one after another as one stream).
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens and probes in; false with *err set on failure. With decode, a raw video
  // input whose file lies in memory is taken in place (see InPlace), unprobed.
  bool Open(const zar_clipvm_input* in, const zar_clipvm_io* io, std::string* err, bool decode = false);
  AVFormatContext* ctx() const { return ic_; }
  // Whether the packets come straight from the job's memory (ReadInPlace) instead of
  // the demuxer: raw pictures whose file already lies in memory are never copied.
  bool InPlace() const { return in_place_; }
  // The next picture of an in-place input as a packet over the file's own bytes, as
  // the raw video demuxer would give it; AVERROR_EOF after the last.
  int ReadInPlace(AVPacket* pkt);
  // Tells the owner of an in-place input's bytes that none before off (from the start
  // of the file) will be read again, while a packet still holds them.
  void DoneBefore(const AVPacket* pkt, size_t off) const;

 private:
  struct Source;
  // Takes the frames of a raw video input in place when its one file lies in memory.
  void takeInPlace(const zar_clipvm_input* in, const zar_clipvm_io* io);
  // One attempt of avformat_open_input over pb_.
  int openWith(const char* name, const AVInputFormat* fmt, const zar_clipvm_input* in, std::string* err);
  AVFormatContext* ic_ = nullptr;
  AVIOContext* pb_ = nullptr;
  Source* src_ = nullptr;
  bool in_place_ = false;
  AVBufferRef* whole_ = nullptr;  // the file's bytes; its last reference closes the file
  const zar_clipvm_io* io_ = nullptr;
  int64_t held_ = -1;  // the handle whole_ keeps open
  int64_t packet_size_ = 0;
  int64_t pos_ = 0;
};

// One output: the muxer, writing through the job's file system (image sequences open
// one file per picture the same way).
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Allocates the muxer for path (format may be empty: guessed from the name).
  bool Open(const char* path, const char* format, const zar_clipvm_io* io, std::string* err);
  AVFormatContext* ctx() const { return oc_; }
  // Writes the trailer and flushes; false with *err set on failure.
  bool Finish(std::string* err);

 private:
  AVFormatContext* oc_ = nullptr;
  const zar_clipvm_io* io_ = nullptr;
};

// Interrupt callback for contexts whose opaque is a zar_clipvm_io.
int stoppedCallback(void* opaque);

// While alive, the FFmpeg libraries' error messages logged on this thread go to the
// job's diagnostics (messages of the libraries' own worker threads are dropped).
class LogToJob {
 public:
  explicit LogToJob(const zar_clipvm_io* io);
  ~LogToJob();
  LogToJob(const LogToJob&) = delete;
  LogToJob& operator=(const LogToJob&) = delete;

 private:
  const zar_clipvm_io* outer_;
};

}  // namespace zar::clipvm::native
