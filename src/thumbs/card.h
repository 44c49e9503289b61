// Thumbnails of files that are not pictures: cards (a title in a grey band over up to
// twelve lines of text, in a 7 x 13 bitmap font) and canvas drawings (the boxes and links
// of a canvas scaled into the card). Every drawing is a 256 x 256 JPEG of quality 80.
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image.h"

namespace zar::thumbs {

// A box of a canvas, in canvas coordinates; Kind "group", "file", "link" or another.
struct CanvasBox {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  std::string Kind;
};

// A straight link between two canvas points.
struct CanvasLink {
  int64_t X1 = 0;
  int64_t Y1 = 0;
  int64_t X2 = 0;
  int64_t Y2 = 0;
};

// The card of title over lines (the first twelve), as JPEG bytes.
Result<std::string> DrawCard(std::string_view title, const std::vector<std::string>& lines);
// Up to n (at least one) first lines of the text file at path. A file that is not text
// (invalid UTF-8 or a NUL) or holds no line gives ErrNoThumbnail; a line of 8,192 bytes
// or more stops the reading with an error, returned with the lines read before it.
struct Lines {
  std::vector<std::string> lines;
  Status err;  // why the reading broke off, if it did
};
Result<Lines> FirstLines(const std::string& path, int n);
// The drawing of a canvas's boxes and links, as JPEG bytes.
Result<std::string> DrawCanvas(const std::vector<CanvasBox>& boxes, const std::vector<CanvasLink>& links);

// Package-private (thumbs and its tests).
struct Bounds {
  int64_t minX, minY, maxX, maxY;
};
// text with tabs as two spaces, cut to limit code points (the last one "…") when longer.
std::string clip(std::string_view text, size_t limit);
void paintCardBackground(media::Image& img);
Bounds canvasBounds(const std::vector<CanvasBox>& boxes, const std::vector<CanvasLink>& links);
// The canvas-to-pixel mapping of a drawing.
struct Transform {
  int64_t minX = 0, minY = 0;
  double scale = 1;
  std::pair<int64_t, int64_t> operator()(int64_t x, int64_t y) const;
};
// The transform of a drawing of bounds b: fitted whole into the card below the band.
Transform canvasTransform(const Bounds& b);
void fillBox(media::Image& img, const CanvasBox& box, const Transform& t, const uint8_t rgb[3]);
void strokeLine(media::Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, const uint8_t rgb[3]);
// A new card image with the background painted.
media::Image newCard();

}  // namespace zar::thumbs
