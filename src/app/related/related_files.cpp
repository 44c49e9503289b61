// The ways one file relates to others, merged in a fixed order: content, canvases,
// typed documents, tags.
#include "app/related/related_files.h"

#include <set>

#include "app/canvas/project_canvases.h"
#include "app/core/core.h"
#include "app/refs/project_refs.h"
#include "app/tags/project_tags.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/similar.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::app {
namespace {

// Files similar by content listed at most.
constexpr int kSimilarFiles = 8;

}  // namespace

std::vector<RelatedHit> RelatedFiles::similarByContent(const base::Context& ctx, std::string_view path) {
  auto [index, found] = vectors_.IndexCovering(parentDirRel(path));
  if (!found) return {};
  // A file the index does not hold, or an index that cannot be read, only finds nothing.
  auto hits = vectors_.SearchSimilar(ctx, index.ID, path, kSimilarFiles);
  if (!hits) return {};
  std::vector<RelatedHit> out;
  out.reserve(hits->size());
  for (const vectors::Hit& h : *hits) out.push_back(RelatedHit{h.Path, "vector", h.Distance, ""});
  return out;
}

Result<std::vector<RelatedHit>> RelatedFiles::Related(const base::Context& ctx, std::string_view path_in) {
  const std::string path = files::MustSlash(path_in);
  if (path.empty()) return Fail(files::ErrPathEscapes);

  // The file is known by the form the caller used and by its canonical volume path,
  // which is how the references and tags name it: neither form lists it as related.
  std::set<std::string> seen{path};
  if (auto rp = core_.resolveIO(path)) seen.insert(rp->canonical);
  std::vector<RelatedHit> out;
  auto add = [&](RelatedHit hit) {
    if (seen.insert(hit.Path).second) out.push_back(std::move(hit));
  };

  for (RelatedHit& hit : similarByContent(ctx, path)) add(std::move(hit));
  if (auto canvases = canvases_.CanvasRefs(ctx, path)) {
    for (const auto& ref : *canvases) add(RelatedHit{ref.Path, "canvas", std::nullopt, ref.Node});
  }
  if (auto docs = refs_.TypeRefs(ctx, "", path)) {
    for (const auto& ref : *docs) add(RelatedHit{ref.Path, "article", std::nullopt, ref.Block});
  }
  if (auto tags = tags_.TagsFor(ctx, path)) {
    for (const auto& tag : *tags) {
      if (!tag.Direct) continue;
      auto collection = tags_.TagCollection(ctx, tag.ID, {});
      if (!collection) continue;
      for (const auto& rec : collection->Files) add(RelatedHit{rec.Path, "tag", std::nullopt, tag.Name});
    }
  }
  return out;
}

}  // namespace zar::app
