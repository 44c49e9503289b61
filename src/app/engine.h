// The Engine: the one application object of an open project; the command line and the
// HTTP server reach the project only through it. Every feature is a room reached through
// an accessor, each a class over the engine core (app/core/core.h). Open runs the parts'
// open steps in order, Close their close steps in reverse within one deadline.
//
// Thread-safe, shared by every thread (shared_ptr). Lock order: close_mu_, the core's
// load_mu_, the main lock (lock(); `Locked` methods expect it), the catalogue registry
// lock, the catalogue store lock.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace zar::applog {
class Logger;
}
namespace zar::config {
struct Config;
}
namespace zar::doctypes {
class Registry;
}

namespace zar::app {

// The rooms, each behind its accessor; their headers are included by the code that uses
// them, so a change to one room recompiles only its includers.
class BinaryTransactions; class Core; class EventHub; class ExtensionDataScopes; class ExtensionFetches; class FileIndex; class FileOperationJobs;
class FileWatch; class ProjectMultiplayer; class PathMigration; class ProjectActivity; class ProjectCanvases; class ProjectConvert;
class ProjectCatalogs; class ProjectCovers; class ProjectEditing; class ExecutableOperations; class ProjectExecutables; class ProjectExtensions; class ProjectHost; class ProjectLinks; class ProjectLlms;
class ProjectMaps; class ProjectMenus; class ProjectPlugins; class ProjectMeta; class ProjectMoves; class ProjectNotes; class ProjectReads; class ProjectRefs;
class ProjectSaves; class ProjectSearch; class ProjectShell; class ProjectSite; class ProjectStats; class ProjectSync;
class ProjectTags; class ProjectThumbs; class ProjectTrash; class ProjectTypes; class ProjectVectors; class ProjectVolumes;
class ProjectZizozaz; class RelatedFiles; class StagedCopies; class VirtualVolumes; class WopiFiles; class WorkPackages;
struct EngineRooms;

// The deadline that Close shares between all its waits unless setCloseTimeout set one.
inline constexpr base::Duration kCloseTimeout = std::chrono::seconds(15);

// How Open sets an engine up.
struct EngineOptions {
  // A command that only reads, maybe where this user may not write: the index files open
  // read-only, and the first write reopens a file read-write.
  bool ForReading = false;
  // With ForReading: the command touches most index pages once (a search page), so the
  // index is read through a small page cache rather than mapped; a command that goes over
  // the same pages again and again (the media statistics) keeps the mapping.
  bool ReadsPagesOnce = false;
  // With ForReading: the engine answers the project information alone (Reads().Info()
  // and Health()), so it may open only the parts that record reads: not the local
  // engines, the plugin host with the included plugin set and the document types, nor
  // the virtual volume providers. It leaves them out only where the project's open stamp
  // (openstamp/open_stamp.h) proves that opening them would change and say nothing, and
  // otherwise opens whole, writing the stamp at its close when it can; so it answers,
  // fails, says and changes exactly what a whole engine does. Where an earlier process
  // may have left work to recover, which indexes files again, it opens whole too.
  bool InfoOnly = false;
  // With ForReading: the engine answers word searches of the file index alone
  // (Search().SearchModeOpts in mode "words"), which read the index stores and nothing
  // the plugin host, the document types, the local engines or the virtual volume
  // providers hold; so it leaves those out under the same proof as InfoOnly, and opens
  // whole where that does not hold. One that left them out starts no scan: a search
  // that would start the first one fails with ErrScanNeedsWholeEngine.
  bool WordSearchOnly = false;
  // The engine serves one command and closes with it, never a server: it takes the
  // configuration file's stamp at each look instead of watching the project folder.
  bool OneCommand = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the project whose folder (holding .zevarizov) is root; stores open on first use.
  static Result<std::shared_ptr<Engine>> Open(const std::string& root, const EngineOptions& opts = {});
  // Opens root_option, or else the nearest ancestor of working_dir holding .zevarizov.
  static Result<std::shared_ptr<Engine>> Discover(const std::string& working_dir, const std::string& root_option,
                                                  const EngineOptions& opts = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The ordered shutdown within one deadline; past it, an error with the stores still open
  // (a later Close starts over). Idempotent.
  Status Close();

  // Absolute path of the project folder.
  const std::string Root;

  // Whether Open left parts out (EngineOptions::InfoOnly, WordSearchOnly).
  bool PartsLeftOut() const;

  config::Config ConfigSnapshot() const;                    // a copy
  std::shared_ptr<const config::Config> ConfigView() const;  // shared, cheap for every request
  void SetLog(std::shared_ptr<applog::Logger> log);          // null clears
  // Forwards one event to the project log, if there is one.
  void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv = {});
  // Rebuilds the document type registry and purges the typed-document view cache; on
  // failure the previous registry stays.
  Status ReloadTypes();
  void WarmPackageRuntimes();  // the package runtimes of enabled plugins
  // Makes a pool of `worker` children the job runner, unless [jobs] workers is negative or
  // the pool cannot be made (then false: jobs stay in this process). Close stops the pool.
  bool StartWorkers();
  // StartWorkers deferred to the first job, so work that sends none starts no child.
  void StartWorkersOnFirstJob();
  void WarmMedia();  // prepares the video engine in a task when the index holds video work

