// The expiry of the editing state and the guards of the engine's other writers.
#include "app/core/editing_state.h"

#include <vector>

#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "base/ids.h"
#include "config/config.h"
#include "files/index/paths.h"

namespace zar::app {

bool sameFile(const base::FileInfo& a, const base::FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

std::string editingFileKey(std::string_view path) { return files::MustSlash(path); }

Result<std::string> editingOpaqueID(size_t n) { return base::RandomHex(2 * n); }

bool EditingState::serviceUsableLocked(std::string_view service) const {
  auto it = cfg_.Editing.Services.find(std::string(service));
  return it != cfg_.Editing.Services.end() && it->second.Enabled;
}

bool EditingState::hasActiveWriteSessionAtLocked(std::string_view path, std::string_view service,
                                                 base::Time t) const {
  if (!serviceUsableLocked(service)) return false;
  for (const auto& [id, rec] : editingSessions) {
    const EditingSession& s = rec.session;
    if (!rec.revoked && t < s.ExpiresAt && s.Path == path && s.Service == service && s.Scope.Write) return true;
  }
  return false;
}

bool EditingState::hasActiveWriteSessionLocked(std::string_view path, std::string_view service) const {
  return hasActiveWriteSessionAtLocked(path, service, now());
}

void EditingState::expireEditingStateLocked(base::Time t) {
  for (auto it = editingSessions.begin(); it != editingSessions.end();) {
    if (it->second.session.ExpiresAt <= t) {
      const auto& h = it->second.tokenHash;
      editingExpired[std::string(reinterpret_cast<const char*>(h.data()), h.size())] = t.Add(kEditingExpiredMemory);
      it = editingSessions.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(editingExpired, [&](const auto& kv) { return kv.second <= t; });
  std::erase_if(editingLeases, [&](const auto& kv) REQUIRES(mainLock) {
    const editingLease& l = kv.second;
    return !(t < l.expiresAt && hasActiveWriteSessionAtLocked(l.path, l.service, t));
  });
}

Status EditingState::refuseLocalWriteLocked(std::string_view path) {
  if (!leaseEverMade) return {};
  return refusePathMutationLocked(path);
}

Status EditingState::refusePathMutationLocked(std::string_view path) {
  expireEditingStateLocked(now());
  // A folder that holds a leased file is not refused here: the editor's next save
  // then finds its file gone and fails, which loses nothing.
  for (const auto& [key, l] : editingLeases) {
    if (files::InsideTree(l.path, path)) return Fail(Errorf("%w: %s", ErrEditingLeased, path));
  }
  return {};
}

Status EditingState::refuseVolumeLeaseMutationLocked(std::string_view volume) {
  expireEditingStateLocked(now());
  for (const auto& [key, l] : editingLeases) {
    auto zp = files::ParseZarPath(l.path);
    if (!zp) continue;
    if (zp->Volume == volume) {
      return Fail(Errorf("%w: volume %s contains leased file %s", ErrEditingLeased, volume, l.path));
    }
  }
  return {};
}

Status EditingState::beginSyncPullLocked(std::string_view path) {
  expireEditingStateLocked(now());
  for (const auto& [key, l] : editingLeases) {
    if (files::InsideTree(path, l.path) || files::InsideTree(l.path, path)) {
      return Fail(Errorf("%w: sync pull overlaps %s", ErrEditingLeased, l.path));
    }
  }
  ++syncPullPaths[std::string(path)];
  return {};
}

void EditingState::endSyncPull(std::string_view path) {
  base::MutexLock lk(mu_);
  auto it = syncPullPaths.find(path);
  if (it == syncPullPaths.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    syncPullPaths.erase(it);
  }
}

bool EditingState::syncPullOverlapsLocked(std::string_view path) const {
  for (const auto& [pulled, n] : syncPullPaths) {
    if (n > 0 && (files::InsideTree(path, pulled) || files::InsideTree(pulled, path))) return true;
  }
  return false;
}

Status EditingState::authorizeFileReplacementLocked(std::string_view path, std::string_view expected_version,
                                                    const base::FileInfo& current,
                                                    const std::optional<editingLeaseCredentials>& creds) {
  expireEditingStateLocked(now());
  auto it = editingLeases.find(editingFileKey(path));
  if (it == editingLeases.end()) {
    if (creds) return Fail(ErrEditingLockMismatch);
    return {};
  }
  const editingLease& l = it->second;
  if (!creds) return Fail(Errorf("%w: %s", ErrEditingLeased, path));
  if (creds->service != l.service || creds->lockID != l.lockID || creds->generation != l.generation) {
    return Fail(ErrEditingLockMismatch);
  }
  if (expected_version != l.version || !sameFile(current, l.fileInfo)) return Fail(ErrFileChanged);
  return {};
}

void EditingState::advanceEditingLeaseLocked(std::string_view path, const std::string& abs,
                                             std::string_view new_version,
                                             const std::optional<editingLeaseCredentials>& creds) {
  if (!creds) return;
  auto it = editingLeases.find(editingFileKey(path));
  if (it == editingLeases.end()) return;
  editingLease& l = it->second;
  if (creds->service != l.service || creds->lockID != l.lockID || creds->generation != l.generation) return;
  auto info = base::Lstat(abs);
  if (!info) return;
  l.version = std::string(new_version);
  l.fileInfo = *info;
  for (auto& [id, rec] : editingSessions) {
    if (rec.session.Path == path && rec.session.Service == creds->service) {
      rec.session.Version = std::string(new_version);
      rec.fileInfo = *info;
    }
  }
}

}  // namespace zar::app
