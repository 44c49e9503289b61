// Opening and closing the engine: its parts in their fixed order, the one deadline of
// Close, and the small services the engine keeps itself.
#include "app/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/activity/project_activity.h"
#include "app/agent/work_packages.h"
#include "app/binary/binary_transactions.h"
#include "app/canvas/project_canvases.h"
#include "app/catalogs/project_catalogs.h"
#include "app/convert/project_convert.h"
#include "app/copies/staged_copies.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/core/side_store.h"
#include "app/covers/cover_rows.h"
#include "app/covers/project_covers.h"
#include "app/editing/project_editing.h"
#include "app/engine_parts.h"
#include "app/events/hub.h"
#include "app/extensions/extension_data.h"
#include "app/extensions/extension_network.h"
#include "app/extensions/project_extensions.h"
#include "app/fileops/file_operations.h"
#include "app/host/project_host.h"
#include "app/index/file_index.h"
#include "app/links/project_links.h"
#include "app/llms/project_llms.h"
#include "app/maps/project_maps.h"
#include "app/maps/services.h"
#include "app/vectors/project_vectors.h"
#include "app/vectors/vector_rows.h"
#include "app/vectors/vector_tasks.h"
#include "app/menus/project_menus.h"
#include "app/meta/project_meta.h"
#include "app/migrate/path_migration.h"
#include "app/moves/project_moves.h"
#include "app/notes/project_notes.h"
#include "app/openstamp/open_stamp.h"
#include "app/plugins/inspector_listener.h"
#include "app/plugins/project_plugins.h"
#include "app/reads/project_reads.h"
#include "app/refs/project_refs.h"
#include "app/related/related_files.h"
#include "app/save/project_saves.h"
#include "app/search/project_search.h"
#include "app/shell/project_shell.h"
#include "app/site/project_site.h"
#include "app/executable/operations.h"
#include "app/executable/project_executables.h"
#include "app/stats/project_stats.h"
#include "app/sync/project_sync.h"
#include "app/sync/sync_rows.h"
#include "app/tags/project_tags.h"
#include "app/tags/tag_rows.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "app/types/project_types.h"
#include "app/types/typed_index.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"
#include "app/multiplayer/multiplayer.h"
#include "app/watch/watch.h"
#include "app/wopi/wopi_files.h"
#include "app/zizozaz/project_zizozaz.h"
#include "models/models.h"
#include "zizozaz/run.h"
#include "applog/log.h"
#include "base/context.h"
#include "config/config.h"
#include "config/writer.h"
#include "extensions/bundled.h"
#include "doctypes/registry.h"
#include "project/project.h"

namespace zar::app {

// The core and the rooms, in construction order.
struct EngineRooms {
  EngineRooms(Engine& engine, std::string root, config::Config cfg, const EngineOptions& opts, std::mutex& close_mu)
      : engine_(engine),
        close_mu_(close_mu),
        core_(std::move(root), std::move(cfg), opts.ForReading, opts.ReadsPagesOnce, opts.OneCommand) {
    // The listeners of the index, in the order each event reaches them: a walk drops
    // the activity counts before the statistics caches, and a flush purges the
    // statistics before the typed views.
    index_.addListener(activity_);
    index_.addListener(stats_);
    index_.addListener(thumbs_);
    index_.addListener(typed_index_);
    index_.addListener(executables_);
    index_.addListener(plugin_inspectors_);
    index_.addListener(vectors_);
    // The declared services list what the rooms reach out to; the plugin HTTP clients join
    // once the engine holds a plugin host.
    maps_.useServiceSources(ServiceSources{
        .Models =
            [this] {
              std::vector<ServiceModel> out;
              for (models::Info& m : models::List(core_.Root)) {
                out.push_back(ServiceModel{.Name = std::move(m.Name), .Source = std::move(m.Source),
                                           .Present = m.Present, .Downloadable = m.Download});
              }
              return out;
            },
        .Remotes = [this] { return sync_.ListRemotes(); },
        .Collections =
            [this] {
              std::vector<CollectionService> out;
              for (zizozaz::ExternalService& s : zizozaz::DeclaredExternalServices(core_.Root)) {
                out.push_back(CollectionService{.ID = std::move(s.ID), .Purpose = std::move(s.Purpose),
                                                .Origin = std::move(s.Origin)});
              }
              return out;
            },
    });
  }

