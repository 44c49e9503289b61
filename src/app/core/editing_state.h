// The external editing state of one engine: the sessions of external editors, the
// tokens of expired sessions, the leases (locks) editors hold on files and the sync
// pulls in progress, with the guards every other writer of the engine calls so that
// nothing overwrites, moves or pulls a file an editor holds. Held by the engine core.
//
// Not thread-safe by itself: every map is read and written under the engine's main
// lock (methods ending in `Locked` expect it held; endSyncPull takes it). Nothing is
// kept on disk and nothing runs in the background: the expiry runs inside the guards
// and the session and lease operations. The clock is injectable for tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace zar::config {
struct Config;
}

namespace zar::app {

// Limits and lifetimes of sessions and leases.
inline constexpr size_t kEditingMaxSessions = 4096;
inline constexpr size_t kEditingPrincipalMax = 256;
inline constexpr size_t kEditingServiceMax = 128;
inline constexpr size_t kEditingTokenLen = 64;
inline constexpr size_t kEditingLockIDMax = 1024;
inline constexpr base::Duration kEditingSessionLifetime = std::chrono::hours(4);
inline constexpr base::Duration kEditingMaxExpiry = std::chrono::hours(12);
inline constexpr base::Duration kEditingExpiredMemory = std::chrono::hours(12);
inline constexpr base::Duration kEditingLeaseLifetime = std::chrono::minutes(30);

// What a session may do: the operations "read", "write" and "create-relative".
struct EditingScope {
  bool Read = false;
  bool Write = false;
  bool CreateRelative = false;
  bool operator==(const EditingScope&) const = default;
};

// The public part of a session, as the HTTP side keeps it per file id.
struct EditingSession {
  std::string ID;       // 32 lower-case hex digits, the editor's file id
  std::string Path;     // canonical volume path
  std::string Service;  // editing service id
  std::string Version;  // content version the session vouches for
  EditingScope Scope;
  base::Time ExpiresAt;  // creation + 4 h, never extended
  base::Time MaxExpiry;  // creation + 12 h
};

// The engine's entry for a session. The token itself is never kept, only its hash.
struct editingSessionRecord {
  EditingSession session;
  std::string principal;
  std::array<unsigned char, 32> tokenHash{};
  base::FileInfo fileInfo;  // the file's identity, moved on with session.Version
  bool revoked = false;
};

// One lock an editor holds on one file.
struct editingLease {
  std::string path;  // the session's canonical path
  std::string service;
  std::string lockID;      // 1 to 1024 bytes, the editor's own string
  std::string generation;  // new on every fresh acquisition and every replacement
  std::string version;     // content version the lease vouches for
  base::FileInfo fileInfo;
  base::Time expiresAt;
};

// What a writer acting for an editor presents; every other writer presents none.
struct editingLeaseCredentials {
  std::string service;
  std::string lockID;
  std::string generation;
};

// Same file: same device and same file identity.
bool sameFile(const base::FileInfo& a, const base::FileInfo& b);
// The key of a lease: the path in its cleaned slash form.
std::string editingFileKey(std::string_view path);
// n bytes from the system's cryptographic source as 2n lower-case hex digits.
Result<std::string> editingOpaqueID(size_t n);

class EditingState {
 public:
  // mu is the engine's main lock; cfg the engine's configuration copy (read under mu).
  EditingState(base::Mutex& mu, const config::Config& cfg) : mu_(mu), cfg_(cfg) {}

  // The current time in UTC; the system clock unless a test set another.
  base::Time now() const { return clock_ ? clock_() : base::Time::Now(); }
  // Replaces the clock (null restores the system clock). For tests; mu_ held.
  void setClockForTest(std::function<base::Time()> clock) { clock_ = std::move(clock); }

  // True when the editing service exists in the configuration and is enabled.
  bool serviceUsableLocked(std::string_view service) const REQUIRES(mainLock);

  // Drops expired sessions (remembering their token hashes for 12 h), forgets
  // remembered hashes whose time is over, and drops leases that are no longer live or
  // have no write session of their path and service left.
  void expireEditingStateLocked(base::Time t) REQUIRES(mainLock);
  // A usable service and a live session of exactly that path and service with Write.
  bool hasActiveWriteSessionLocked(std::string_view path, std::string_view service) const REQUIRES(mainLock);

  // Guard of content saves: the path-mutation guard once any lease was ever made.
  Status refuseLocalWriteLocked(std::string_view path) REQUIRES(mainLock);
  // Guard of moves, trashes and restores: refuses a leased path and anything under one.
  Status refusePathMutationLocked(std::string_view path) REQUIRES(mainLock);
  // Guard of volume changes: refuses a volume that holds a leased file.
  Status refuseVolumeLeaseMutationLocked(std::string_view volume) REQUIRES(mainLock);

  // Brackets a sync pull of path: refused when it overlaps a lease either way.
  Status beginSyncPullLocked(std::string_view path) REQUIRES(mainLock);
  // Ends one pull of path; takes the main lock itself.
  void endSyncPull(std::string_view path);
  // True when a pull in progress lies inside path or contains it.
  bool syncPullOverlapsLocked(std::string_view path) const REQUIRES(mainLock);

  // Whether a binary replacement of path may commit: a leased file only for its
  // editor's credentials and only while the file is the one and version the lease
  // vouches for; credentials without a lease never pass.
  Status authorizeFileReplacementLocked(std::string_view path, std::string_view expected_version,
                                        const base::FileInfo& current,
                                        const std::optional<editingLeaseCredentials>& creds) REQUIRES(mainLock);
  // After an editor's own save: its lease and its sessions of the path vouch for the
  // new content, so it can save again on top of it.
  void advanceEditingLeaseLocked(std::string_view path, const std::string& abs, std::string_view new_version,
                                 const std::optional<editingLeaseCredentials>& creds) REQUIRES(mainLock);

  // ---- State (mu_ held) ----
  // Sessions by id.
  std::map<std::string, editingSessionRecord, std::less<>> editingSessions;
  // SHA-256 of an expired session's token (raw bytes) -> until when it is remembered.
  std::map<std::string, base::Time, std::less<>> editingExpired;
  // Leases by editingFileKey of their path.
  std::map<std::string, editingLease, std::less<>> editingLeases;
  // Paths being pulled -> pulls in progress (always above 0).
  std::map<std::string, int, std::less<>> syncPullPaths;
  // Set by the first lease ever made: until then content saves skip the expiry.
  bool leaseEverMade = false;

 private:
  bool hasActiveWriteSessionAtLocked(std::string_view path, std::string_view service, base::Time t) const
      REQUIRES(mainLock);

  base::Mutex& mu_;
  const config::Config& cfg_;
  std::function<base::Time()> clock_;  // empty: the system clock
};

}  // namespace zar::app
