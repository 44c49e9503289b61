// Package-private: the engine's side of the two indexes of typed documents. The scan
// inspector of every typed extension (its Index hook turns a document into index text
// and file references, so the raw JSON of a document never reaches the full-text
// index) and the rows of the typed-document index types.sqlite: a whole home scan
// (crunchDocs), one changed file (crunchDoc) and removals (dropDoc). Only home-volume
// files are ever written to types.sqlite. TypedDocIndex follows the file index as one
// of its listeners.
//
// Free functions over the engine core. configureScanner and indexTypedDoc read the
// registry under the types read lock at each use; crunchDoc and dropDoc expect the
// main lock held; crunchDocs takes it only to open the type store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/index/listener.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "doctypes/crunch.h"
#include "files/docs/article.h"

namespace zar::files {
class Scanner;
}
namespace zar::doctypes {
class Registry;
}

namespace zar::app {

class Core;

// Sets the scanner's typed extensions and puts the typed-document inspector in place of
// the one named "article"; the others keep their places. A null scanner is left alone.
void configureScanner(const Core& core, files::Scanner* sc);
// The Index hook: index text and file references of a typed document; OK false when
// no type claims the path or the bytes do not parse.
files::ArticleIndexResult indexTypedDoc(const doctypes::Registry* reg, std::string_view root, std::string_view rel,
                                        std::string_view bytes);
// Re-indexes every typed document of a home scan (paths relative to the project
// folder) in batches of 100 and removes every other row; progress(done, path) after
// each path. A cancelled context keeps the batches already written and removes nothing.
Status crunchDocs(Core& core, const base::Context& ctx, const std::vector<std::string>& paths,
                  const std::function<void(int64_t, const std::string&)>& progress);
// Re-indexes one home-volume document; failures leave the previous row (mu_ held).
void crunchDoc(Core& core, std::string_view rel, base::Time modified);
// Removes one home-volume path, or a folder and everything below it (mu_ held).
void dropDoc(Core& core, std::string_view rel, bool prefix);

// The row of a document that is found but cannot be read: its name as title, nothing else.
doctypes::Row nameOnlyRow(std::string_view type_id, std::string_view path, base::Time modified);

// The typed-document index as a listener of the file index: every scanner gets the
// typed-document inspector, a walk's typed documents are indexed in its "types" phase
// (home volume only), Apply's changed and removed home paths follow one by one, and a
// flush of the types purges the view cache. A class over the engine core.
class TypedDocIndex : public IndexListener {
 public:
  explicit TypedDocIndex(Core& core) : core_(core) {}

  void configureScanner(files::Scanner& sc) override;
  void prepareWalk(files::Scanner& sc, const ScanWalk& walk) override;
  void pathIndexedLocked(const IndexedPath& p) REQUIRES(mainLock) override;
  void pathDroppedLocked(const resolvedPath& path, bool prefix) REQUIRES(mainLock) override;
  void cachesFlushed(const CacheFlush& flush) override;

 private:
  Core& core_;
};

}  // namespace zar::app
