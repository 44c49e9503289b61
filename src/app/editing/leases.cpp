// The lease operations of external editors. Each authorises its token for "write";
// a bad lock string is refused before the main lock is taken.
#include "app/core/core.h"
#include "app/editing/project_editing.h"
#include "app/errors.h"

namespace zar::app {

namespace {

bool validLockID(std::string_view id) { return !id.empty() && id.size() <= kEditingLockIDMax; }

}  // namespace

Result<base::Time> ProjectEditing::AcquireEditingLease(std::string_view token, std::string_view principal,
                                                       std::string_view service, bool canRead, bool canWrite,
                                                       std::string_view lockID) {
  if (!validLockID(lockID)) return Fail(ErrEditingLockMismatch);
  auto lk = core_.lock();
  EditingState& es = state();
  const base::Time now = es.now();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", now));
  const EditingSession& s = rec->session;
  if (es.syncPullOverlapsLocked(s.Path)) return Fail(Errorf("%w: sync pull overlaps %s", ErrEditingLeased, s.Path));
  ZAR_CHECK(checkEditingFileVersionLocked(s.Path, s.Version, rec->fileInfo));
  const std::string key = editingFileKey(s.Path);
  if (auto it = es.editingLeases.find(key); it != es.editingLeases.end() && now < it->second.expiresAt) {
    editingLease& l = it->second;
    if (l.service != service || l.lockID != lockID) return Fail(ErrEditingLeased);
    l.expiresAt = now.Add(kEditingLeaseLifetime);
    return l.expiresAt;
  }
  editingLease l;
  l.path = s.Path;
  l.service = std::string(service);
  l.lockID = std::string(lockID);
  l.generation = ZAR_TRY(editingOpaqueID(16));
  l.version = s.Version;
  l.fileInfo = rec->fileInfo;
  l.expiresAt = now.Add(kEditingLeaseLifetime);
  const base::Time expires = l.expiresAt;
  es.editingLeases[key] = std::move(l);
  es.leaseEverMade = true;
  return expires;
}

Result<base::Time> ProjectEditing::RefreshEditingLease(std::string_view token, std::string_view principal,
                                                       std::string_view service, bool canRead, bool canWrite,
                                                       std::string_view lockID) {
  if (token.size() != kEditingTokenLen || !validLockID(lockID)) return Fail(ErrEditingLockMismatch);
  auto lk = core_.lock();
  EditingState& es = state();
  const base::Time now = es.now();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", now));
  auto it = es.editingLeases.find(editingFileKey(rec->session.Path));
  if (it == es.editingLeases.end() || it->second.expiresAt < now || it->second.service != service ||
      it->second.lockID != lockID) {
    return Fail(ErrEditingLockMismatch);
  }
  it->second.expiresAt = now.Add(kEditingLeaseLifetime);
  return it->second.expiresAt;
}

Result<std::pair<std::string, base::Time>> ProjectEditing::GetEditingLease(std::string_view token,
                                                                           std::string_view principal,
                                                                           std::string_view service, bool canRead,
                                                                           bool canWrite) {
  if (token.size() != kEditingTokenLen) return Fail(ErrEditingInvalid);
  auto lk = core_.lock();
  EditingState& es = state();
  const base::Time now = es.now();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", now));
  auto it = es.editingLeases.find(editingFileKey(rec->session.Path));
  if (it == es.editingLeases.end() || !(now < it->second.expiresAt) || it->second.service != service) {
    return Fail(ErrEditingLockMismatch);
  }
  return std::pair{it->second.lockID, it->second.expiresAt};
}

Status ProjectEditing::ReplaceEditingLease(std::string_view token, std::string_view principal,
                                           std::string_view service, bool canRead, bool canWrite,
                                           std::string_view oldLockID, std::string_view newLockID) {
  if (token.size() != kEditingTokenLen || !validLockID(oldLockID) || !validLockID(newLockID)) {
    return Fail(ErrEditingLockMismatch);
  }
  auto lk = core_.lock();
  EditingState& es = state();
  const base::Time now = es.now();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", now));
  auto it = es.editingLeases.find(editingFileKey(rec->session.Path));
  if (it == es.editingLeases.end() || !(now < it->second.expiresAt) || it->second.service != service ||
      it->second.lockID != oldLockID) {
    return Fail(ErrEditingLockMismatch);
  }
  editingLease& l = it->second;
  ZAR_CHECK(checkEditingFileVersionLocked(l.path, l.version, l.fileInfo));
  std::string generation = ZAR_TRY(editingOpaqueID(16));
  l.lockID = std::string(newLockID);
  l.generation = std::move(generation);
  l.expiresAt = now.Add(kEditingLeaseLifetime);
  return {};
}

Status ProjectEditing::ReleaseEditingLease(std::string_view token, std::string_view principal,
                                           std::string_view service, bool canRead, bool canWrite,
                                           std::string_view lockID) {
  if (token.size() != kEditingTokenLen || !validLockID(lockID)) return Fail(ErrEditingLockMismatch);
  auto lk = core_.lock();
  EditingState& es = state();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", es.now()));
  auto it = es.editingLeases.find(editingFileKey(rec->session.Path));
  if (it == es.editingLeases.end() || it->second.service != service || it->second.lockID != lockID) {
    return Fail(ErrEditingLockMismatch);
  }
  es.editingLeases.erase(it);
  return {};
}

std::pair<BinarySaveResult, Status> ProjectEditing::ReplaceEditingSessionFile(
    const base::Context& ctx, std::string_view token, std::string_view lockID, BinarySource* source,
    std::string_view principal, std::string_view service, bool canRead, bool canWrite, int64_t limit,
    const BinaryProgressFunc& progress) {
  if (token.size() != kEditingTokenLen || !validLockID(lockID)) return {{}, Fail(ErrEditingLockMismatch)};
  std::string path;
  std::string expected;
  editingLeaseCredentials creds;
  {
    auto lk = core_.lock();
    EditingState& es = state();
    const base::Time now = es.now();
    auto rec = authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "write", now);
    if (!rec) return {{}, Fail(rec.error())};
    path = (*rec)->session.Path;
    auto it = es.editingLeases.find(editingFileKey(path));
    if (it == es.editingLeases.end() || !(now < it->second.expiresAt) || it->second.service != service ||
        it->second.lockID != lockID) {
      return {{}, Fail(ErrEditingLockMismatch)};
    }
    expected = it->second.version;
    creds = editingLeaseCredentials{it->second.service, it->second.lockID, it->second.generation};
  }
  // The commit takes the main lock again and checks these credentials, so a lock
  // replaced or released meanwhile makes it fail.
  return binary_.replaceBinary(ctx, path, expected, source, limit, progress, creds);
}

}  // namespace zar::app
