// Pixel sizes of still images from their first bytes alone: JPEG, PNG, GIF, BMP, TIFF
// and WebP, recognised by signature rather than by name. Only headers are read, never
// pixel data, and every read is bounds-checked. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zar::files {

// The header facts of one image.
struct ImageSize {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string_view Format;  // "jpeg", "png", "gif", "bmp", "tiff" or "webp"
};

// The pixel size announced by the header in head, or nothing when no decoder knows
// the signature or the header is cut short or malformed.
std::optional<ImageSize> DecodeImageSize(std::string_view head);

}  // namespace zar::files