  // ---- Parts ----
  EventHub& Events();  // The event hub: subscriptions and publishing.
  ProjectVolumes& Volumes();  // The volume list, volume changes and the public path answers.
  VirtualVolumes& Virtual();  // Virtual volumes: declaring, expanding and reading members.
  FileIndex& Index();  // The file index: reads of the record cache, scans and Apply.
  ProjectReads& Reads();  // Project information and file and folder reads.
  ProjectCatalogs& Catalogs();  // Research catalogues: the registry, runs, sources and the change feed.
  ProjectSearch& Search();  // Engine search and its count.
  ProjectActivity& Activity();  // Recent files and the activity of the last days.
  ProjectStats& Stats();  // File statistics and their cache.
  ProjectExecutables& Executables();  // The executable previews' salt and inspect caches.
  // Executable previews: capabilities, inspection, artifacts, launches, posters,
  // checkpoints and extraction.
  ExecutableOperations& ExecutableOps();
  ProjectTrash& Trash();  // The trash: moving paths in, listing, restoring and purging.
  ProjectSaves& Saves();  // Content saves with kept versions, their versions, new audio recordings.
  ProjectEditing& Editing();  // External editors: sessions and leases.
  WopiFiles& Wopi();  // The WOPI host's new files beside an edited one and their names.
  ProjectMaps& Maps();  // Map settings, the pack list and pack installations.
  ProjectVectors& Vectors();  // Vector indexes, meaning search, record embedding, model downloads and removal.
  ProjectMenus& Menus();  // The browser chrome: menus and bookmarks.
  ProjectHost& Host();  // The operator's machine: report, desktop openers, folder browsing.
  ProjectShell& Shell();  // The display name, the plugin catalogue address and the shell status.
  ProjectTags& Tags();  // Tags and the tags of paths.
  ProjectCovers& Covers();  // Folder covers.
  ProjectMoves& Moves();  // Renames, moves, copies and new folders and files.
  StagedCopies& Copies();  // Copies through a private stage that a cancellation takes back whole.
  ProjectLinks& Links();  // Managed link files.
  ProjectMeta& Meta();  // `.meta` sidecars.
  PathMigration& Migration();  // The bare-path migration.
  FileWatch& Watch();  // File watching.
  ProjectMultiplayer& Multiplayer();  // Shared folders' sync while serving.
  BinaryTransactions& Binary();  // Snapshot reads, staged creates and replacements, recovery.
  FileOperationJobs& FileOps();  // Background copy, move and trash jobs; recovered-job notices.
  ProjectTypes& Types();  // Type catalogue, typed-document views, renders, listings, starters.
  ProjectRefs& Refs();  // Bulk field edits, inbound and broken references, reference repair.
  ProjectCanvases& Canvases();  // Canvases: views, the canvas list and canvas references.
  RelatedFiles& Related();  // Files related by content, references and shared tags.
  ProjectLlms& Llms();  // The llms.txt guide for language-model agents.
  WorkPackages& Agent();  // Agent work packages: assembly, saving, preview, apply.
  ProjectSite& Site();  // Site compiles, compile status and export files.
  ProjectConvert& Convert();  // Conversions, their formats, the raster editor's loads and writes.
  ProjectThumbs& Thumbs();  // Thumbnails and renders of project files, browser-painted thumbnails.
  ProjectSync& Sync();  // Remotes, bindings, push, pull, ping, status and the sync progress record.
  ProjectNotes& Notes();  // Notes edited through the CRDT engine: open, splice, title, commit, merge.
  ProjectExtensions& Extensions();  // UI extensions: the joined list, assets, packages, enabling and host approval.
  ExtensionDataScopes& ExtensionData();  // UI extensions' own state, settings and cache documents.
  ExtensionFetches& ExtensionNetwork();  // Approved public fetches for UI extensions: bytes or new files.
  ProjectZizozaz& Zizozaz();  // Web collections: definitions, runs, schedules and the scheduler.
  ProjectPlugins& Plugins();  // Plugin management over the project's plugin host.
  Core& core();  // What the rooms share: stores, resolution, the record cache.

  // ---- Package interface: zar::app and its tests ----
  [[nodiscard]] base::MutexLock lock() const ACQUIRE(mainLock);  // the main lock
  // Replaces the 15 s deadline of Close when positive.
  void setCloseTimeout(base::Duration d) { close_timeout_.store(d.count()); }
  bool isClosing() const;                                   // once Close has begun
  std::shared_ptr<const doctypes::Registry> typeReg() const;  // never null after Open

 private:
  Engine(std::string root, config::Config cfg, const EngineOptions& opts);

  // Serialises Close; taken before every other engine lock.
  std::mutex close_mu_;
  bool close_finished_ = false;                        // guarded by close_mu_
  std::atomic<base::Duration::rep> close_timeout_{0};  // nanoseconds; <= 0 means kCloseTimeout
  // The core and the rooms (engine.cpp); after close_mu_, which the file-operation room waits on.
  std::unique_ptr<EngineRooms> rooms_;
};

}  // namespace zar::app
