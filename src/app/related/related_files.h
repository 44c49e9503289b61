// The related-files room: for one file, the other files that relate to it, each once
// and under the first way that found it: similar by content (vector indexes), the
// canvases and typed documents that reference it, and the files sharing one of its own
// tags. Only an empty path is an error; a way that fails adds nothing.
//
// Thread-safe: keeps no state; each way takes whatever locks its room takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

class Core;
class ProjectCanvases;
class ProjectRefs;
class ProjectTags;
class ProjectVectors;

// One related file and the way it was found ("vector", "canvas", "article", "tag").
struct RelatedHit {
  std::string Path;
  std::string Via;
  std::optional<double> Distance;  // "vector" only: smaller is nearer
  std::string Label;               // the canvas node, the document's block or the tag's name

  bool operator==(const RelatedHit&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &RelatedHit::Path), Field("via", &RelatedHit::Via),
                        Field("distance", &RelatedHit::Distance, json::OmitEmpty),
                        Field("label", &RelatedHit::Label, json::OmitEmpty));
  }
};

class RelatedFiles {
 public:
  RelatedFiles(Core& core, ProjectCanvases& canvases, ProjectRefs& refs, ProjectTags& tags, ProjectVectors& vectors)
      : core_(core), canvases_(canvases), refs_(refs), tags_(tags), vectors_(vectors) {}

  // The files related to path, never path itself; empty when none. Fails only with
  // "path escapes project root" for an empty path.
  Result<std::vector<RelatedHit>> Related(const base::Context& ctx, std::string_view path);

 private:
  // Up to 8 files nearest in meaning, from the vector index covering the file's folder.
  std::vector<RelatedHit> similarByContent(const base::Context& ctx, std::string_view path);

  Core& core_;
  // Not used while constructing: these rooms may be built after this one.
  ProjectCanvases& canvases_;
  ProjectRefs& refs_;
  ProjectTags& tags_;
  ProjectVectors& vectors_;
};

}  // namespace zar::app