  Engine& engine_;
  std::mutex& close_mu_;
  // Before the rooms: they hold references to it.
  Core core_;
  // The parts, each constructed after every part it holds a reference to (a part asked
  // for lazily, through a function, may come later). The index's listeners come after
  // the index; the destructor joins a scan still running before any of them goes.
  VirtualVolumes virtual_{core_};
  // The side stores, each owning its store handles; registered when the engine is built
  // and handed to the rooms that reach their stores.
  std::shared_ptr<TrashRows> trash_rows_ = std::make_shared<TrashRows>(core_);
  std::shared_ptr<TagRows> tag_rows_ = std::make_shared<TagRows>(core_);
  std::shared_ptr<CoverRows> cover_rows_ = std::make_shared<CoverRows>(core_);
  std::shared_ptr<ThumbStores> thumb_stores_ = std::make_shared<ThumbStores>(core_);
  std::shared_ptr<SyncRows> sync_rows_ = std::make_shared<SyncRows>(core_);
  std::shared_ptr<VectorRows> vector_rows_ = std::make_shared<VectorRows>(core_);
  FileIndex index_{core_, virtual_};
  // Before the rooms that link files to their public copies; its pulls reach the index
  // room only once the engine is open.
  ProjectSync sync_{core_, *sync_rows_, *trash_rows_, index_};
  ProjectStats stats_{core_, index_};
  ProjectTrash trash_{core_, index_, *trash_rows_};
  ProjectSaves saves_{core_, index_, *trash_rows_};
  ProjectActivity activity_{core_, index_, trash_};
  ProjectThumbs thumbs_{core_, index_, *thumb_stores_};
  TypedDocIndex typed_index_{core_};
  // Asks the plugin room, built after it, for the host only once the engine is open.
  ProjectExecutables executables_{core_, [this] { return plugins_.host(); }};
  ExecutableOperations executable_ops_{core_, executables_, index_, saves_, *thumb_stores_};
  // The catalogues follow a volume's rename and removal (with the main lock held); they
  // are asked only once the engine is open.
  ProjectVolumes volumes_{core_, CatalogVolumeUpkeep{
                                     [this](std::string_view old_id, std::string_view new_id,
                                            const std::shared_ptr<files::Store>& index) {
                                       return catalogs_.RewriteCatalogVolume(old_id, new_id, index);
                                     },
                                     [this](std::string_view id, const std::shared_ptr<files::Store>& index) {
                                       return catalogs_.RemoveCatalogVolume(id, index);
                                     }}};
  ProjectReads reads_{core_, index_, virtual_, stats_, sync_};
  ProjectCatalogs catalogs_{core_, reads_, volumes_};
  ProjectTags tags_{core_, index_, *tag_rows_};
  ProjectVectors vectors_{core_, index_, tags_};
  ProjectSearch search_{core_, index_, vectors_};
  ProjectLinks links_{core_, index_, *trash_rows_};
  ProjectMeta meta_{core_, index_};
  ProjectMoves moves_{core_, index_, links_, meta_, *trash_rows_};
  ProjectMaps maps_{core_, index_, moves_, saves_};
  ProjectShell shell_{core_, index_, reads_, maps_, sync_};
  PathMigration migration_{core_};
  ProjectExtensions extensions_{core_};
  ProjectMenus menus_{core_, extensions_};
  ProjectHost host_{core_};
  ProjectCovers covers_{core_, *cover_rows_};
  StagedCopies copies_{core_, moves_};
  FileWatch watch_{core_, index_, volumes_, [this] { return engine_.ReloadTypes(); }};
  // A peer's rename carries the user data of its file as a local move does.
  ProjectMultiplayer multiplayer_{core_, index_,
                                  [this](std::string_view from, std::string_view to, bool is_dir)
                                      REQUIRES(mainLock) { return moves_.followUserData(from, to, is_dir); }};
  IndexStores index_stores_{core_, catalogs_};
  BinaryTransactions binary_{core_, index_, *trash_rows_};
  ProjectEditing editing_{core_, binary_};
  ExtensionDataScopes extension_data_{core_, extensions_};
  ExtensionFetches extension_network_{core_, extensions_, binary_};
  ProjectZizozaz zizozaz_{core_};
  LocalEngines local_engines_{core_, extensions_, zizozaz_, extension_network_};
  WopiFiles wopi_{editing_};
  ProjectTypes types_{core_, index_, sync_, [this] { return engine_.ReloadTypes(); }};
  ProjectRefs refs_{core_, index_, types_, saves_, binary_, links_};
  ProjectCanvases canvases_{core_, index_};
  RelatedFiles related_{core_, canvases_, refs_, tags_, vectors_};
  ProjectLlms llms_{core_, index_, types_};
  WorkPackages agent_{core_, index_, reads_, moves_, binary_, saves_};
  ProjectSite site_{core_, index_, reads_, types_, links_, sync_};
  ProjectConvert convert_{core_, saves_};
  ProjectNotes notes_{core_, saves_};
  FileOperationJobs file_ops_{core_, index_, moves_, meta_, trash_, close_mu_};
  // After every room its host's backends reach; the follow-ups of a lifecycle change.
  ProjectPlugins plugins_{core_, reads_,
                          PluginFollowUps{
                              .purge = [this](std::string_view id) { return virtual_.purgeVirtualPartitionsForPlugin(id); },
                              .reloadTypes = [this] { return engine_.ReloadTypes(); },
                          }};
  PluginInspectorListener plugin_inspectors_{plugins_};
  PluginHost plugin_host_{engine_, PluginHostRooms{.core = core_, .plugins = plugins_, .reads = reads_,
                                                   .search = search_, .vectors = vectors_, .related = related_,
                                                   .volumes = volumes_, .thumbs = thumbs_, .binary = binary_,
                                                   .saves = saves_, .index = index_, .executableOps = executable_ops_}};

