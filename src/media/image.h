// The raster image the media engines hand out and take in: 8-bit RGBA pixels (not
// premultiplied) inside bounds that need not start at (0, 0), rows Stride bytes apart.
// A plain value: copy it, move it, share it read-only between threads.
#pragma once

#include <cstdint>
#include <vector>

namespace zar::media {

struct Image {
  // Bounds: the pixel at (MinX, MinY) is the first one stored.
  int64_t MinX = 0;
  int64_t MinY = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Stride = 0;        // bytes from one row to the next, at least 4 × Width
  std::vector<uint8_t> Pix;  // Height rows of Stride bytes (the last row may be just 4 × Width)

  // The four bytes of the pixel at (x, y), inside the bounds.
  const uint8_t* At(int64_t x, int64_t y) const {
    return Pix.data() + (y - MinY) * Stride + (x - MinX) * 4;
  }
};

}  // namespace zar::media
