// Stored-path migration: bare (home-relative) paths rewritten into the stored form
// "@<volume>/<rel>", in the target columns of the reference tables of one index store
// and in the file references of the documents and link files that store lists. Safe
// to run again: a second run finds nothing to change. The caller (the engine) runs
// both store steps under its main lock; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/paths.h"

namespace zar::files {

class Store;
struct Canvas;
struct Article;
struct SiteTree;
struct Layout;

// What one migration step changed. Each store step fills the whole record: its own
// counters and zero everywhere else; the engine sums the records of its steps.
struct PathMigrateCounts {
  int64_t CanvasRefs = 0;
  int64_t ArticleRefs = 0;
  int64_t LinkRefs = 0;
  int64_t Tags = 0;
  int64_t Folders = 0;
  int64_t Bindings = 0;
  int64_t Objects = 0;
  int64_t Vectors = 0;
  int64_t CanvasJSON = 0;
  int64_t ArticleJSON = 0;
  int64_t LinkJSON = 0;
  int64_t SiteTreeJSON = 0;
  int64_t LayoutJSON = 0;

  bool operator==(const PathMigrateCounts&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using C = PathMigrateCounts;
    return json::Fields(Field("canvasRefs", &C::CanvasRefs), Field("articleRefs", &C::ArticleRefs),
                        Field("linkRefs", &C::LinkRefs), Field("tags", &C::Tags), Field("folders", &C::Folders),
                        Field("bindings", &C::Bindings), Field("objects", &C::Objects),
                        Field("vectors", &C::Vectors), Field("canvasJson", &C::CanvasJSON),
                        Field("articleJson", &C::ArticleJSON), Field("linkJson", &C::LinkJSON),
                        Field("siteTreeJson", &C::SiteTreeJSON), Field("layoutJson", &C::LayoutJSON));
  }
};

// Rewrites the bare targets of canvas_refs, article_refs and link_refs in one write
// transaction. An article row's target becomes the indexed file it names beside its
// document or at its volume root, and otherwise the home path of the bare text. On
// failure nothing changes and every counter is zero.
Status MigrateRefTargets(Store& store, PathMigrateCounts& counts);
// Rewrites the bare references inside the canvases, articles and notes, site trees,
// layouts and managed link files of every volume in roots (in order). Unreadable,
// invalid or unwritable files are skipped. A failure to list a volume's rows returns
// the error with every counter zero; files rewritten before it stay rewritten.
Status MigrateDocumentJSON(const Store& store, std::string_view project, const std::vector<VolumeRoot>& roots,
                           PathMigrateCounts& counts);

// The value in stored form when it is bare and can be stored; false when unchanged.
bool migrateStoredRef(std::string& value);

// The `file` of every file node; the number rewritten.
int MigrateCanvasPaths(Canvas& c);
// The `file` of every file block of the article at the volume-relative rel under the
// volume's root: the stored path of the existing file it names (the article's folder
// first, then the volume root), else the home path of the bare value. The number
// rewritten.
int MigrateArticlePaths(Article& a, std::string_view volume, std::string_view root, std::string_view rel);
// Every folder and file value of the nodes and edge conditions; the number rewritten.
int MigrateSiteTreePaths(SiteTree& t);
// The `file` of every asset; the number rewritten.
int MigrateLayoutPaths(Layout& l);

}  // namespace zar::files
