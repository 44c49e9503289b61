// Resampling of RGBA rasters with the Catmull-Rom kernel (cubic, a = -0.5, support 2,
// widened by the scale factor when shrinking so that every source pixel counts).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "media/image.h"

namespace zar::media {

// A w x h image of transparent black, starting at (0, 0).
Image BlankImage(int64_t w, int64_t h);

// src resampled onto a new w x h image (each side at least 1), replacing every
// destination pixel. Colours are filtered premultiplied, so transparent pixels lend no
// colour to their neighbours. A source with an empty side gives a blank image.
Image ScaleCatmullRom(const Image& src, int64_t w, int64_t h);

// The same resampling fed one source row at a time, top to bottom, for a decoder that
// hands out rows as it goes: only the rows the kernel spans are held, never the whole
// source, and feeding every row of src gives exactly ScaleCatmullRom(src, w, h). Feed
// allocates nothing, so it may run inside a decoder's callback.
class RowScaler {
 public:
  // srcWidth and srcHeight at least 1; w and h are raised to 1.
  RowScaler(int64_t srcWidth, int64_t srcHeight, int64_t w, int64_t h);
  ~RowScaler();
  RowScaler(RowScaler&&) noexcept;
  RowScaler& operator=(RowScaler&&) noexcept;

  // The next source row, srcWidth RGBA pixels; rows past srcHeight are ignored.
  void Feed(const uint8_t* rgba) noexcept;
  // The w x h picture; destination rows whose source rows were never fed stay blank.
  Image Finish() &&;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zar::media
