// The Engine: the one application object of an open project. The command line and the
// HTTP server reach the project only through it. It keeps Open and Close, the
// configuration copy and the main lock; every feature is a part reached through an
// accessor (Index(), Volumes(), Reads()...), each a class over the engine core
// (app/core/core.h). Open runs the parts' open steps in a fixed order, Close their close
// steps in the reverse order within one deadline.
//
// Thread-safe: one engine is shared by every thread of the process (held by
// shared_ptr). Lock order: close_mu_ (held for the whole of Close), then the core's
// load_mu_, then the main lock, then the catalogue lock; the other locks are leaves.
// Methods whose names end in `Locked` expect the main lock held (take it with lock()).
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/activity/project_activity.h"
#include "app/agent/work_packages.h"
#include "app/binary/binary_transactions.h"
#include "app/canvas/project_canvases.h"
#include "app/convert/project_convert.h"
#include "app/copies/staged_copies.h"
#include "app/core/core.h"
#include "app/covers/project_covers.h"
#include "app/editing/project_editing.h"
#include "app/engine_parts.h"
#include "app/events/hub.h"
#include "app/fileops/file_operations.h"
#include "app/host/project_host.h"
#include "app/index/file_index.h"
#include "app/links/project_links.h"
#include "app/llms/project_llms.h"
#include "app/stats/project_stats.h"
#include "app/menus/project_menus.h"
#include "app/meta/project_meta.h"
#include "app/migrate/path_migration.h"
#include "app/moves/project_moves.h"
#include "app/reads/project_reads.h"
#include "app/refs/project_refs.h"
#include "app/related/related_files.h"
#include "app/save/project_saves.h"
#include "app/search/project_search.h"
#include "app/shell/project_shell.h"
#include "app/site/project_site.h"
#include "app/tags/project_tags.h"
#include "app/thumbs/project_thumbs.h"
#include "app/trash/project_trash.h"
#include "app/types/project_types.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"
#include "app/watch/watch.h"
#include "app/wopi/wopi_files.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace zar::applog {
class Logger;
}
namespace zar::doctypes {
class Registry;
}

namespace zar::app {

// The deadline that Close shares between all its waits unless setCloseTimeout set one.
inline constexpr base::Duration kCloseTimeout = std::chrono::seconds(15);

// How Open sets an engine up.
struct EngineOptions {
  // The engine serves a command that only reads, in a project this user may not be
  // allowed to write (another user's, a read-only copy): reads open the index files
  // read-only, and the first write reopens a file read-write.
  bool ForReading = false;
  // With ForReading: the command's reads touch most index pages once (a search page:
  // doclists, the hits' rows, the overflow chains of their bodies), so the index files
  // are read through a small page cache rather than mapped. A command that goes over
  // the same pages again and again (the statistics behind the media listing) keeps the
  // mapping, where a page costs a fault once and nothing after.
  bool ReadsPagesOnce = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the project whose folder (holding .zevarizov) is root. Opens no store: the
  // index, its shards and the side stores open on first use.
  static Result<std::shared_ptr<Engine>> Open(const std::string& root, const EngineOptions& opts = {});
  // Finds the project (root_option when not empty, else the nearest ancestor of
  // working_dir holding .zevarizov) and opens it.
  static Result<std::shared_ptr<Engine>> Discover(const std::string& working_dir, const std::string& root_option,
                                                  const EngineOptions& opts = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The ordered shutdown within one deadline. A wait that reaches the deadline returns
  // its error with every store still open; a later Close starts over. Idempotent.
  Status Close();

  // Absolute path of the project folder.
  const std::string Root;

  // A copy of the engine's configuration.
  config::Config ConfigSnapshot() const;
  // The configuration as last changed, shared: cheap enough for every request.
  std::shared_ptr<const config::Config> ConfigView() const;
  // Sets (or clears, with null) the project log that LogEvent forwards to.
  void SetLog(std::shared_ptr<applog::Logger> log);
  // Forwards one event to the project log; does nothing without one.
  void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv = {});
  // Rebuilds the document type registry (built-in plus project types) and purges the
  // typed-document view cache; on failure the previous registry stays.
  Status ReloadTypes();
  // Asks the plugin host to prepare the package runtimes of enabled plugins.
  void WarmPackageRuntimes();
  // Makes a pool of `worker` children the job runner, unless [jobs] workers is
  // negative or the pool cannot be made (then false, and jobs stay in this process).
  // Close puts the in-process runner back and stops the pool.
  bool StartWorkers() { return core_.startWorkers(); }
  // StartWorkers deferred to the first job sent to the runner, so work that sends none
  // (a scan that finds nothing new) starts no child.
  void StartWorkersOnFirstJob() { core_.startWorkersOnFirstJob(); }
  // When the index holds video work, prepares the video engine in a task of its own.
  void WarmMedia() { core_.warmMedia(); }

