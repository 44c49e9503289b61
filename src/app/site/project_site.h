// The site room: the engine's site operations. Compiles site trees one compile at a
// time (in this engine, and across processes through .zevarizov/site-compile.lock)
// with the engine's callbacks for typed documents, link collections and volume paths,
// publishes the running compile's state, and afterwards brings the file index in line
// with the new exports; tells whether a tree's export is present and up to date; maps a
// path to a file inside an export for the site route; lists the typed documents of a
// collection; renders live pages (by tree or by [[sites]] host binding) through the
// engine's one live cache, which every index event empties, and writes tree snapshots.
//
// Thread-safe. compile_mu_ is a leaf lock guarding only compile_op_; it is never held
// while calling out. A compile renders the documents of a collection on a few threads
// of its own (the type room is thread-safe), joined before the listing is answered, and
// resolves the paths of its inputs on the few threads that digest them (the core is
// thread-safe). forgetExport holds the main lock for its whole work; the compile's
// callbacks take the engine's locks through the rooms they call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/site/kept_plays.h"
#include "app/site/staged_pages.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "site/assemble.h"
#include "site/compile.h"
#include "site/live.h"
#include "site/out.h"
#include "site/records.h"
#include "site/snapshots.h"

namespace zar::app {

class Core;
class FileIndex;
class ProjectLinks;
class ProjectReads;
class ProjectTypes;
class ProjectSync;

// The running compile as the status route shows it.
struct CompileOperation {
  std::string Tree;
  std::string Out;
  std::string Phase;  // "preparing", "compiling", "publishing", then "indexing"
  int64_t Completed = 0;
  int64_t Total = 0;
  int64_t Pages = 0;
  base::Time StartedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using O = CompileOperation;
    return json::Fields(Field("tree", &O::Tree, OmitEmpty), Field("out", &O::Out, OmitEmpty),
                        Field("phase", &O::Phase), Field("completed", &O::Completed), Field("total", &O::Total),
                        Field("pages", &O::Pages), Field("startedAt", &O::StartedAt));
  }
};

// Whether a tree's export exists and is up to date, and the compile running meanwhile.
struct CompileStatus {
  bool Present = false;
  bool Stale = false;
  std::string Out;
  site::Stamp Stamp;  // an empty stamp when none could be read
  std::optional<CompileOperation> Operation;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = CompileStatus;
    return json::Fields(Field("present", &S::Present), Field("stale", &S::Stale), Field("out", &S::Out, OmitEmpty),
                        Field("stamp", &S::Stamp), Field("operation", &S::Operation, OmitEmpty));
  }
};

// What a compile gives: the merged result of the trees it published and its error.
// A compile that fails after publishing some trees keeps them in result (their pages
// are indexed); an indexing failure comes with the full result.
struct CompileOutcome {
  site::CompileResult result;
  Status status;
};

// One live request as a server or the command line gives it.
struct LiveRequest {
  std::string Tree;    // empty: chosen by the [[sites]] binding of Host
  std::string Path;    // URL path inside the site
  std::string Prefix;  // URL prefix the site is mounted under
  base::Time AsOf;     // zero: none given
  std::string Host;    // the request's Host (a port allowed); empty from the command line
  int64_t Page = 0;    // below 1: none given
  std::string Snapshot;
  std::string Query;  // the raw URL query, one leading "?" allowed
};

// The first [[sites]] row naming host (spaces, letter case and a port ignored; a row
// host written with a port never matches) with a tree that is not blank.
std::optional<config::SiteBind> SiteForHost(std::string_view host, const std::vector<config::SiteBind>& sites);

class ProjectSite {
 public:
  ProjectSite(Core& core, FileIndex& index, ProjectReads& reads, ProjectTypes& types, ProjectLinks& links,
              ProjectSync& sync);

