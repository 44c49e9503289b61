// File watching in the engine: the switch, the path helpers, StartWatch and the manager
// that keeps one change notifier per online folder volume.
#include "app/watch/watch.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/volumes/project_volumes.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/scan/watcher.h"

namespace zar::app {

namespace {

constexpr std::string_view kTypesDir = "_zar/types";

bool cancelledBy(const base::Context& ctx, const Status& st) {
  return !st && ctx.Done() && (st.error().Is(base::ErrCanceled) || st.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace

bool watchEnabled() {
  const char* raw = std::getenv("ZAR_SERVER_WATCH");
  if (!raw) return true;
  std::string v = base::ToLowerAscii(base::TrimSpace(raw));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool typesTreeChanged(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string s = files::MustSlash(p);
    if (s == kTypesDir || (s.size() > kTypesDir.size() && base::HasPrefix(s, kTypesDir) && s[kTypesDir.size()] == '/'))
      return true;
  }
  return false;
}

std::vector<std::string> watchApplyPaths(std::string_view volume, const std::vector<std::string>& paths) {
  if (volume == "home") return paths;
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(files::FormatZarPath(volume, p));
  return out;
}

Status startWatch(FileWatch& watch, const base::Context& ctx, WatchOptions opts) {
  if (!watchEnabled()) return {};
  if (auto loaded = watch.index_.loadOrScan(ctx); !loaded) return Fail(loaded.error());
  {
    auto lk = watch.core_.lock();
    ZAR_CHECK(watch.core_.ensureDirs());
  }
  volumeWatchManager manager(watch, std::move(opts));
  return manager.run(ctx);
}

Status FileWatch::StartWatch(const base::Context& ctx) { return startWatch(*this, ctx, WatchOptions{}); }

volumeWatchManager::volumeWatchManager(FileWatch& watch, WatchOptions opts) : watch_(watch), opts_(std::move(opts)) {
  if (!opts_.rescan) {
    opts_.rescan = [this](const base::Context& ctx, const std::string& volume) -> Status {
      return watch_.index_.ScanVolumeWithOptions(ctx, volume, nullptr).second;
    };
  }
}

volumeWatchManager::~volumeWatchManager() {
  stopAll();
  reapThreads(true);
}

Status volumeWatchManager::run(const base::Context& ctx) {
  syncWatchers(ctx);
  while (!ctx.WaitFor(opts_.reconcile)) syncWatchers(ctx);
  stopAll();
  reapThreads(true);
  return {};
}

void volumeWatchManager::syncWatchers(const base::Context& ctx) {
  reapThreads(false);
  auto list = watch_.volumes_.ListVolumes();
  if (!list) return;
  std::map<std::string, VolumeInfo, std::less<>> wanted;
  for (auto& v : *list) {
    if (v.Kind != "virtual" && v.State == VolumeOnline) wanted.emplace(v.ID, std::move(v));
  }

  struct start {
    VolumeInfo vol;
    base::CancelableContext c;
    uint64_t token = 0;
  };
  std::vector<start> starts;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      cancels.push_back(std::move(it->second.cancel));
      it = active_.erase(it);
    }
    for (auto& [id, vol] : wanted) {
      if (active_.contains(id)) continue;
      start s{std::move(vol), base::WithCancel(ctx), ++next_token_};
      active_[id] = activeWatcher{s.token, s.c.cancel};
      starts.push_back(std::move(s));
    }
  }
  // Cancelling runs the contexts' done callbacks right here, so it happens without mu_.
  for (auto& cancel : cancels) cancel();

  std::lock_guard tk(threads_mu_);
  for (auto& s : starts) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread t([this, s = std::move(s), finished] {
      runVolume(s.c.ctx, s.vol, s.token);
      // Releases the child context from its parent once the watcher is gone.
      s.c.cancel();
      finished->store(true);
    });
    threads_.push_back(watcherThread{std::move(finished), std::move(t)});
  }
}

void volumeWatchManager::stopAll() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : active_) cancels.push_back(std::move(w.cancel));
    active_.clear();
  }
  for (auto& cancel : cancels) cancel();
}

void volumeWatchManager::reapThreads(bool every) {
  std::vector<watcherThread> done;
  {
    std::lock_guard tk(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (every || it->finished->load()) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void volumeWatchManager::runVolume(const base::Context& ctx, const VolumeInfo& vol, uint64_t token) {
  const std::string id = vol.ID;
  files::Watch w;
  w.Root = vol.Path;
  w.Volume = id;
  {
    auto lk = watch_.core_.lock();
    w.Scan = watch_.core_.cfgLocked().Scan;
  }
  w.Debounce = std::chrono::duration_cast<files::Watch::Duration>(opts_.debounce);
  w.MaxWait = std::chrono::duration_cast<files::Watch::Duration>(opts_.maxWait);
  w.Poll = vol.PollSeconds > 0 ? files::Watch::Duration(std::chrono::seconds(vol.PollSeconds))
                               : files::Watch::Duration(0);
  w.PollOnly = false;
  w.OnChange = [this, &ctx, &id](const std::vector<std::string>& batch) { onChange(ctx, id, batch); };
  w.OnOverflow = [this, &ctx, &id] { onOverflow(ctx, id); };
  if (opts_.onReady) w.OnReady = [this, &id] { opts_.onReady(id); };

  Status st = w.Run(ctx);
  if (!st && !cancelledBy(ctx, st)) {
    watch_.core_.logEvent("error", "watch", {"volume", id, "err", st.error().Message()});
  }

  std::lock_guard lk(mu_);
  auto it = active_.find(id);
  if (it != active_.end() && it->second.token == token) active_.erase(it);
}

void volumeWatchManager::onChange(const base::Context& ctx, const std::string& volume,
                                  const std::vector<std::string>& rels) {
  std::vector<std::string> paths = watchApplyPaths(volume, rels);
  // A failed reload keeps the previous types; the paths are applied all the same.
  if (typesTreeChanged(paths)) (void)watch_.reload_types_();
  auto applied = watch_.index_.Apply(ctx, paths);
  if (applied || ctx.Done()) return;
  rescanVolume(ctx, volume);
}

void volumeWatchManager::onOverflow(const base::Context& ctx, const std::string& volume) {
  if (ctx.Done()) return;
  rescanVolume(ctx, volume);
}

void volumeWatchManager::rescanVolume(const base::Context& ctx, const std::string& volume) {
  // The refusal of a running scan is waited out on this watcher's thread: its later
  // batches are held back meanwhile, so each volume has at most one rescan waiting,
  // and cancelling the watcher drops it. Other outcomes are not retried: the next
  // batch or scan brings the index up to date.
  while (!ctx.Done()) {
    Status st = opts_.rescan(ctx, volume);
    if (st || !st.error().Is(ErrScanRunning)) return;
    if (ctx.WaitFor(opts_.rescanRetry)) return;
  }
}

std::vector<std::string> volumeWatchManager::activeVolumes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(active_.size());
  for (const auto& [id, w] : active_) out.push_back(id);
  return out;
}

}  // namespace zar::app
