#include "multiplayer/sync.h"

#include <map>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "files/scan/watcher.h"
#include "multiplayer/events.h"
#include "multiplayer/live.h"
#include "multiplayer/live_state.h"
#include "multiplayer/push.h"
#include "multiplayer/rooms.h"
#include "multiplayer/transfer.h"
#include "platform/signals.h"

namespace zar::multiplayer {

namespace {

constexpr std::chrono::milliseconds kWatchDebounce{300};

// Runs its function when the scope ends, on every way out.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};
constexpr std::chrono::milliseconds kWatchMaxWait{2000};

bool writerRole(const hub::Role& r) { return r == hub::RoleOwner || r == hub::RoleEditor; }

std::chrono::milliseconds nextWait(std::chrono::milliseconds w) {
  if (w >= kListenMaxWait) return w;
  return std::min(w * 2, kListenMaxWait);
}

}  // namespace

bool usableBindingRow(const config::MultiplayerBinding& row) {
  return !base::TrimSpace(row.Hub).empty() && !base::TrimSpace(row.RoomID).empty() && !row.Closed;
}

Status StartSyncWithApplied(const base::Context& ctx, Engine* engine, std::shared_ptr<InboundWriter> inbound) {
  if (!engine) return Fail(Errorf("multiplayer: engine is nil"));
  return StartSyncWithApplied(ctx, *engine, std::move(inbound));
}

Status StartSyncWithApplied(const base::Context& ctx, Engine& engine, std::shared_ptr<InboundWriter> inbound) {
  const auto cfg = ZAR_TRY(engine.Config());
  for (const config::MultiplayerBinding& row : cfg->Multiplayer.Bindings) {
    ZAR_CHECK(RegisterHubOutbound(row.Hub));
  }
  engine.Inbound = std::move(inbound);
  SyncManager mgr(engine);
  return mgr.Run(ctx);
}

// ---- the run ----

bool SyncManager::sleepFor(const base::Context& ctx, std::chrono::milliseconds d) {
  if (Sleep) return Sleep(ctx, d);
  return ctx.WaitFor(d);
}

config::Scan SyncManager::scanSettings() {
  std::lock_guard lock(engMu_);
  // A file that cannot be read now keeps the filter of the last good read: falling back
  // to the defaults would share what the project leaves out.
  if (auto cfg = eng.Config()) lastScan_ = (*cfg)->Scan;
  return lastScan_;
}

Engine SyncManager::engineCopy() {
  std::lock_guard lock(engMu_);
  return eng;
}

std::shared_ptr<InboundWriter> SyncManager::inbound() {
  std::lock_guard lock(engMu_);
  return eng.Inbound;
}

Status SyncManager::Run(const base::Context& ctx) {
  syncBindings(ctx);
  while (!ctx.WaitFor(kSyncRescanEvery)) syncBindings(ctx);
  stopAll();
  // The tasks watch their contexts at every wait, so they end soon after the cancel;
  // joining them keeps any from outliving the manager they run on.
  reapTasks(true);
  return {};
}

void SyncManager::reapTasks(bool all) {
  std::vector<taskThread> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->done->load()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside mu: a task's final clean-up takes it.
  for (taskThread& t : ended) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void SyncManager::syncBindings(const base::Context& ctx) {
  auto cfg = config::Load(root());
  if (!cfg) return;
  std::map<std::string, config::MultiplayerBinding> usable;
  for (const config::MultiplayerBinding& row : cfg->Multiplayer.Bindings) {
    if (usableBindingRow(row)) usable[row.Volume] = row;
  }
  reapTasks(false);
  std::lock_guard lock(mu);
  for (auto it = active.begin(); it != active.end();) {
    if (!usable.contains(it->first)) {
      it->second.cancel();
      it = active.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [volume, row] : usable) {
    if (active.contains(volume)) continue;
    base::CancelableContext task = base::WithCancel(ctx);
    const uint64_t id = ++nextID;
    active[volume] = activeSync{task.cancel, id};
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t = platform::SpawnWithoutStopSignals([&] {
      return std::thread([this, task, row, id, done] {
        runBinding(task.ctx, row, id);
        task.cancel();
        done->store(true);
      });
    });
    threads_.push_back(taskThread{std::move(t), done});
  }
}

void SyncManager::stopAll() {
  std::lock_guard lock(mu);
  for (auto& [volume, task] : active) task.cancel();
  active.clear();
}

// ---- one binding ----

void SyncManager::runBinding(const base::Context& ctx, const config::MultiplayerBinding& row, uint64_t id) {
  const std::string volume = row.Volume;
  Defer forget([&] {
    std::lock_guard lock(mu);
    if (auto it = active.find(volume); it != active.end() && it->second.id == id) active.erase(it);
  });
  auto found = activeBinding(volume);
  if (!found || !*found) return;
  const Binding b = **found;
  const std::string project = root();
  Defer clear_live([&] { clearLiveBinding(project, volume); });

  Result<Identity> loaded = [&] {
    std::lock_guard lock(engMu_);
    return eng.LoadIdentity();
  }();
  if (!loaded) return;
  auto identity = std::make_shared<const Identity>(std::move(*loaded));

  Client client = NewClient(b.Hub).ForRoom(b.RoomID, identity);
  client.OnBlobUploadProgress = [project, volume](int64_t done, int64_t total) {
    setLiveSyncPhase(project, volume, "upload", SyncProgress{done, total});
  };
  client.OnBlobDownloadProgress = [project, volume](int64_t done, int64_t total) {
    setLiveSyncPhase(project, volume, "inbound", SyncProgress{done, total});
  };

  auto role = lookupMemberRole(ctx, client, b.RoomID, *identity);
  if (auto room = client.GetRoom(ctx, b.RoomID); room && room->Room.ClosedAt > 0) {
    (void)config::SetMultiplayerBindingFlag(project, volume, "closed", true);
    return;
  }
  syncState st;
  st.role = role ? *role : hub::RoleEditor;

  auto baseline = baselineForBinding(ctx, client, project, b);
  if (!baseline) return;
  PathHashes paths = std::move(*baseline);
  auto queued = config::LoadOutboundQueue(project, volume);
  if (!queued) return;
  for (const config::OutboundChangeset& entry : *queued) applyState(paths, entry.Operations);

  removePlacementTemporaries(b.HostPath);
  // Edits made while no task ran: queued with the cursor they were made against.
  const config::Scan scan = scanSettings();
  std::vector<std::string> unshareable;
  if (auto listed = localTreePaths(b.HostPath, paths, scan, &unshareable)) {
    noteUnshareable(volume, unshareable);
    std::vector<Operation> ops = buildLocalOps(b.HostPath, paths, *listed);
    if (!ops.empty()) {
      if (!enqueueOutbound(project, *identity, b.Cursor, ops, b)) return;
      applyState(paths, ops);
    }
  }
  (void)config::SaveMultiplayerBaseline(project, volume, b.Cursor, paths);
  st.replace(std::move(paths));

  if (auto now = bindingRow(volume); !(now && now->Paused)) {
    (void)pullThrough(ctx, client, st, b);
    (void)flushOutbound(ctx, client, st, b);
    (void)hydrateFromManifest(ctx, client, st, {}, b);
  }

  // The listener and the 2-second loop end with the watcher, whatever ended it, so a
  // binding is never served by the loops of two tasks.
  base::CancelableContext loops = base::WithCancel(ctx);
  std::jthread listener([&] { listenRevisions(loops.ctx, client, st, *identity, b); });
  std::jthread flusher([&] { runOutboundFlush(loops.ctx, client, st, *identity, b); });
  Defer stop_loops([&] {
    loops.cancel();
    listener.join();
    flusher.join();
  });

  auto submitListed = [&](const base::Context& c) {
    const PathHashes snap = st.snapshot();
    std::vector<std::string> odd;
    auto listed = localTreePaths(b.HostPath, snap, scanSettings(), &odd);
    if (!listed) return;
    noteUnshareable(b.VolumeID, odd);
    std::vector<Operation> ops = buildLocalOps(b.HostPath, snap, *listed);
    if (!ops.empty()) (void)submitOps(c, client, *identity, ops, st, b);
  };

  files::Watch w;
  w.Root = b.HostPath;
  w.Volume = b.VolumeID;
  w.Scan = scan;
  w.Debounce = kWatchDebounce;
  w.MaxWait = kWatchMaxWait;
  w.Skip = [&](const std::string& rel) { return watchSkip(ctx, st, b, rel); };
  w.OnChange = [&](const std::vector<std::string>& changed) {
    if (!ctx.Done()) watchChanged(ctx, client, *identity, st, b, changed);
  };
  // An overflow of the kernel's queue lost events: the full listing finds what they said.
  w.OnReady = [&] { submitListed(ctx); };
  w.OnOverflow = [&] { submitListed(ctx); };
  (void)w.Run(ctx);
}

bool SyncManager::watchSkip(const base::Context& ctx, syncState& st, const Binding& b, const std::string& rel) {
  // Half a download is never a change of its own.
  if (isPlacementTemporary(rel)) return true;
  const std::string host = base::Join(b.HostPath, rel);
  auto hash = fileHash(ctx, host);
  const std::string room_path = opRoomPath(rel);
  if (suppress.Skip(b.VolumeID, room_path, hash ? *hash : std::string())) return true;
  // A path gone by a local delete or rename is kept from hydration until its batch
  // has been handed on; a pull running meanwhile would otherwise fetch it back.
  if (auto there = base::Lstat(host); !there && there.error().Is(base::ErrNotExist)) st.noteUnsent(room_path);
  return false;
}

void SyncManager::watchChanged(const base::Context& ctx, const Client& client, const Identity& identity,
                               syncState& st, const Binding& b, const std::vector<std::string>& changed) {
  const PathHashes snap = st.snapshot();
  std::vector<std::string> batch;
  bool folder_appeared = false;
  std::vector<std::string> odd;
  for (const std::string& p : changed) {
    // Room paths read a backslash as a separator: such a name is not shared as it is.
    if (base::Base(p).find('\\') != std::string::npos) {
      odd.push_back(p);
      continue;
    }
    batch.push_back(opRoomPath(p));
    if (auto info = base::Lstat(base::Join(b.HostPath, batch.back())); info && info->IsDir()) folder_appeared = true;
  }
  // A folder made or moved in brings files that no event named: the whole listing
  // finds them (and pairs a moved folder's files with their vanished paths).
  std::vector<std::string> diffed;
  if (folder_appeared) {
    if (auto listed = localTreePaths(b.HostPath, snap, scanSettings(), &odd)) diffed = std::move(*listed);
  }
  noteUnshareable(b.VolumeID, odd);
  if (diffed.empty()) diffed = includeMissingTrackedPaths(b.HostPath, snap, batch);
  std::vector<Operation> ops = buildLocalOps(b.HostPath, snap, diffed);
  // A change that was not taken stays unsent: hydration leaves its absence alone.
  if (ops.empty() || submitOps(ctx, client, identity, ops, st, b)) st.settleUnsent(batch);
}

// ---- revisions ----

void SyncManager::listenRevisions(const base::Context& ctx, const Client& client, syncState& st,
                                  const Identity& identity, const Binding& binding) {
  const std::string project = root();
  const std::string volume = binding.VolumeID;
  // Live-note managers are made for a connection only when the task's row was found.
  const std::optional<config::MultiplayerBinding> start_row = bindingRow(volume);
  const auto live_identity = std::make_shared<const Identity>(identity);
  std::chrono::milliseconds wait = kListenFirstWait;

  auto backOff = [&]() -> bool {
    setLiveConnection(project, volume, "degraded");
    if (sleepFor(ctx, wait)) return false;
    wait = nextWait(wait);
    if (auto polled = pollOnce(ctx, client, st, binding); !polled && isHubUnreachable(polled)) {
      setLiveConnection(project, volume, "offline");
    }
    return !ctx.Done();
  };

  while (!ctx.Done()) {
    if (auto row = bindingRow(volume); row && row->Paused) {
      setLiveConnection(project, volume, "offline");
      if (ctx.WaitFor(kPauseCheckEvery)) return;
      continue;
    }
    if (auto caps = client.GetCapabilities(ctx)) {
      const auto& f = caps->Features;
      const bool polling = std::find(f.begin(), f.end(), "http-polling") != f.end();
      const bool events = std::find(f.begin(), f.end(), "room-events") != f.end();
      if (polling && !events) {
        pollRevisions(ctx, client, st, binding);
        return;
      }
    }
    auto current = activeBinding(volume);
    if (!current || !*current) return;
    const Binding b = **current;
    std::string display_name;
    if (!identity.Folder.empty()) {
      if (auto name = LoadDisplayName(identity.Folder)) display_name = *name;
    }
    setLiveConnection(project, volume, "degraded");

    auto dialed = client.DialRoomEvents(ctx, b.RoomID, b.Cursor);
    if (!dialed) {
      if (ctx.Done()) return;
      if (!backOff()) return;
      continue;
    }
    std::unique_ptr<RoomEventsSession> session = std::move(*dialed);
    // Each connection has a live-note manager of its own, gone with the socket: after a
    // reconnection every note is joined afresh.
    std::shared_ptr<LiveSessionManager> live;
    if (start_row) {
      live = std::make_shared<LiveSessionManager>(project, *start_row, b, client, live_identity, st.getRole(),
                                                  session.get());
      registerLiveManager(project, volume, live);
    }
    base::CancelableContext conn = base::WithCancel(ctx);
    std::jthread pause_watch([&] {
      while (!conn.ctx.WaitFor(kPauseCheckEvery)) {
        if (auto row = bindingRow(volume); row && row->Paused) {
          conn.cancel();
          return;
        }
      }
    });
    RoomEventsCallbacks callbacks;
    callbacks.OnConnected = [&] { setLiveConnection(project, volume, "connected"); };
    callbacks.OnRevision = [&](int64_t revision) {
      if (conn.ctx.Done()) return;
      if (auto row = bindingRow(volume); row && row->Paused) return;
      if (pullFrom(conn.ctx, client, st, revision, b)) return;
      if (conn.ctx.Done()) return;
      Engine one = engineCopy();
      (void)Pull(one, conn.ctx, volume);
    };
    if (live) {
      callbacks.OnLiveJoin = [&](const hub::LiveDocJoinEvent& ev) { live->handleJoin(ev); };
      callbacks.OnLiveLeave = [&](const hub::LiveDocLeaveEvent& ev) { live->handleLeave(ev); };
      callbacks.OnLiveCursor = [&](const hub::LiveDocCursorEvent& ev) { live->handleCursor(ev); };
      callbacks.OnLiveSelection = [&](const hub::LiveDocCursorEvent& ev) { live->handleSelection(ev); };
      callbacks.OnLiveSync = [&](const hub::LiveDocSyncEvent& ev) {
        if (auto synced = live->handleSync(conn.ctx, ev); !synced && !conn.ctx.Done()) {
          std::fprintf(stderr, "multiplayer: livedoc sync on %s: %s\n", ev.Path.c_str(),
                       synced.error().Message().c_str());
        }
      };
    }
    (void)session->Run(conn.ctx, display_name, b.Cursor, callbacks);
    if (live) live->Close();
    // A cancelled run already aborted the socket: a close handshake would only wait for
    // its timeout, and the session's end releases the socket.
    const bool aborted = conn.ctx.Done();
    conn.cancel();
    pause_watch.join();
    if (!aborted) session->Close();
    if (ctx.Done()) return;
    if (!backOff()) return;
  }
}

void SyncManager::pollRevisions(const base::Context& ctx, const Client& client, syncState& st,
                                const Binding& binding) {
  const std::string project = root();
  const std::string volume = binding.VolumeID;
  while (!ctx.Done()) {
    if (auto row = bindingRow(volume); row && row->Paused) {
      setLiveConnection(project, volume, "offline");
    } else if (pollOnce(ctx, client, st, binding)) {
      setLiveConnection(project, volume, "files-only");
    } else {
      setLiveConnection(project, volume, "offline");
    }
    if (sleepFor(ctx, kPollEvery)) return;
  }
}

Status SyncManager::pollOnce(const base::Context& ctx, const Client& client, syncState& st, const Binding& binding) {
  auto current = ZAR_TRY(activeBinding(binding.VolumeID));
  if (!current) return {};
  auto listed = ZAR_TRY(client.ListRevisions(ctx, current->RoomID, current->Cursor));
  if (listed.empty()) return {};
  return pullFrom(ctx, client, st, listed.back().Number, *current);
}

// ---- the 2-second loop ----

void SyncManager::runOutboundFlush(const base::Context& ctx, const Client& client, syncState& st,
                                   const Identity& identity, const Binding& binding) {
  const std::string project = root();
  const std::string volume = binding.VolumeID;
  while (!ctx.WaitFor(kSyncRescanEvery)) {
    if (auto row = bindingRow(volume); row && row->Paused) continue;
    if (auto room = client.GetRoom(ctx, binding.RoomID); room && room->Room.ClosedAt > 0) {
      (void)config::SetMultiplayerBindingFlag(project, volume, "closed", true);
      return;
    }
    if (auto role = lookupMemberRole(ctx, client, binding.RoomID, identity)) {
      const hub::Role old = st.getRole();
      st.setRole(*role);
      if (auto live = lookupLiveManager(project, volume)) live->SetRole(*role);
      if (!writerRole(old) && writerRole(*role)) {
        const PathHashes snap = st.snapshot();
        if (auto listed = localTreePaths(binding.HostPath, snap, scanSettings())) {
          std::vector<Operation> ops = buildLocalOps(binding.HostPath, snap, *listed);
          if (!ops.empty()) (void)submitOps(ctx, client, identity, ops, st, binding);
        }
      }
    }
    (void)pullThrough(ctx, client, st, binding);
    (void)flushOutbound(ctx, client, st, binding);
  }
}

}  // namespace zar::multiplayer
