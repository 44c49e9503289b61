// The conversion formats (25, each with the extensions that select it, the extension
// written for it and its MIME type) and the fixed table of single conversion steps
// between them, the hops, with the lookups over it. Conversion is one hop or nothing:
// Route never chains hops.
// Thread-safe: the tables are built once and read-only afterwards; liveHops answers
// either the shared static table or a private copy.
#pragma once

#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::convert {

inline const Sentinel ErrUnknownFormat{"convert: unknown format"};
inline const Sentinel ErrSameFormat{"convert: source and destination are the same format"};
inline const Sentinel ErrNoRoute{"convert: no route between these formats"};
// The input gave no output (undecodable, too large, refused, or the engine failed).
inline const Sentinel ErrNothingToConvert{"convert: nothing to convert"};

// A format name ("jpeg", "mp4", ...); any text, of which 25 are known.
class Format {
 public:
  Format() = default;
  Format(std::string name) : name_(std::move(name)) {}  // NOLINT: a format is its name
  Format(const char* name) : name_(name) {}             // NOLINT
  Format(std::string_view name) : name_(name) {}        // NOLINT

  // The extension written for the format, with its dot; "" when unknown.
  std::string Ext() const;
  // Its MIME type; "" when unknown.
  std::string MIME() const;
  // One of the 25 formats.
  bool Known() const;

  const std::string& str() const { return name_; }
  bool empty() const { return name_.empty(); }
  bool operator==(const Format&) const = default;
  auto operator<=>(const Format&) const = default;

 private:
  std::string name_;
};

// JSON: a format is written as its name.
void JsonEncode(json::Writer& w, const Format& f);
Status JsonDecode(json::Parser& p, Format& f);
bool JsonIsEmpty(const Format& f);

// Who decodes or encodes in a hop: kBuiltIn, "ffmpeg", "pdfium" or "ghostscript". Labels
// only; Run looks at Decode alone.
using Engine = std::string;
inline constexpr std::string_view kBuiltIn = "builtin";

// The container part of an audio or video hop.
struct Output {
  std::string Format;  // the FFmpeg container to write
  bool Copy = false;   // streams copied without re-encoding

  bool operator==(const Output&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("format", &Output::Format, json::OmitEmpty),
                        json::Field("copy", &Output::Copy, json::OmitEmpty));
  }
};

// One conversion step.
struct Hop {
  convert::Format From;
  convert::Format To;
  Engine Decode;
  Engine Encode;
  bool Lossy = false;
  std::string Note;
  convert::Output Output;

  // A video re-encoded into WebM.
  bool Transcode() const;
  // An audio conversion: a container to write, not a copy, not a transcode.
  bool Audio() const;
  // One frame of a video as a still.
  bool VideoFrame() const;
  // The FFmpeg audio encoder for To; "" for non-audio targets.
  std::string AudioCodec() const;

  bool operator==(const Hop&) const = default;
  // The output record is always written, even when empty, as the readers expect it.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("from", &Hop::From), json::Field("to", &Hop::To),
                        json::Field("decode", &Hop::Decode), json::Field("encode", &Hop::Encode),
                        json::Field("lossy", &Hop::Lossy), json::Field("note", &Hop::Note, json::OmitEmpty),
                        json::Field("output", &Hop::Output));
  }
};

// The format selected by the extension of path (the part after its last dot, when no
// separator follows it), in any case; false when there is none.
std::pair<Format, bool> FormatFor(std::string_view path);
// The hops of liveHops from f, in table order (by To).
std::vector<Hop> Targets(const Format& f);
// Targets of the format of path; empty when it has none.
std::vector<Hop> TargetsFor(std::string_view path);
// The hop from the format of source (only its extension is read) to target; the
// unknown-format, same-format or no-route error otherwise.
zar::Result<Hop> Route(std::string_view source, const Format& target);
// The single hops the engine serves itself right now (the table liveHops answers), for
// callers that must leave those pairs to it.
std::shared_ptr<const std::vector<Hop>> LiveHops();

// Package-private (convert and its tests).
// The static table with the two Ghostscript hops when the module is present (asked
// anew on every call), sorted by From and then To.
std::shared_ptr<const std::vector<Hop>> liveHops();
// The static table, built once.
const std::vector<Hop>& staticHops();
// The extension of path as written, dot included; "" without one.
std::string_view extOf(std::string_view path);

}  // namespace zar::convert