  // ---- Parts ----
  // The event hub: subscriptions and publishing.
  EventHub& Events() { return core_.events(); }
  // The volume list, volume changes and the public path answers.
  ProjectVolumes& Volumes() { return volumes_; }
  // Virtual volumes: declaring, expanding and reading members.
  VirtualVolumes& Virtual() { return virtual_; }
  // The file index: reads of the record cache, scans and Apply.
  FileIndex& Index() { return index_; }
  // Project information and file and folder reads.
  ProjectReads& Reads() { return reads_; }
  // Engine search and its count.
  ProjectSearch& Search() { return search_; }
  // Recent files and the activity of the last days.
  ProjectActivity& Activity() { return activity_; }
  ProjectStats& Stats() { return stats_; }
  // The trash: moving paths in, listing, restoring and purging.
  ProjectTrash& Trash() { return trash_; }
  // Content saves with kept versions, their versions, new audio recordings.
  ProjectSaves& Saves() { return saves_; }
  // External editors: sessions and leases.
  ProjectEditing& Editing() { return editing_; }
  // The WOPI host's new files beside an edited one and their names.
  WopiFiles& Wopi() { return wopi_; }
  // The browser chrome: menus and bookmarks.
  ProjectMenus& Menus() { return menus_; }
  // The operator's machine: host report, desktop openers, host folder browsing.
  ProjectHost& Host() { return host_; }
  // The display name, the plugin catalogue address and the shell status.
  ProjectShell& Shell() { return shell_; }
  // Tags and the tags of paths.
  ProjectTags& Tags() { return tags_; }
  // Folder covers.
  ProjectCovers& Covers() { return covers_; }
  // Renames, moves, copies and new folders and files.
  ProjectMoves& Moves() { return moves_; }
  // Copies through a private stage, with progress, that a cancellation takes back whole.
  StagedCopies& Copies() { return copies_; }
  // Managed link files.
  ProjectLinks& Links() { return links_; }
  // `.meta` sidecars.
  ProjectMeta& Meta() { return meta_; }
  // The bare-path migration.
  PathMigration& Migration() { return migration_; }
  // File watching.
  FileWatch& Watch() { return watch_; }
  // Binary transactions: snapshot reads, staged creates and replacements, recovery.
  BinaryTransactions& Binary() { return binary_; }
  // Background copy, move and trash jobs and the notices of recovered ones.
  FileOperationJobs& FileOps() { return file_ops_; }
  // The type catalogue, typed-document views, renders, listings and starters.
  ProjectTypes& Types() { return types_; }
  // Bulk field edits, inbound and broken references, reference repair.
  ProjectRefs& Refs() { return refs_; }
  // Canvases: views, the canvas list and canvas references.
  ProjectCanvases& Canvases() { return canvases_; }
  // The files related to one file: by content, by references and by shared tags.
  RelatedFiles& Related() { return related_; }
  // The llms.txt guide for language-model agents.
  ProjectLlms& Llms() { return llms_; }
  // Agent work packages: assembly, saving, preview and apply of pasted replies.
  WorkPackages& Agent() { return agent_; }
  // Site compiles, compile status and export files.
  ProjectSite& Site() { return site_; }
  // Conversions, the formats a file converts to, and the raster editor's loads and writes.
  ProjectConvert& Convert() { return convert_; }
  // Thumbnails and renders of project files, browser-painted thumbnails.
  ProjectThumbs& Thumbs() { return thumbs_; }
  // The engine core the parts share: stores, resolution, the record cache.
  Core& core() { return core_; }

