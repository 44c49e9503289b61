// The engine core's own state: construction, the type registry, the project log, the
// configuration reload, the virtual-volume registry and closing the stores.
#include "app/core/core.h"

#include <cerrno>
#include <optional>
#include <thread>

#include "app/core/plugin_seams.h"
#include "app/core/side_store.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "config/config.h"
#include "config/writer.h"
#include "doctypes/registry.h"
#include "doctypes/store.h"
#include "files/index/store.h"
#include "platform/folder_changes.h"
#include "project/project.h"
#include "thumbs/store.h"
#include "virtualvolume/registry.h"

namespace zar::app {

Core::Core(std::string root, config::Config cfg, bool for_reading, bool reads_pages_once, bool one_command)
    : Root(std::move(root)),
      for_reading_(for_reading),
      reads_pages_once_(reads_pages_once),
      one_command_(one_command),
      cfg_(std::move(cfg)), events_(std::make_shared<EventHub>()),
      side_stores_(std::make_unique<SideStores>()) {
  cfg_stamp_ = base::StampOf(config::ConfigPath(Root));
  publishConfigLocked();
  usePluginSeams(std::make_shared<PluginSeams>());
}

bool Core::pluginHostLoaded() const { return plugins_->hostLoaded(); }

SideStores& Core::sideStores() { return *side_stores_; }

void Core::usePluginSeams(std::shared_ptr<PluginSeams> seams) {
  plugins_ = std::move(seams);
  events_->setProjectEventSink(plugins_);
}

Core::~Core() = default;

void Core::logEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  std::shared_ptr<applog::Logger> log;
  {
    std::lock_guard lk(log_mu_);
    log = log_;
  }
  if (log) log->Event(level, event, kv);
}

void Core::setLog(std::shared_ptr<applog::Logger> log) {
  std::lock_guard lk(log_mu_);
  log_ = std::move(log);
}

bool Core::hasLog() const {
  std::lock_guard lk(log_mu_);
  return log_ != nullptr;
}

void Core::logBackgroundError(std::string_view task, const Error& err) {
  // Messages carry paths, so distinct ones are unbounded in principle: past this many
  // the memory starts over, and a repeat may be logged once more.
  constexpr size_t kRememberedErrors = 1024;
  std::string msg = err.Message();
  std::shared_ptr<applog::Logger> log;
  {
    std::lock_guard lk(log_mu_);
    if (!log_) return;
    if (background_errors_.size() >= kRememberedErrors) background_errors_.clear();
    if (!background_errors_.emplace(std::string(task), msg).second) return;
    log = log_;
  }
  log->Event("error", "background-task-failed", {"task", task, "error", msg});
}

std::shared_ptr<const doctypes::Registry> Core::typeReg() const {
  {
    std::shared_lock lk(types_mu_);
    if (types_ || !type_defs_) return types_;
  }
  std::unique_lock lk(types_mu_);
  if (types_ || !type_defs_) return types_;
  auto reg = type_defs_->Build();
  // The files passed their checks when they were read, so this fails only when the
  // plugin widget set changed since: the files are loaded again as they are now, and
  // the built-in set stands in should they no longer load.
  if (!reg) {
    type_digest_.clear();
    reg = doctypes::Load(Root);
  }
  if (!reg) reg = doctypes::Load("");
  if (!reg) return nullptr;
  types_ = std::make_shared<const doctypes::Registry>(std::move(*reg));
  type_defs_.reset();
  return types_;
}

void Core::setTypeDefinitions(doctypes::Definitions defs) {
  std::string digest = defs.Digest();
  auto fresh = std::make_shared<const doctypes::Definitions>(std::move(defs));
  std::unique_lock lk(types_mu_);
  type_defs_ = std::move(fresh);
  type_digest_ = std::move(digest);
  types_.reset();
}

std::string Core::typeDigest() const {
  std::shared_lock lk(types_mu_);
  return type_digest_;
}

std::string Core::storePath() const { return base::Join(project::Dir(Root), "db", "files.sqlite"); }

std::string Core::typedViewCacheDir() const { return base::Join(project::Dir(Root), "cache", "types"); }
Status Core::purgeTypedViewCache() { return base::RemoveAll(typedViewCacheDir()); }

virtualvolume::Registry& Core::virtualRegistry() {
  return vregistry_ ? *vregistry_ : virtualvolume::DefaultRegistry();
}

