// Decoding an image file for the encoders and classifiers: JPEG, PNG, GIF (first
// frame), BMP, TIFF and WebP, chosen by the file's extension (unknown extensions by
// content), refusing files and pictures too large to be worth embedding before any
// pixel is decoded. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace zar::embed {
// The raster an image encoder takes.
struct Image : media::Image {};
}  // namespace zar::embed

namespace zar::vision {

inline const Sentinel ErrUnsupportedRaster{"vision: unsupported raster"};

inline constexpr int64_t kMaxRasterFileBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxRasterPixels = 33'554'432;

// The picture in the file at path. A failure to inspect or open the file is returned
// as it is; every other refusal or decoding failure is ErrUnsupportedRaster.
Result<embed::Image> DecodeRaster(const std::string& path);
// The picture in data, decoded as ext (lower case, with its dot; anything else: by content).
Result<embed::Image> decodeRaster(std::string_view data, std::string_view ext);

}  // namespace zar::vision
