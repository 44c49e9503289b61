// The boxes and links of the canvas and site tree drawings, from the documents' nodes
// and edges. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "files/docs/canvas.h"
#include "files/docs/sitetree.h"
#include "thumbs/card.h"

namespace zar::app {

// One box per canvas node, in node order.
std::vector<thumbs::CanvasBox> canvasBoxes(const std::vector<files::CanvasNode>& nodes);
// One link per edge whose two nodes exist, between the anchors of their sides.
std::vector<thumbs::CanvasLink> canvasLinks(const files::Canvas& c);
// The point of a node's side ("top", "bottom", "left", "right"; any other: the centre).
std::pair<int64_t, int64_t> nodeAnchor(const files::CanvasNode& n, std::string_view side);
// One 200 x 72 box per site tree node ("page" for an untyped one).
std::vector<thumbs::CanvasBox> siteTreeBoxes(const std::vector<files::SiteTreeNode>& nodes);
// Parent links (bottom middle to top middle), then edge links (right middle to left middle).
std::vector<thumbs::CanvasLink> siteTreeLinks(const files::SiteTree& t);

}  // namespace zar::app