Status Core::reloadConfigLocked() {
  // Taken before the read: a change made while reading shows as a new stamp next time.
  base::FileStamp stamp = base::StampOf(config::ConfigPath(Root));
  auto cfg = config::Load(Root);
  if (!cfg) return Fail(cfg.error());
  cfg_ = std::move(*cfg);
  cfg_stamp_ = stamp;
  cfg_gen_ = 0;
  publishConfigLocked();
  return {};
}

void Core::changeConfigLocked(const std::function<void(config::Config&)>& change) {
  change(cfg_);
  // The caller wrote the file first: its new stamp is this copy's, not another's change.
  cfg_stamp_ = base::StampOf(config::ConfigPath(Root));
  cfg_gen_ = 0;
  publishConfigLocked();
}

std::optional<uint64_t> Core::configChanges() const {
  // A reading command looks a few times in all, and a command's engine a few thousand
  // times at most (a stat each), while closing a watch waits for the kernel to retire
  // it: up to 14 ms of a 40 ms meaning search, and up to 17 ms of a site compile, went
  // to that at exit.
  if (for_reading_ || one_command_) return std::nullopt;
  std::call_once(changes_once_, [this] { changes_ = platform::FolderChanges::For(base::Dir(config::ConfigPath(Root))); });
  return changes_ ? changes_->Generation() : std::nullopt;
}

void Core::followConfigLocked() {
  const std::optional<uint64_t> gen = configChanges();
  if (gen && *gen == cfg_gen_) return;
  const std::string path = config::ConfigPath(Root);
  base::FileStamp stamp = base::StampOf(path);
  const uint64_t vouched = gen && platform::FolderChanges::ShowsChangesOf(path) ? *gen : 0;
  if (stamp == cfg_stamp_) {
    cfg_gen_ = vouched;
    return;
  }
  auto cfg = config::Load(Root);
  cfg_stamp_ = stamp;
  cfg_gen_ = vouched;
  if (!cfg) {
    logEvent("error", "config", {"err", cfg.error().Message()});
    return;
  }
  cfg_ = std::move(*cfg);
  publishConfigLocked();
}

void Core::publishConfigLocked() {
  {
    std::lock_guard lk(view_mu_);
    cfg_view_.store(std::make_shared<const config::Config>(cfg_));
    view_stamp_ = cfg_stamp_;
    view_gen_.store(0);
  }
  volume_list_.reset();
  kept_roots_.store(nullptr);
  // A volume added, removed or renamed: listings read their folders afresh.
  dirsChanged();
}

std::shared_ptr<const config::Config> Core::configView() const {
  // Unchanged folder, unchanged file: no stamp, no lock.
  const std::optional<uint64_t> gen = configChanges();
  if (gen && *gen == view_gen_.load()) return cfg_view_.load();
  const std::string path = config::ConfigPath(Root);
  base::FileStamp stamp = base::StampOf(path);
  const uint64_t vouched = gen && platform::FolderChanges::ShowsChangesOf(path) ? *gen : 0;
  {
    std::lock_guard lk(view_mu_);
    if (stamp == view_stamp_) {
      view_gen_.store(vouched);
      return cfg_view_.load();
    }
  }
  // Read without the main lock, which a caller may hold; cfg_ follows at the next lock.
  auto cfg = config::Load(Root);
  std::lock_guard lk(view_mu_);
  if (cfg) cfg_view_.store(std::make_shared<const config::Config>(std::move(*cfg)));
  view_stamp_ = stamp;
  view_gen_.store(cfg ? vouched : 0);
  return cfg_view_.load();
}

Status Core::closeStoresLocked() {
  std::optional<Error> first;
  auto keep = [&first](const Status& st) {
    if (!st && !first) first = st.error();
  };
  // The typed-document store closes beside the file indexes: each close copies its own
  // log back into its own file and waits for the disk, neither needing the other.
  Status docs_closed;
  std::jthread docs_closing;
  if (docs_) {
    docs_closing = std::jthread([&docs_closed, docs = std::move(docs_)]() mutable {
      docs_closed = docs->Close();
      docs.reset();
    });
  }
  if (store_) {
    // Listings that take no lock stop finding the store before it closes.
    dirsChanged();
    keep(store_->Close());
    store_.reset();
  }
  for (auto& [id, shard] : shards_) keep(shard->Close());
  shards_.clear();
  if (docs_closing.joinable()) {
    docs_closing.join();
    keep(docs_closed);
  }
  keep(side_stores_->closeLocked());
  store_ok_ = false;
  cache_.reset();
  dropDirsLocked();
  if (first) return Fail(*first);
  return {};
}

}  // namespace zar::app