  // The background tasks in the order Close stops them: the vector build, the binary cleanup, then the file
  // operations, the collection scheduler and run, the statistics rebuild (it was cancelled
  // before the first stop, as were the collection run and scheduler), the catalogue worker
  // last, before the catalogue stores close.
  // The saves come first only to recover last, after the file operations and binary
  // transactions.
  InterruptedSaves saves_task_{saves_};
  InterruptedPurges purges_task_{trash_};
  VectorWork vectors_task_{vectors_};
  BinaryCleanup binary_task_{binary_};
  FileOperationWork file_ops_task_{file_ops_};
  ZizozazWork zizozaz_task_{zizozaz_};
  StatsRebuild stats_task_{stats_};
  CatalogWork catalog_task_{catalogs_};
  BackgroundWork background_{{&saves_task_, &purges_task_, &vectors_task_, &binary_task_, &file_ops_task_,
                              &zizozaz_task_, &stats_task_, &catalog_task_}};

  // The parts in open order; Close runs them in the reverse order: the scan stops first,
  // the stores close after every task that writes them, and the subscriptions end last.
  std::vector<EnginePart*> parts() {
    return {&core_.events(), &local_engines_, &index_stores_, &plugin_host_, &virtual_, &background_, &index_};
  }
  // Those of an engine for the project information alone (EngineOptions::InfoOnly).
  std::vector<EnginePart*> infoParts() { return {&core_.events(), &index_stores_, &background_, &index_}; }
  // The parts Open chose, in open order; set once by Open.
  std::vector<EnginePart*> opened_;

