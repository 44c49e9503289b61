// The site compile driver: finds the project's site trees (one named tree, or all),
// plans their output folders, and compiles each tree into a fresh stage folder beside
// its export (collections first, then plain pages, then the sitemap), records every
// file it read, and publishes the stage only when the tree compiled whole, none of its
// inputs changed meanwhile and its stamp is written. Also the staleness test of an
// export. Runs on the calling thread, which every callback runs on (only the removal of
// replaced exports runs beside it, see CompileRun); takes no lock: the caller runs one
// compile per project at a time.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/docs/sitetree.h"
#include "site/current.h"
#include "site/out.h"
#include "site/records.h"

namespace zar::site {

// What a compile returns: the fields of a stamp, merged over every tree compiled.
using CompileResult = Stamp;

// Compiles the trees of the project at root (absolute); no result on any error.
Result<CompileResult> Compile(std::string_view root, const CompileOpts& opts);
// A compile that may stop part-way: the trees published before an error stay
// published, so the result merges them and comes with the error.
// The previous exports may still be going away while the caller holds the run: they
// are gone once it is destroyed (or removals.wait() returned).
struct CompileRun {
  CompileResult result;  // Trees is empty when nothing was published
  Status status;
  backupRemoval removals;
  // Project-relative files of the published exports that were kept unchanged from the
  // exports they replaced (the same files, not copies), or kept whole as current.
  std::set<std::string> kept;
  // The records of the exports compiled and published whole, each with its stamp's text,
  // for recordCurrent.
  std::vector<std::pair<currentRecord, std::string>> current;
  // Once the previous exports are gone, records every export published whole as current
  // (site/current.h), so the next compile with nothing changed keeps it.
  void recordCurrent(std::string_view root);
};
CompileRun compileTrees(std::string_view root, const CompileOpts& opts);
// The body of compileTrees: result gathers every tree as it is published; the previous
// exports go through removals when given, else each at once. Exports are kept as
// current, and their records gathered, only with current given.
Status compileInto(std::string_view root, const CompileOpts& opts, CompileResult& result,
                   backupRemoval* removals = nullptr, std::set<std::string>* kept = nullptr,
                   std::vector<std::pair<currentRecord, std::string>>* current = nullptr);
// True when the tree's export (its own or the default folder) is missing or out of date.
bool StaleWithResolve(std::string_view root, std::string_view tree_path, const PathResolver& resolve);

// The tree to compile (checked for its extension), or every .sitetree of the project in
// walk order, outside ignored folders and outside exports.
Result<std::vector<std::string>> listTrees(std::string_view root, std::string_view tree);

// The pages, warnings, items and facets of one tree compiled into its stage.
struct treePages {
  std::vector<Page> pages;
  std::vector<std::string> warnings;
  int64_t items = 0;
  std::vector<std::string> facets;
  // Project-relative files of the export that are the replaced export's own, unchanged.
  std::vector<std::string> kept;
};
// read, when given, is called once every page is compiled (nothing of the project is
// read after it), while the tree's last files and its catalogue are still being written.
Result<treePages> compileTree(std::string_view root, std::string_view stage_abs, std::string_view tree_path,
                              std::string_view out_rel, const files::SiteTree& tree, const CompileOpts& opts,
                              const std::function<void()>& read = nullptr);

// list with every trimmed, non-empty entry of add that it does not hold yet appended.
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& add);

}  // namespace zar::site
