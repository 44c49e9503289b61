// The external-editing room: sessions that bind one project file, one editing service,
// one caller and a scope to a bearer token, and the leases (locks) an editor takes on
// the file before it saves. The state itself (records, expiry, the guards of other
// writers) is the core's EditingState; this room gives the operations the editor's
// HTTP side calls. Every token-bound call passes the caller's principal and service
// and whether the caller may read and write at all (canRead, canWrite). A class over
// the engine core and the binary transactions room, through which session content is
// read, created and replaced.
//
// Thread-safe: every operation runs under the main lock, except the hashing of the
// file while a session is made, which runs with it released and is checked again
// afterwards, and the content transfers, which run after it is released (a
// replacement's commit takes it again and checks the lease once more). The ...Locked ones expect it held.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/binary/binary_transactions.h"
#include "app/core/editing_state.h"
#include "app/core/main_lock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/timefmt.h"

namespace zar::app {

class Core;

class ProjectEditing {
 public:
  ProjectEditing(Core& core, BinaryTransactions& binary) : core_(core), binary_(binary) {}

  // ---- Sessions ----
  // A new session on the regular file at path; returns the token (shown only here)
  // and the session. The file is hashed for the session's Version.
  Result<std::pair<std::string, EditingSession>> CreateEditingSession(const base::Context& ctx,
                                                                      std::string_view principal,
                                                                      std::string_view service, bool canRead,
                                                                      bool canWrite, std::string_view path,
                                                                      EditingScope scope);
  // The session of token when it permits operation ("read", "write", "create-relative").
  Result<EditingSession> AuthorizeEditingSession(std::string_view token, std::string_view principal,
                                                 std::string_view service, bool canRead, bool canWrite,
                                                 std::string_view operation);
  // Ends the session at once; its lease goes unless another write session holds it.
  Status RevokeEditingSession(std::string_view id);
  // A snapshot of the session's file (limit as OpenBinary's), refused unless it is
  // still the file and version the session was made on. The caller closes it.
  Result<BinarySnapshot> OpenEditingSessionFile(const base::Context& ctx, std::string_view token, int64_t limit,
                                                std::string_view principal, std::string_view service, bool canRead,
                                                bool canWrite);
  // Creates the file name beside the session's file (never overwriting).
  std::pair<BinarySaveResult, Status> CreateRelativeEditingFile(const base::Context& ctx, std::string_view token,
                                                                std::string_view name, BinarySource* source,
                                                                std::string_view principal, std::string_view service,
                                                                bool canRead, bool canWrite, int64_t limit,
                                                                const BinaryProgressFunc& progress = {});

  // ---- Leases ----
  // Takes the lock on the session's file, or extends the caller's own; its expiry.
  Result<base::Time> AcquireEditingLease(std::string_view token, std::string_view principal,
                                         std::string_view service, bool canRead, bool canWrite,
                                         std::string_view lockID);
  // Extends the caller's live lock; the new expiry.
  Result<base::Time> RefreshEditingLease(std::string_view token, std::string_view principal,
                                         std::string_view service, bool canRead, bool canWrite,
                                         std::string_view lockID);
  // The live lock of the session's file held by the caller's service, and its expiry.
  Result<std::pair<std::string, base::Time>> GetEditingLease(std::string_view token, std::string_view principal,
                                                             std::string_view service, bool canRead,
                                                             bool canWrite);
  // Swaps the lock string of the caller's live lock; credentials of the old one stop
  // matching.
  Status ReplaceEditingLease(std::string_view token, std::string_view principal, std::string_view service,
                             bool canRead, bool canWrite, std::string_view oldLockID, std::string_view newLockID);
  // Drops the caller's lock.
  Status ReleaseEditingLease(std::string_view token, std::string_view principal, std::string_view service,
                             bool canRead, bool canWrite, std::string_view lockID);
  // The editor's save under its live lock: a binary replacement expecting the version
  // the lock vouches for, which then vouches for the new content.
  std::pair<BinarySaveResult, Status> ReplaceEditingSessionFile(const base::Context& ctx, std::string_view token,
                                                                std::string_view lockID, BinarySource* source,
                                                                std::string_view principal, std::string_view service,
                                                                bool canRead, bool canWrite, int64_t limit,
                                                                const BinaryProgressFunc& progress = {});

  // ---- For the engine (mu_ held) ----
  // The record of token when it permits operation at time t; valid while mu_ is held.
  Result<editingSessionRecord*> authorizeEditingSessionLocked(std::string_view token, std::string_view principal,
                                                              std::string_view service, bool canRead, bool canWrite,
                                                              std::string_view operation, base::Time t)
      REQUIRES(mainLock);
  // No error when path is still the file described by info and has the version.
  Status checkEditingFileVersionLocked(std::string_view path, std::string_view version, const base::FileInfo& info)
      REQUIRES(mainLock);

 private:
  EditingState& state();
  // Live sessions at the limit: "too many editing sessions", also the lease error.
  Status refuseFullSessionTableLocked() REQUIRES(mainLock);

  Core& core_;
  // Not used while constructing.
  BinaryTransactions& binary_;
};

}  // namespace zar::app
