// Paged sources: a PDF is many pages, a still image (JPEG, PNG, GIF, BMP, TIFF, WebP)
// exactly one. Page counts, geometry, classification, text and drawing as PNG, for the
// plugin host's page calls. Each function takes the project root and uses that
// project's engines; stills are decoded in the process and use no engine. Extensions
// carry their leading dot and are trimmed and compared in lower case.
// Thread-safe: any number of callers at once (PDF work is bounded by the project's pool).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "media/engines.h"

namespace zar::media {

// DPI above which RasterPagePNG refuses, and the most pixels of the picture it makes.
inline constexpr int64_t kMaxRasterDPI = 300;
inline constexpr int64_t kMaxRasterPixels = 16777216;
// The text limit of ClassifyPageAt.
inline constexpr int64_t kClassifyTextLimit = 65536;
// A still image is read whole and only up to this size.
inline constexpr size_t kMaxStillBytes = size_t(128) << 20;

// Pages of the source: a PDF's count; 1 for a still (a TIFF only once it decodes,
// others without reading the file); 0 and ErrNothingToExtract for anything else.
Result<int64_t> PageCount(std::string_view root, const std::string& path, std::string_view ext);
// Geometry of page index (PDF pages at 96 DPI; a still's own size, page 0 only).
Result<PageInfo> PageInfoAt(std::string_view root, const std::string& path, std::string_view ext, int64_t index);
// The geometry with whether the page has a non-blank text layer (PDFs) and whether it
// looks like a raster (its opposite; always for stills).
Result<PageClass> ClassifyPageAt(std::string_view root, const std::string& path, std::string_view ext, int64_t index);
// The text of a PDF page, at most kPDFTextLimit bytes; not OK for other sources.
PDFTextResult ExtractTextPage(std::string_view root, const std::string& path, std::string_view ext, int64_t index);
// Page index as PNG bytes drawn at dpi (0 or less: 96; above 300 refused). A page
// whose size at dpi exceeds kMaxRasterPixels is refused; a still keeps its own size.
// ctx is looked at before and after the drawing.
Result<std::string> RasterPagePNG(const base::Context& ctx, std::string_view root, const std::string& path,
                                  std::string_view ext, int64_t index, int64_t dpi);

// Package-private (media and its tests).
bool isStillPageExt(std::string_view ext);
// The still at path decoded; the decoder's error when it does not decode.
Result<Image> stillDecode(const std::string& path);
// img (RGBA) as PNG bytes, compressed at zlib level (-1: its default) with a filter per row.
Result<std::string> encodePNG(const Image& img, int level = -1);

}  // namespace zar::media
