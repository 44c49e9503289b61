// Package-private: a JPEG as a complete one-page PDF 1.4, the JPEG embedded unchanged as
// a DCT image at 96 pixels per inch, written byte by byte; and the pixel size of a JPEG
// read from its frame header. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::convert {

struct jpegDims {
  int64_t Width = 0;
  int64_t Height = 0;
  bool OK = false;  // a baseline, extended or progressive frame header with both sides non-zero
};

// The size from the first SOF0/SOF1/SOF2 marker, walking the marker segments.
jpegDims jpegSize(std::string_view jpeg);
// The PDF; ErrNothingToConvert when jpegSize finds no size.
zar::Result<std::string> wrapJPEGPage(std::string_view jpeg);

}  // namespace zar::convert
