// Resampling of RGBA rasters with the Catmull-Rom kernel (cubic, a = -0.5, support 2,
// widened by the scale factor when shrinking so that every source pixel counts).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "media/image.h"

namespace zar::media {

// A w x h image of transparent black, starting at (0, 0).
Image BlankImage(int64_t w, int64_t h);

// src resampled onto a new w x h image (each side at least 1), replacing every
// destination pixel. Colours are filtered premultiplied, so transparent pixels lend no
// colour to their neighbours. A source with an empty side gives a blank image.
Image ScaleCatmullRom(const Image& src, int64_t w, int64_t h);

}  // namespace zar::media