  // compileContext with a context that is never cancelled and no progress callback.
  CompileOutcome Compile(std::string_view tree, std::string_view out);
  // Compiles one tree (or every tree when tree is empty) into out (or each tree's own
  // folder), then forgets the previous exports in the index and indexes the new pages.
  // A second compile meanwhile, here or in another process, fails at once with
  // ErrCompileRunning.
  CompileOutcome compileContext(const base::Context& ctx, std::string_view tree, std::string_view out,
                                std::function<void(const site::Progress&)> progress);
  // Whether the tree's own export is present and up to date; never fails.
  app::CompileStatus CompileStatus(std::string_view tree);
  // The absolute path of an export file for the site route; whether it exists is left
  // to the caller.
  Result<std::string> SiteFile(std::string_view path);
  // Rewrites the pages of an existing export (named by its tree or its folder; empty:
  // the project's only export) from its publish bundle.
  Result<site::AssembleResult> Assemble(std::string_view target);
  // One request of the site player on an existing export: the page's URL path with its
  // raw query text (one leading "?" allowed). Answered through the kept export of an
  // export folder when it can be (keptPlays), else by a player opened for the request.
  Result<site::LiveResult> Play(std::string_view target, std::string_view page, std::string_view query);
  // The typed documents of a collection: of one type and status, inside a folder, or
  // the targets of the link files in a folder (source "links").
  Result<std::vector<site::CollectDoc>> collectDocs(const base::Context& ctx, std::string_view type,
                                                    std::string_view status, std::string_view folder,
                                                    std::string_view source,
                                                    const std::function<void(std::string_view)>& warn);

  // One live page, file or refusal; the error explains a 400, 404 or 500 and comes with
  // the result. Explicit request fields win over the query's page, asof and snapshot.
  site::LiveAnswer Live(const LiveRequest& req);
  // A snapshot of the tree's current file, stamped now.
  Result<site::Snapshot> SnapshotSite(std::string_view tree);
  // The [[sites]] rows of the configuration, copied.
  std::vector<config::SiteBind> siteBindings() const;
  // The engine's live cache.
  site::Cache& liveCache() { return *live_cache_; }

  // The output folders a compile wrote, without repeats: the result's out, then each
  // compiled tree's own folder (the named tree's only when no out was passed).
  static std::vector<std::string> compileOuts(std::string_view root, std::string_view tree, std::string_view out,
                                              const site::CompileResult& result);
  // Removes what the engine knows of an output folder's previous content: its index
  // rows, known folders, tags, thumbnails, covers and typed-document rows. Never fails.
  // The rows of keep (stored paths of files the new export holds unchanged, the same
  // files the rows describe) stay, so indexing them again costs a look at each.
  void forgetExport(std::string_view out, const std::set<std::string>& keep = {});

 private:
  // The first home scan run by a compile's document list (site.cpp).
  struct homeScan;
  // The options of one compile over the engine's callbacks; scan is the compile's own.
  site::CompileOpts compileOptions(const base::Context& ctx, std::string_view tree, std::string_view out,
                                   std::function<void(const site::Progress&)> progress,
                                   const std::shared_ptr<homeScan>& scan);
  // Whether the home volume's scan summary is in the index (any failure answers no).
  bool homeScanned();
  // The pages of result indexed after its exports are forgotten, those whose rows pending
  // wrote while they were staged told of; Apply's error.
  Status indexExports(std::string_view tree, std::string_view out, const site::CompileResult& result,
                      const std::set<std::string>& kept, stagedPages& pending);
  // Renders the documents at paths as the type; one answer per path, in order.
  using RenderMany =
      std::function<std::vector<Result<std::string>>(std::string_view type, const std::vector<std::string>& paths)>;
  // collectDocs with the kept documents' texts rendered by render; on_listed, when
  // given, is told the kept documents before their texts are rendered.
  Result<std::vector<site::CollectDoc>> collectRendered(
      const base::Context& ctx, std::string_view type, std::string_view status, std::string_view folder,
      std::string_view source, const std::function<void(std::string_view)>& warn, const RenderMany& render,
      const std::function<void(const std::vector<site::CollectDoc>&)>& on_listed = nullptr);
  // A project path to its absolute path, the way compiles and staleness tests resolve.
  Result<std::string> resolveAbs(std::string_view path);
  // Public object URLs come with remote volumes; until then no file has a pushed copy
  // and this answers empty.
  std::string publicObjectURL(std::string_view path);

  Core& core_;
  FileIndex& index_;
  ProjectReads& reads_;
  ProjectTypes& types_;
  ProjectLinks& links_;
  ProjectSync& sync_;

  // The RenderDoc and ListDocs hooks of live renders, on a context never cancelled.
  void liveHooks(site::LiveOpts& opts);

  // Shared with the event hub, which drops it on every index event; locks itself.
  std::shared_ptr<site::Cache> live_cache_ = std::make_shared<site::Cache>();
  // The player server's exports and pages between requests; locks itself.
  keptPlays kept_plays_;

  // The running compile, absent when none runs; guarded by compile_mu_ (a leaf lock).
  std::mutex compile_mu_;
  std::optional<CompileOperation> compile_op_;
};

}  // namespace zar::app
