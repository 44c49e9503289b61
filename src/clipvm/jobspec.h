// Package-private: the JSON records of a job text and of the engine's
// replies, declared once for encoding (the Runtime) and decoding (the native engine).
// Keys follow the vocabulary's order; map keys are sorted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "clipvm/clipvm.h"

namespace zar::clipvm {

using StringMap = std::map<std::string, std::string>;

struct jobSeek {
  double start = 0;
  std::string mode;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("start", &jobSeek::start), json::Field("mode", &jobSeek::mode, json::OmitEmpty));
  }
};

struct jobInput {
  std::string path;
  std::vector<std::string> concat;
  std::optional<jobSeek> seek;
  std::string format;
  StringMap options;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &jobInput::path, json::OmitEmpty),
                        json::Field("concat", &jobInput::concat, json::OmitEmpty),
                        json::Field("seek", &jobInput::seek, json::OmitEmpty),
                        json::Field("format", &jobInput::format, json::OmitEmpty),
                        json::Field("options", &jobInput::options, json::OmitEmpty));
  }
};

struct jobStreamMeta {
  std::string language;
  std::vector<std::string> disposition;
  StringMap tags;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("language", &jobStreamMeta::language, json::OmitEmpty),
                        json::Field("disposition", &jobStreamMeta::disposition, json::OmitEmpty),
                        json::Field("tags", &jobStreamMeta::tags, json::OmitEmpty));
  }
};

struct jobOutput {
  std::string path;
  std::vector<std::string> map;
  std::string video_codec;
  std::string audio_codec;
  std::string subtitle_codec;
  StringMap options;
  StringMap video_options;
  StringMap audio_options;
  StringMap subtitle_options;
  StringMap bitstream_filters;
  double duration = 0;
  double end = 0;
  bool copy_ts = false;
  std::string format;
  StringMap format_options;
  StringMap metadata;
  std::string chapters;
  std::map<std::string, jobStreamMeta> stream_metadata;
  static constexpr auto JsonFields() {
    using O = jobOutput;
    constexpr unsigned E = json::OmitEmpty;
    return json::Fields(
        json::Field("path", &O::path), json::Field("map", &O::map, E), json::Field("video_codec", &O::video_codec, E),
        json::Field("audio_codec", &O::audio_codec, E), json::Field("subtitle_codec", &O::subtitle_codec, E),
        json::Field("options", &O::options, E), json::Field("video_options", &O::video_options, E),
        json::Field("audio_options", &O::audio_options, E), json::Field("subtitle_options", &O::subtitle_options, E),
        json::Field("bitstream_filters", &O::bitstream_filters, E), json::Field("duration", &O::duration, E),
        json::Field("end", &O::end, E), json::Field("copy_ts", &O::copy_ts, E), json::Field("format", &O::format, E),
        json::Field("format_options", &O::format_options, E), json::Field("metadata", &O::metadata, E),
        json::Field("chapters", &O::chapters, E), json::Field("stream_metadata", &O::stream_metadata, E));
  }
};

struct jobSpec {
  std::string op;
  int version = 0;
  std::vector<jobInput> inputs;
  std::string filter;
  std::vector<jobOutput> outputs;
  bool progress = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("op", &jobSpec::op), json::Field("version", &jobSpec::version),
                        json::Field("inputs", &jobSpec::inputs, json::NullIfEmpty),
                        json::Field("filter", &jobSpec::filter, json::OmitEmpty),
                        json::Field("outputs", &jobSpec::outputs, json::OmitEmpty),
                        json::Field("progress", &jobSpec::progress, json::OmitEmpty));
  }
};

// The version reply.
struct engineVocab {
  int64_t vocab_version = 0;
  std::string ffmpeg_version;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("vocab_version", &engineVocab::vocab_version),
                        json::Field("ffmpeg_version", &engineVocab::ffmpeg_version));
  }
};

struct probeStream {
  int64_t index = 0;
  std::string type;
  std::string codec;
  int64_t width = 0;
  int64_t height = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  std::string language;
  std::vector<std::string> disposition;
  StringMap tags;
  static constexpr auto JsonFields() {
    using S = probeStream;
    return json::Fields(json::Field("index", &S::index), json::Field("type", &S::type), json::Field("codec", &S::codec),
                        json::Field("width", &S::width), json::Field("height", &S::height),
                        json::Field("sample_rate", &S::sample_rate), json::Field("channels", &S::channels),
                        json::Field("language", &S::language), json::Field("disposition", &S::disposition),
                        json::Field("tags", &S::tags));
  }
};

struct probeChapter {
  double start = 0;
  double end = 0;
  std::string title;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("start", &probeChapter::start), json::Field("end", &probeChapter::end),
                        json::Field("title", &probeChapter::title));
  }
};

struct probeInputReply {
  std::string error;
  std::string format;
  double duration_sec = 0;
  double start_sec = 0;
  std::vector<probeStream> streams;
  StringMap tags;
  std::vector<probeChapter> chapters;
  static constexpr auto JsonFields() {
    using P = probeInputReply;
    return json::Fields(json::Field("error", &P::error, json::OmitEmpty), json::Field("format", &P::format),
                        json::Field("duration_sec", &P::duration_sec), json::Field("start_sec", &P::start_sec),
                        json::Field("streams", &P::streams), json::Field("tags", &P::tags),
                        json::Field("chapters", &P::chapters));
  }
};

struct probeReply {
  std::vector<probeInputReply> inputs;
  static constexpr auto JsonFields() { return json::Fields(json::Field("inputs", &probeReply::inputs)); }
};

// The input object of a job for in; withSeekAndConcat false leaves both out (probes).
jobInput toJobInput(const Input& in, bool withSeekAndConcat);

}  // namespace zar::clipvm
