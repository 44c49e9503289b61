// The canvas room: read-only operations on `.canvas` documents of the home index. One
// canvas as a view with every file card's target looked up, the list of indexed
// canvases with node, edge and broken-reference counts, the canvases whose file cards
// point at a path, and the broken file cards of all canvases.
//
// Thread-safe: the main lock is held only while the home index and the
// reference-check environment are taken; reading canvases and index queries run
// without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/docs/canvas.h"
#include "files/refs/backlinks.h"

namespace zar::app {

class Core;
class FileIndex;

// One indexed canvas.
struct CanvasSummary {
  std::string Path;
  std::string Name;
  int64_t Nodes = 0;
  int64_t Edges = 0;
  int64_t Broken = 0;
  base::Time Modified;

  static constexpr auto JsonFields() {
    using json::Field;
    using S = CanvasSummary;
    return json::Fields(Field("path", &S::Path), Field("name", &S::Name), Field("nodes", &S::Nodes),
                        Field("edges", &S::Edges), Field("broken", &S::Broken), Field("modified", &S::Modified));
  }
};

class ProjectCanvases {
 public:
  ProjectCanvases(Core& core, FileIndex& index) : core_(core), index_(index) {}

  // The canvas at path as node and edge views, file targets filled.
  Result<files::CanvasView> Canvas(const base::Context& ctx, std::string_view path);
  // The canvases of the home index outside the excluded volumes, ordered by path.
  Result<std::vector<CanvasSummary>> Canvases(const base::Context& ctx, const std::vector<std::string>& exclude);
  // The canvases whose file cards point at path.
  Result<std::vector<files::CanvasBacklink>> CanvasRefs(const base::Context& ctx, std::string_view path);
  // The broken file cards of every canvas of the home index.
  Result<std::vector<files::BrokenCanvasRef>> BrokenCanvasRefs(const base::Context& ctx);

  // Fills the target of every file node of view in place.
  void resolveCanvas(files::CanvasView& view);

 private:
  Core& core_;
  // Not used while constructing: the index room is built after this one.
  FileIndex& index_;
};

}  // namespace zar::app
