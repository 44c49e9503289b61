// Conversion runs: one file converted along its hop into one target format, in memory.
// Run never writes a file; writing the result is the caller's business.
// Thread-safe: Run keeps no state; the project's engines bound the work they are given.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "convert/formats.h"
#include "media/image.h"

namespace zar::convert {

// Largest still source file, and most pixels of a decoded still or drawing.
inline constexpr int64_t kMaxSourceBytes = 536870912;
inline constexpr int64_t kMaxPixels = 125829120;
inline constexpr int kJPEGQuality = 90;
inline constexpr int kDefaultDPI = 96;
inline constexpr int kMaxDPI = 600;

struct Options {
  int MaxEdge = 0;  // longest side of a raster or video result; 0 or less: no bound
  int Page = 0;     // 1-based page of a PDF source; 0 or less: the first
  int DPI = 0;      // PDF rendering resolution; 0 or less: 96, at most 600
};

// The converted file and its size facts; every field empty on failure.
struct Result {
  std::string Data;
  std::string Type;  // MIME type of the target
  convert::Hop Hop;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;  // seconds
  int64_t Bitrate = 0;  // bits per second
};

// Converts the file at source into target with the engines of the project at root.
zar::Result<Result> Run(const base::Context& ctx, const std::string& root, const std::string& source,
                        const Format& target, Options opts);

// Package-private (convert and its tests).
int pageIndex(const Options& o);
int dpi(const Options& o);
// img scaled down (Catmull-Rom) so that no side exceeds edge (the result then starts
// at (0, 0)); handed back as it is when within it or when edge is 0 or less. Pass an
// rvalue to keep a large frame from being copied. The encoders read rows by stride and
// never the bounds' start, so no step needs a frame moved to (0, 0).
media::Image bound(media::Image img, int64_t edge);
// img drawn over opaque white, in place; an opaque image comes back as it is.
media::Image flatten(media::Image img);
// The built-in still decoder: path read and decoded by the decoder of from.
zar::Result<media::Image> decodeStill(const std::string& path, const Format& from);
// img in the target format (webp through the project's FFmpeg engine).
zar::Result<std::string> encode(const std::string& root, media::Image img, const Format& to);
// BMP (32-bit with alpha when img is not opaque, else 24-bit), img starting at (0, 0).
std::string encodeBMP(const media::Image& img);
// GIF: img's own colours when it has at most 256 (with at most one fully transparent
// one), else the fixed Plan 9 palette with Floyd-Steinberg error diffusion.
zar::Result<std::string> encodeGIF(const media::Image& img);

}  // namespace zar::convert
