// Drawing the thumbnail of an ordinary still image file in process (decode, scale to an
// edge, encode as JPEG or PNG), and the vocabulary of refusals and stored failure
// reasons. Thread-safe: no shared state beyond the two constant sentinels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace zar::thumbs {

// Every refusal is this error or wraps it.
inline const Sentinel ErrNoThumbnail{"no thumbnail"};
// Asks the browser to paint and upload the thumbnail itself.
inline const Sentinel ErrNeedPaint{"need paint"};

// A drawn or cached picture: encoded bytes and their MIME type.
struct Picture {
  std::string Data;
  std::string Type;
};

// The payload of the error asking the browser to paint: document type, role, version tag.
struct NeedPaintError {
  std::string Type;
  std::string Role;
  std::string Version;
  std::string Message() const { return ErrNeedPaint.Text(); }
  // The error: reads "need paint", matches ErrNeedPaint, and carries this record.
  Error Err() const;
};

// A drawn thumbnail: bytes, MIME type and the decoder that read the source.
struct Rendered {
  std::string Data;
  std::string Type;
  std::string Generator;
};

// A refusal reading "no thumbnail: reason" (ErrNoThumbnail itself for "").
Error Refuse(std::string_view reason);
// The thumbnail of the still image file at path at edge. generator (when given) is set
// to the decoder's name on every way out, empty when no decoder was reached. File system
// errors come back unwrapped; everything else is a refusal.
Result<Rendered> Render(const std::string& path, int64_t edge, std::string* generator = nullptr);
// img scaled for edge and encoded as JPEG (the card and frame-grab path).
Result<Picture> FromImage(const media::Image& img, int64_t edge);

// The reason stored for a failure of class with err (none: no error).
std::string FailReason(std::string_view klass, const Error* err);
// The sentence shown to the user for a stored reason.
std::string FailMessage(std::string_view reason);
// True for stored reasons that may be drawn again.
bool StaleFail(std::string_view reason);
bool IsExecutablePosterGenerator(std::string_view generator);
Status ValidateExecutablePosterGenerator(std::string_view generator);

// Package-private (thumbs and its tests).
// img scaled so that no side exceeds edge (never enlarged), Catmull-Rom. Pass an
// rvalue to keep a decoded frame from being copied.
media::Image thumbnail(media::Image img, int64_t edge);
// img (none or empty: ErrNoThumbnail) scaled and encoded; JPEG at edge 256 or less or
// for a JPEG source, else PNG at the fastest level.
Result<Picture> encode(std::optional<media::Image> img, std::string_view format, int64_t edge);
// data decoded by the decoder the lower-cased extension ext picks (by content for an
// unknown one); format is set to the decoder's name even when decoding fails. With an
// edge, a JPEG may be decoded reduced, never below what thumbnail at that edge needs
// for the size the whole picture would give.
Result<media::Image> decode(std::string_view data, std::string_view ext, std::string& format, int64_t edge = 0);
// The largest image of an icon file (PNG or BMP entries).
Result<media::Image> decodeICO(std::string_view data, int64_t maxPixels);

}  // namespace zar::thumbs
