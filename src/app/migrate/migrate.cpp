// Path migration: the bare (home-relative) paths still held by the shared index's
// reference tables, by the documents it indexes and by the side stores are rewritten
// into the volume form "@home/...". An explicit maintenance run under mu_; each step
// commits on its own and rewrites only what still lacks the volume form.
#include "app/migrate/path_migration.h"
#include "app/core/core.h"
#include "app/core/side_store.h"
#include "files/refs/migrate_paths.h"
#include "files/index/paths.h"
#include "files/index/store.h"

namespace zar::app {

namespace {

// Each step fills a whole record of its own (zeros outside its counters).
void addCounts(files::PathMigrateCounts& sum, const files::PathMigrateCounts& c) {
  sum.CanvasRefs += c.CanvasRefs;
  sum.ArticleRefs += c.ArticleRefs;
  sum.LinkRefs += c.LinkRefs;
  sum.Tags += c.Tags;
  sum.Folders += c.Folders;
  sum.Bindings += c.Bindings;
  sum.Objects += c.Objects;
  sum.Vectors += c.Vectors;
  sum.CanvasJSON += c.CanvasJSON;
  sum.ArticleJSON += c.ArticleJSON;
  sum.LinkJSON += c.LinkJSON;
  sum.SiteTreeJSON += c.SiteTreeJSON;
  sum.LayoutJSON += c.LayoutJSON;
}

}  // namespace

Result<files::PathMigrateCounts> PathMigration::MigratePaths(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto lk = core_.lock();
  return migratePathsLocked(ctx);
}

Result<files::PathMigrateCounts> PathMigration::migratePathsLocked(const base::Context& /*ctx*/) {
  auto st = core_.ensureStore(true);
  if (!st) return Fail(st.error());
  files::PathMigrateCounts counts;
  files::PathMigrateCounts refs;
  ZAR_CHECK(files::MigrateRefTargets(**st, refs));
  addCounts(counts, refs);
  // Home as the engine holds it, then every configured row in order; virtual rows have
  // no folder and contribute no documents.
  std::vector<files::VolumeRoot> roots{files::VolumeRoot{"home", core_.Root}};
  for (const auto& v : core_.cfgLocked().Volumes) roots.push_back(files::VolumeRoot{v.ID, v.Path});
  files::PathMigrateCounts docs;
  ZAR_CHECK(files::MigrateDocumentJSON(**st, core_.Root, roots, docs));
  addCounts(counts, docs);
  // Each side store adds its own counters (tags, folders, bindings, objects, vectors).
  files::PathMigrateCounts side;
  ZAR_CHECK(core_.sideStores().migratePathsLocked(side));
  addCounts(counts, side);
  return counts;
}

}  // namespace zar::app