  // The inputs of the parts an engine for the information leaves out: the configuration
  // file every part reads, then what each of those parts names.
  OpenInputs openInputs(const OpenStamp& stamp) {
    OpenInputs in(stamp.program().Executable);
    in.Read(config::ConfigPath(core_.Root));
    const std::vector<EnginePart*> info = infoParts();
    for (EnginePart* p : parts()) {
      if (std::find(info.begin(), info.end(), p) == info.end()) p->ListOpenInputs(in);
    }
    return in;
  }
  // An engine for the information that opened whole: its stamp, written at a close that
  // finds the inputs as they were before the open. Set by Open once every part opened.
  struct StampedOpen {
    OpenStamp stamp;
    OpenInputs inputs;
  };
  std::optional<StampedOpen> stamped_;

  // The tasks whose wait Close gave up on. Last, so they are joined before any room goes.
  CloseWaiters waiters_;

  // An engine that goes without a Close (or whose Close gave up on the scan) may still
  // have a scan calling the index's listeners, which are destroyed before the index.
  ~EngineRooms() {
    CloseDeadline unused(base::Context::Clock::now());
    (void)index_.Close(unused, [](std::string_view, std::function<void()> step) -> Status {
      step();
      return {};
    });
  }
};

Engine::Engine(std::string root, config::Config cfg, const EngineOptions& opts)
    : Root(root), rooms_(std::make_unique<EngineRooms>(*this, std::move(root), std::move(cfg), opts, close_mu_)) {
  // The side stores of the project; a new store adds one line.
  SideStores& stores = rooms_->core_.sideStores();
  stores.Register(rooms_->trash_rows_);
  stores.Register(rooms_->tag_rows_);
  stores.Register(rooms_->cover_rows_);
  stores.Register(rooms_->thumb_stores_);
  stores.Register(rooms_->sync_rows_);
  stores.Register(rooms_->vector_rows_);
}

Engine::~Engine() = default;

EventHub& Engine::Events() { return rooms_->core_.events(); }
ProjectVolumes& Engine::Volumes() { return rooms_->volumes_; }
VirtualVolumes& Engine::Virtual() { return rooms_->virtual_; }
FileIndex& Engine::Index() { return rooms_->index_; }
ProjectReads& Engine::Reads() { return rooms_->reads_; }
ProjectCatalogs& Engine::Catalogs() { return rooms_->catalogs_; }
ProjectSearch& Engine::Search() { return rooms_->search_; }
ProjectActivity& Engine::Activity() { return rooms_->activity_; }
ProjectStats& Engine::Stats() { return rooms_->stats_; }
ProjectExecutables& Engine::Executables() { return rooms_->executables_; }
ExecutableOperations& Engine::ExecutableOps() { return rooms_->executable_ops_; }
ProjectTrash& Engine::Trash() { return rooms_->trash_; }
ProjectSaves& Engine::Saves() { return rooms_->saves_; }
ProjectEditing& Engine::Editing() { return rooms_->editing_; }
WopiFiles& Engine::Wopi() { return rooms_->wopi_; }
ProjectMaps& Engine::Maps() { return rooms_->maps_; }
ProjectVectors& Engine::Vectors() { return rooms_->vectors_; }
ProjectMenus& Engine::Menus() { return rooms_->menus_; }
ProjectHost& Engine::Host() { return rooms_->host_; }
ProjectShell& Engine::Shell() { return rooms_->shell_; }
ProjectTags& Engine::Tags() { return rooms_->tags_; }
ProjectCovers& Engine::Covers() { return rooms_->covers_; }
ProjectMoves& Engine::Moves() { return rooms_->moves_; }
StagedCopies& Engine::Copies() { return rooms_->copies_; }
ProjectLinks& Engine::Links() { return rooms_->links_; }
ProjectMeta& Engine::Meta() { return rooms_->meta_; }
PathMigration& Engine::Migration() { return rooms_->migration_; }
FileWatch& Engine::Watch() { return rooms_->watch_; }
ProjectMultiplayer& Engine::Multiplayer() { return rooms_->multiplayer_; }
BinaryTransactions& Engine::Binary() { return rooms_->binary_; }
FileOperationJobs& Engine::FileOps() { return rooms_->file_ops_; }
ProjectTypes& Engine::Types() { return rooms_->types_; }
ProjectRefs& Engine::Refs() { return rooms_->refs_; }
ProjectCanvases& Engine::Canvases() { return rooms_->canvases_; }
RelatedFiles& Engine::Related() { return rooms_->related_; }
ProjectLlms& Engine::Llms() { return rooms_->llms_; }
WorkPackages& Engine::Agent() { return rooms_->agent_; }
ProjectSite& Engine::Site() { return rooms_->site_; }
ProjectConvert& Engine::Convert() { return rooms_->convert_; }
ProjectNotes& Engine::Notes() { return rooms_->notes_; }
ProjectExtensions& Engine::Extensions() { return rooms_->extensions_; }
ExtensionDataScopes& Engine::ExtensionData() { return rooms_->extension_data_; }
ExtensionFetches& Engine::ExtensionNetwork() { return rooms_->extension_network_; }
ProjectThumbs& Engine::Thumbs() { return rooms_->thumbs_; }
ProjectSync& Engine::Sync() { return rooms_->sync_; }
ProjectZizozaz& Engine::Zizozaz() { return rooms_->zizozaz_; }
ProjectPlugins& Engine::Plugins() { return rooms_->plugins_; }
Core& Engine::core() { return rooms_->core_; }
bool Engine::StartWorkers() { return rooms_->core_.startWorkers(); }
void Engine::StartWorkersOnFirstJob() { rooms_->core_.startWorkersOnFirstJob(); }
void Engine::WarmMedia() { rooms_->core_.warmMedia(); }
base::MutexLock Engine::lock() const NO_THREAD_SAFETY_ANALYSIS { return rooms_->core_.lock(); }
bool Engine::isClosing() const { return rooms_->core_.isClosing(); }
bool Engine::PartsLeftOut() const { return rooms_->opened_.size() != rooms_->parts().size(); }
std::shared_ptr<const doctypes::Registry> Engine::typeReg() const { return rooms_->core_.typeReg(); }


int thumbGateCapacity(unsigned processors) { return static_cast<int>(std::clamp(processors, 1u, 4u)); }

Result<std::shared_ptr<Engine>> Engine::Open(const std::string& root, const EngineOptions& opts) {
  auto cfg = config::Load(root);
  if (!cfg) {
    // An engine for the information fails here as a whole one does, whose command took
    // the included extensions (and said what they lack) first.
    if (opts.InfoOnly || opts.WordSearchOnly) (void)extensions::IncludedCatalog();
    return Fail(cfg.error());
  }
  std::optional<OpenStamp> stamp;
  if (opts.InfoOnly || opts.WordSearchOnly) stamp.emplace(root, *cfg);
  std::shared_ptr<Engine> e(new Engine(root, std::move(*cfg), opts));
  EngineRooms& rooms = *e->rooms_;
  if (stamp && opts.InfoOnly) rooms.reads_.KeepIndexFacts(stamp->program());
  // Parts are left out only where the stamp proves their open would do and say nothing.
  // Recovering an earlier process's work indexes files again, with the plugin host and
  // the document types taking part: an engine that would leave those out opens whole.
  const bool info_only = stamp && stamp->Holds() && !rooms.background_.LeftForRecovery();
  std::optional<EngineRooms::StampedOpen> stamped;
  if (stamp && !info_only) {
    OpenInputs inputs = rooms.openInputs(*stamp);
    stamp->TakeBefore(inputs);
    stamped.emplace(EngineRooms::StampedOpen{std::move(*stamp), std::move(inputs)});
  }
  rooms.opened_ = info_only ? rooms.infoParts() : rooms.parts();
  // A scan inspects files with the plugins and the document types.
  if (info_only) rooms.index_.leaveOutScans();
  for (EnginePart* p : rooms.opened_) {
    if (auto st = p->Open(); !st) {
      // The close result is secondary to the open error.
      if (p->CloseOnFailedOpen()) (void)e->Close();
      return Fail(st.error());
    }
  }
  rooms.stamped_ = std::move(stamped);
  return e;
}

Result<std::shared_ptr<Engine>> Engine::Discover(const std::string& working_dir, const std::string& root_option,
                                                 const EngineOptions& opts) {
  auto root = project::Discover(working_dir, root_option);
  if (!root) return Fail(root.error());
  return Open(*root, opts);
}

Status Engine::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_finished_) return {};
  rooms_->core_.markClosing();
  base::Duration timeout(close_timeout_.load());
  if (timeout <= base::Duration::zero()) timeout = kCloseTimeout;
  // Far enough to mean "never" without overflowing the clock.
  timeout = std::min<base::Duration>(timeout, std::chrono::hours(24 * 365 * 100));
  CloseDeadline deadline(base::Context::Clock::now() + timeout);
  CloseWait wait = [this, &deadline](std::string_view name, std::function<void()> step) {
    return rooms_->waiters_.Wait(deadline.ctx(), name, std::move(step));
  };

  // An engine operation holding the main lock finishes before anything is torn down.
  // Each wait of Close runs its step on a task of its own; a wait whose condition
  // already holds is skipped, so a one-shot command closes without starting any.
  if (auto held = rooms_->core_.tryLock(); held.owns_lock()) {
    held.unlock();
  } else {
    ZAR_CHECK(wait("Engine operation", [this] { auto lk = rooms_->core_.lock(); }));
  }
  // Up to the stores a failed wait stops Close with everything after it still open;
  // from the stores on every close runs and the first failure is reported.
  std::optional<Error> first;
  bool teardown = false;
  const auto& list = rooms_->opened_;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == &rooms_->index_stores_) teardown = true;
    Status st = (*it)->Close(deadline, wait);
    if (st) continue;
    if (!teardown) return st;
    if (!first) first = st.error();
  }
  close_finished_ = true;
  if (first) return Fail(*first);
  if (auto& stamped = rooms_->stamped_) {
    const bool said = std::any_of(list.begin(), list.end(), [](const EnginePart* p) { return p->SaidAnything(); });
    if (!said) stamped->stamp.Record(stamped->inputs);
    stamped.reset();
  }
  return {};
}