  // ---- Package interface: zar::app and its tests ----
  // Takes the main lock for the Locked methods.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return core_.lock(); }
  // Replaces the 15 s deadline of Close when positive.
  void setCloseTimeout(base::Duration d) { close_timeout_.store(d.count()); }
  // True once Close has begun (never cleared).
  bool isClosing() const { return core_.isClosing(); }
  // The current document type registry (never null after Open).
  std::shared_ptr<const doctypes::Registry> typeReg() const { return core_.typeReg(); }

 private:
  Engine(std::string root, config::Config cfg, const EngineOptions& opts);

  // Runs step in a background task and waits for it or for ctx; on ctx's end
  // "<name> did not stop before stores close: <ctx error>", the task left running.
  Status waitEngineClose(const base::Context& ctx, std::string_view name, std::function<void()> step);
  // The parts in open order; Close runs them in the reverse order.
  std::vector<EnginePart*> parts();
  // With no plugin host, no plugin contributes widgets: the set is emptied.
  void syncPluginWidgetCatalog();

  // Declared first: the parts hold references to it.
  Core core_;
  // The parts, constructed in this order. The trash, save, activity and thumbnail rooms hold a
  // reference to the index room, constructed after them, and use it only once the
  // engine is open; so does the statistics room with the index and reads rooms.
  VirtualVolumes virtual_{core_};
  ProjectStats stats_{core_, index_, reads_};
  ProjectTrash trash_{core_, index_};
  ProjectSaves saves_{core_, index_};
  ProjectActivity activity_{core_, index_, trash_};
  ProjectThumbs thumbs_{core_, index_};
  FileIndex index_{core_, virtual_, activity_, stats_, thumbs_};
  ProjectVolumes volumes_{core_};
  ProjectReads reads_{core_, index_, virtual_, stats_};
  ProjectSearch search_{core_, index_};
  ProjectShell shell_{core_, index_, reads_};
  PathMigration migration_{core_};
  ProjectMenus menus_{core_};
  ProjectHost host_{core_};
  ProjectTags tags_{core_, index_};
  ProjectCovers covers_{core_};
  ProjectLinks links_{core_, index_};
  ProjectMeta meta_{core_, index_};
  ProjectMoves moves_{core_, index_, links_, meta_};
  StagedCopies copies_{core_, moves_};
  FileWatch watch_{*this};
  LocalEngines local_engines_{core_};
  IndexStores index_stores_{core_};
  PluginHost plugin_host_{*this};
  BinaryTransactions binary_{core_, index_};
  ProjectEditing editing_{core_, binary_};
  WopiFiles wopi_{editing_};
  ProjectTypes types_{core_, index_, [this] { return ReloadTypes(); }};
  ProjectRefs refs_{core_, index_, types_, saves_, binary_, links_};
  ProjectCanvases canvases_{core_, index_};
  RelatedFiles related_{core_, canvases_, refs_, tags_};
  ProjectLlms llms_{core_, index_, types_};
  WorkPackages agent_{core_, index_, reads_, moves_, binary_, saves_};
  ProjectSite site_{core_, index_, reads_, types_, links_};
  ProjectConvert convert_{core_, saves_};
  FileOperationJobs file_ops_{core_, moves_, meta_, trash_, close_mu_};
  BackgroundWork background_{stats_, binary_, file_ops_, saves_};

  // Serialises Close; taken before every other engine lock.
  std::mutex close_mu_;
  bool close_finished_ = false;                        // guarded by close_mu_
  std::atomic<base::Duration::rep> close_timeout_{0};  // nanoseconds; <= 0 means kCloseTimeout

  // Tasks whose wait Close gave up on; they finish on their own and are joined when the
  // engine is destroyed. Guarded by waiters_mu_; last, so it is destroyed (joined) first.
  std::mutex waiters_mu_;
  std::vector<std::jthread> waiters_;
};

}  // namespace zar::app
