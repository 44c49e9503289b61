// Bringing a room's revisions into its bound folder, and what the inbound and outbound
// sides share about one binding. A pull lists the revisions after the binding's cursor,
// keeps a conflict copy of every local edit an incoming change would overwrite, applies
// the changesets, moves the cursor and then records the baseline (the shared state the
// folder agrees with); hydration fetches baseline files missing on disk. The echo table
// keeps the watcher from sending back what a pull just wrote.
//
// Lock order per binding: syncState::flushMu, then pullMu, then mu; the echo table's
// lock and the sync manager's own locks are leaves. A SyncManager is shared by every
// binding task of one sync run; its methods are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/multiplayerfiles.h"
#include "hub/records.h"
#include "multiplayer/client.h"
#include "multiplayer/engine.h"

namespace zar::applog {
class Logger;
}

namespace zar::multiplayer {

// Room path to content hash ("sha256:..."); an absent path is an absent file.
using PathHashes = std::map<std::string, std::string>;
// The time source of echo marks and conflict-copy dates; tests give their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// How long a file a pull wrote is not sent back with the content the pull gave it.
inline constexpr std::chrono::seconds kEchoWindow{30};

// Remembers, per binding and room path, the content a pull is about to give a file, so
// the watcher can drop the change the pull itself causes. Entries are keyed by volume
// and room path: one binding's pull never hides another binding's edit. Thread-safe;
// its lock is a leaf.
class echoSuppress {
 public:
  Clock now;  // the system clock when unset

  // Arms every path for duration with its hash in hashes ("" when missing: removed).
  void Mark(std::string_view volume, const std::vector<std::string>& paths, const PathHashes& hashes,
            std::chrono::nanoseconds duration);
  // True when the watcher should drop the change of path whose current hash is hash
  // ("" when the file cannot be hashed).
  bool Skip(std::string_view volume, std::string_view path, std::string_view hash);

 private:
  struct echoEntry {
    std::string hash;
    std::chrono::system_clock::time_point until;
  };
  std::chrono::system_clock::time_point clockNow() const;

  std::mutex mu;
  std::map<std::string, echoEntry> entries;  // volume, NUL, room path
};

// The state of one running binding: the baseline in memory, the member's role, and
// the locks that keep one pull and one flush at a time.
struct syncState {
  std::mutex pullMu;   // held for the whole of one pull
  std::mutex flushMu;  // held for the whole of one outbound flush
  std::mutex mu;       // guards paths and role; held for single map operations only
  PathHashes paths;
  hub::Role role;
  // Room paths the watcher has reported as changed here and whose change has not been
  // handed on yet: their disk state is newer than the baseline.
  std::set<std::string> unsent;

  PathHashes snapshot();
  void apply(const std::vector<Operation>& ops);
  void replace(PathHashes p);
  // Puts the entries ops touched back as they were in prior.
  void restore(const PathHashes& prior, const std::vector<Operation>& ops);
  // True when the role is exactly owner or editor.
  bool writeAllowed();
  hub::Role getRole();
  void setRole(hub::Role r);
  void noteUnsent(std::string path);
  void settleUnsent(const std::vector<std::string>& paths);
  // True when path, or a folder above it, has a local change still to be handed on.
  bool isUnsent(std::string_view path);
};

// The running task of one binding, as the sync manager keeps it.
struct activeSync {
  std::function<void()> cancel;
  uint64_t id = 0;
};

// The live note sessions of one binding, as a pull sees them.
class LiveReconciler {
 public:
  virtual ~LiveReconciler() = default;
  // Brings the live session of room path in line with the file a pull just wrote.
  virtual Status ReconcileFromDisk(const base::Context& ctx, std::string_view room_path) = 0;
};
// The live-note manager registered for the binding, or null (live.cpp).
std::shared_ptr<LiveReconciler> LookupLiveManager(std::string_view root, std::string_view volume);

// One run of the sync loop: the pull operations here, the push operations of push.h.
class SyncManager {
 public:
  explicit SyncManager(Engine engine);

  Engine eng;  // read and refreshed under engMu only
  std::mutex mu;  // guards active and nextID
  std::map<std::string, activeSync> active;
  uint64_t nextID = 0;
  echoSuppress suppress;
  Clock now;  // conflict-copy dates and parking times; the system clock when unset
  std::shared_ptr<applog::Logger> Log;  // the project log; opened on first need when unset

  // The first row of config.toml whose volume is exactly volume, read afresh; none
  // when the configuration cannot be loaded.
  std::optional<config::MultiplayerBinding> bindingRow(std::string_view volume);

  // Pulls through the room's current revision.
  Status pullThrough(const base::Context& ctx, const Client& client, syncState& st, const Binding& binding);
  // Applies every revision after the cursor up to wanted, then hydrates and writes the
  // baseline file.
  Status pullFrom(const base::Context& ctx, const Client& client, syncState& st, int64_t wanted,
                  const Binding& binding);
  // Downloads the baseline's files that are missing on disk at the manifest's hash,
  // leaving touched paths alone.
  Status hydrateFromManifest(const base::Context& ctx, const Client& client, syncState& st,
                             const std::vector<std::string>& touched, const Binding& binding);

  // Outbound (push.cpp).
  Status submitOps(const base::Context& ctx, const Client& client, const Identity& identity,
                   const std::vector<Operation>& ops, syncState& st, const Binding& binding);
  Result<int64_t> trySubmitChangeset(const base::Context& ctx, const Client& client, const Binding& binding,
                                     const hub::Changeset& cs);
  Status flushOutbound(const base::Context& ctx, const Client& client, syncState& st, const Binding& binding);