config::Config Engine::ConfigSnapshot() const {
  auto lk = rooms_->core_.lock();
  return rooms_->core_.cfgLocked();
}

std::shared_ptr<const config::Config> Engine::ConfigView() const { return rooms_->core_.configView(); }

void Engine::SetLog(std::shared_ptr<applog::Logger> log) {
  rooms_->core_.setLog(std::move(log));
}

void Engine::LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  rooms_->core_.logEvent(level, event, kv);
}

Status Engine::ReloadTypes() {
  rooms_->core_.plugins().syncWidgetCatalog();
  auto defs = doctypes::ReadDefinitions(Root);
  if (!defs) return Fail(defs.error());
  rooms_->core_.setTypeDefinitions(std::move(*defs));
  Status purged = rooms_->core_.purgeTypedViewCache();
  // An engine of a reading command may not be allowed to write the project (another
  // user's); only renders use the view cache, and a reading command runs none.
  if (!purged && rooms_->core_.forReading()) return {};
  return purged;
}

app::Health HealthOf(Engine* e) {
  if (!e) return app::Health{};
  return e->Reads().Health();
}

app::Health HealthOf(Engine* e, bool auth) {
  if (!e) return app::Health{};
  return e->Reads().Health(auth);
}

void Engine::WarmPackageRuntimes() { rooms_->core_.plugins().warmPackageRuntimes(); }

}  // namespace zar::app
