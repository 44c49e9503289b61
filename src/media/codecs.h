// Still-image codecs by format, for callers that choose the decoder themselves (the
// conversion runs): decoding JPEG, PNG, GIF (first frame), BMP, TIFF (first image) and
// WebP (JPEG also reduced while decoding), reading the size a header states, and encoding JPEG, PNG, TIFF and indexed GIF.
// The libraries live in the native media module, loaded on the first call.
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/image.h"

namespace zar::media {

enum class StillFormat { JPEG, PNG, GIF, BMP, TIFF, WebP };

// data decoded by the decoder of format; pictures above maxPixels are refused before
// their pixels are allocated. The decoder's reason as a plain error otherwise.
Result<Image> DecodeStill(std::string_view data, StillFormat format, int64_t maxPixels);
// The JPEG in data decoded as DecodeStill's JPEG decoder does, but at the largest of the
// reductions 1/8, 1/4 and 1/2 whose size fits(fullWidth, fullHeight, width, height)
// accepts, at full size when it accepts none. The limit maxPixels and every refusal stay
// those of the full picture.
Result<Image> DecodeJPEGReduced(std::string_view data, int64_t maxPixels,
                                const std::function<bool(int64_t, int64_t, int64_t, int64_t)>& fits);
// The PNG in data decoded as DecodeStill's PNG decoder does, with the same bytes in each
// row, but handed out a row at a time as it is decoded: start(width, height) first
// (false refuses the picture), then row(y, rgba) for each row from the top, its bytes
// valid during the call only; neither may throw. False, with nothing decoded, for an
// interlaced picture, whose rows only come whole with its last pass. The limit
// maxPixels is DecodeStill's; the reason of a refusal is the decoder's own.
Result<bool> DecodePNGRows(std::string_view data, int64_t maxPixels, const std::function<bool(int64_t, int64_t)>& start,
                           const std::function<void(int64_t, const uint8_t*)>& row);
// The PNG read in order through read (up to n bytes into buf; 0 at its end, negative on
// failure) decoded as DecodeStill decodes its bytes, without ever holding them whole:
// the rows come out as the decoder gets to them. None, once only the header was read,
// for an interlaced picture, which only DecodeStill decodes. Refusals and their reasons
// are DecodeStill's.
Result<std::optional<Image>> DecodePNGFrom(const std::function<int64_t(uint8_t* buf, size_t n)>& read,
                                           int64_t maxPixels);
// The PNG in data decoded as DecodeStill does and resampled to the size fit(width,
// height) answers as ScaleCatmullRom resamples the whole picture (the same pixels), but
// through DecodePNGRows, so the whole picture is never held. Where fit keeps the size the
// picture comes back as decoded. Every refusal, reason included, is DecodeStill's.
Result<Image> DecodePNGScaled(std::string_view data, int64_t maxPixels,
                              const std::function<std::pair<int64_t, int64_t>(int64_t, int64_t)>& fit);
// The width and height a recognised header states, without decoding; none when no
// header can be read.
std::optional<std::pair<int64_t, int64_t>> StillHeaderSize(std::string_view data);
// Loads the module these codecs live in, as their first call would; its error is
// what every call then answers.
Status LoadCodecs();
// Baseline JPEG of img at quality (alpha ignored).
Result<std::string> EncodeJPEG(const Image& img, int quality);
// PNG of img at zlib compression level (-1: the default; 1: the fastest).
Result<std::string> EncodePNG(const Image& img, int level = -1);
// Uncompressed RGBA TIFF of img.
Result<std::string> EncodeTIFF(const Image& img);
// GIF of Width x Height palette indices (rows packed) over palette (RGB triples, at
// most 256); transparent is an index or -1.
Result<std::string> EncodeGIF(const std::vector<uint8_t>& indices, int64_t width, int64_t height,
                              const std::vector<uint8_t>& paletteRGB, int transparent);

}  // namespace zar::media