  // The sync run (sync.cpp).
  // How the run waits between attempts, polls and ticks: true when ctx ended first.
  // Tests give their own to see the waits without spending them.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> Sleep;
  Status Run(const base::Context& ctx);
  void syncBindings(const base::Context& ctx);
  void stopAll();
  void runBinding(const base::Context& ctx, const config::MultiplayerBinding& row, uint64_t id);
  void listenRevisions(const base::Context& ctx, const Client& client, syncState& st, const Identity& identity,
                       const Binding& binding);
  void pollRevisions(const base::Context& ctx, const Client& client, syncState& st, const Binding& binding);
  Status pollOnce(const base::Context& ctx, const Client& client, syncState& st, const Binding& binding);
  void runOutboundFlush(const base::Context& ctx, const Client& client, syncState& st, const Identity& identity,
                        const Binding& binding);
  // The binding watcher's callbacks: whether a changed path (relative to the bound
  // folder) is an echo of a pull, and the hand-over of one batch of changed paths.
  bool watchSkip(const base::Context& ctx, syncState& st, const Binding& b, const std::string& rel);
  void watchChanged(const base::Context& ctx, const Client& client, const Identity& identity, syncState& st,
                    const Binding& b, const std::vector<std::string>& changed);
  // The scan settings of the engine's current configuration copy.
  config::Scan scanSettings();
  // A copy of the engine, for the one-shot operations that take one of their own.
  Engine engineCopy();
  // The engine's inbound writer; null when it has none.
  std::shared_ptr<InboundWriter> inbound();

  // The stored binding of volume under the current configuration.
  Result<std::optional<Binding>> activeBinding(std::string_view volume);
  std::string root() const { return eng.Root; }
  int64_t unixNow() const;

 private:
  Status pullFromLocked(const base::Context& ctx, const Client& client, syncState& st, int64_t wanted,
                        const Binding& binding);
  void logError(std::string_view event, std::initializer_list<std::string_view> kv);
  // Logs, once per name for this manager, each path that cannot be shared as named.
  void noteUnshareable(const std::string& volume, const std::vector<std::string>& paths);
  // Records an operation of revision passed over here, and logs it the first time.
  void noteSkipped(const std::string& volume, int64_t revision, const Operation& op, const std::string& reason);

  bool sleepFor(const base::Context& ctx, std::chrono::milliseconds d);
  // Joins the task threads that have ended; all of them when all is set.
  void reapTasks(bool all);

  std::mutex engMu_;  // eng is one call's engine; the tasks share it through this lock
  config::Scan lastScan_;  // the scan settings last read; guarded by engMu_
  std::mutex logMu_;  // guards Log when it is opened on first need, and warned_
  std::set<std::string> warned_;  // volume, NUL, path: names already logged as unshareable
  struct taskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<taskThread> threads_;  // binding tasks started by the run; guarded by mu
};

// Validates and applies one changeset's operations to host; the operations before a
// failing one stay applied.
// How a passed-over operation reads in status and on the command line.
std::string SkippedOperationText(const config::SkippedOperation& op);
// Refuses an operation this folder cannot apply: a path the room rules refuse, or one
// that an existing link on the way would lead out of host.
Status applicableHere(const std::string& host, const Operation& op);
Status ApplyChangeset(const base::Context& ctx, const Client& client, const std::string& host,
                      const std::vector<Operation>& ops);
// Keeps the local file an incoming op would overwrite as a conflict copy, unless it
// equals baseline_hash or op's hash. now (Unix seconds) dates the copy's name.
Status preserveLocalEdit(const std::string& host, std::string_view baseline_hash, const Operation& op, int64_t now,
                         std::string_view author = "local");
// The conflict copies below folder, as room paths; hidden folders are not entered.
Result<std::vector<std::string>> ScanConflictPaths(const std::string& folder);
// The room's state at revision, rebuilt from its history; revision 0 is empty.
Result<PathHashes> stateAtRevision(const base::Context& ctx, const Client& client, std::string_view room_id,
                                   int64_t revision);
// The baseline a binding starts from: the baseline file when it belongs to the
// binding's cursor, else the room's state at that cursor.
Result<PathHashes> baselineForBinding(const base::Context& ctx, const Client& client, const std::string& root,
                                      const Binding& binding);
void applyState(PathHashes& state, const std::vector<Operation>& ops);
// The hash each of the ops' paths has after them ("" when absent).
PathHashes expectedHashes(const PathHashes& state, const std::vector<Operation>& ops);
// The paths ops touch, each once, in order of first appearance.
std::vector<std::string> AffectedPaths(const std::vector<Operation>& ops);
// The baseline's paths and every regular file below host the watch filter keeps; a
// name holding a backslash is left out (and, when unshareable is given, named there).
Result<std::vector<std::string>> localTreePaths(const std::string& host, const PathHashes& baseline,
                                                const config::Scan& scan,
                                                std::vector<std::string>* unshareable = nullptr);
// The paths below host (relative, in the host's own form) of files and folders whose
// names hold a backslash: room paths read it as a folder separator, so they cannot be
// shared as they are named.
std::vector<std::string> unshareablePaths(const std::string& host);
// changed, and when it names a new path, every tracked path gone from disk after it.
std::vector<std::string> includeMissingTrackedPaths(const std::string& host, const PathHashes& baseline,
                                                    const std::vector<std::string>& changed);
// True for the temporary a download writes beside its destination while it runs
// ("<name>.zar-mp-tmp-*"): half a file, never to be sent. The watcher's filter asks it.
bool isPlacementTemporary(std::string_view room_path);
// Removes the placement temporaries under host: what a download killed before its
// rename left behind. Only the binding's task, before it downloads anything, calls it.
void removePlacementTemporaries(const std::string& host);

// The room path as operations carry it: slashes, no leading "/", trimmed.
std::string opRoomPath(std::string_view p);

}  // namespace zar::multiplayer
