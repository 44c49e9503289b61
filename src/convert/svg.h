// Package-private: SVG drawings as raster images. A first strict XML reading refuses
// what the rasteriser cannot draw (text, filters, foreign objects) and finds the pixel
// size; the drawing itself runs in the SVG module, loaded on first use, with no access
// to anything outside the document. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "convert/markup.h"
#include "media/image.h"

struct zar_convert_native;

namespace zar::convert {

// The SVG module's table, loaded on the first call, or why it cannot be loaded.
const zar::Result<const zar_convert_native*>& svgModule();

// The drawing of the SVG file at path into a transparent RGBA image of its own size.
zar::Result<media::Image> decodeSVG(const std::string& path);
// Width and height in pixels from the first svg element (0, 0 when not found), or the
// refusal of a document that is not well-formed or uses what cannot be drawn.
zar::Result<std::pair<int64_t, int64_t>> inspectSVG(std::string_view data);

// The pixel size from the width and height, else from the view box.
std::pair<int64_t, int64_t> svgPixels(double width, double height, double vbWidth, double vbHeight);
// v rounded half away from zero; below 1 gives 0.
int64_t roundSVG(double v);
// Whether a style attribute sets the filter property.
bool styleHasFilter(std::string_view style);

}  // namespace zar::convert
