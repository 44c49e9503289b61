// External editing sessions: creation (the file hashed with the main lock released,
// everything checked again once it is taken back), authorisation of a token for one
// operation, revocation, and the check that a session's file is still the one and
// the version it was opened on.
#include <algorithm>
#include <cstring>

#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/editing/project_editing.h"
#include "app/errors.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/linkprobe.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

std::array<unsigned char, 32> tokenHashOf(std::string_view token) {
  std::string raw = base::Sha256Raw(token);
  std::array<unsigned char, 32> out{};
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

std::string_view hashKey(const std::array<unsigned char, 32>& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

struct sessionTarget {
  resolvedPath rp;
  std::string abs;
  base::FileInfo info;
};

}  // namespace

EditingState& ProjectEditing::state() { return core_.editing(); }

Status ProjectEditing::refuseFullSessionTableLocked() {
  if (state().editingSessions.size() < kEditingMaxSessions) return {};
  // Its own message, and still the lease error for callers that map only that one.
  return Fail(Error(std::string(ErrEditingTooManySessions.Text()), {ErrEditingTooManySessions, ErrEditingLeased}));
}

Result<std::pair<std::string, EditingSession>> ProjectEditing::CreateEditingSession(
    const base::Context& ctx, std::string_view principal, std::string_view service, bool canRead, bool canWrite,
    std::string_view path, EditingScope scope) {
  ZAR_CHECK(ctx.Err());
  if (principal.empty() || principal.size() > kEditingPrincipalMax || service.empty() ||
      service.size() > kEditingServiceMax || !(scope.Read || scope.Write || scope.CreateRelative)) {
    return Fail(ErrEditingInvalid);
  }
  if ((scope.Read && !canRead) || ((scope.Write || scope.CreateRelative) && !canWrite)) {
    return Fail(ErrEditingForbidden);
  }

  sessionTarget first;
  {
    auto lk = core_.lock();
    if (!state().serviceUsableLocked(service)) return Fail(ErrEditingUnavailable);
    state().expireEditingStateLocked(state().now());
    ZAR_CHECK(refuseFullSessionTableLocked());
    first.rp = ZAR_TRY(core_.resolveLocked(path));
    if (first.rp.isVirtual || first.rp.rel.empty()) return Fail(files::ErrNotRegular);
    ZAR_CHECK(core_.refuseOfflineReadLocked(first.rp.volume));
    first.abs = ZAR_TRY(files::WritableZarPath(first.rp.root, first.rp.volume, first.rp.rel));
    auto info = files::LstatFound(first.abs);
    if (!info) return Fail(info.error());
    if (!info->IsRegular() || files::ProbeManagedLinkFile(first.abs)) return Fail(files::ErrNotRegular);
    first.info = *info;
  }

  const std::string version = ZAR_TRY(fingerprintPath(ctx, first.abs));

  auto lk = core_.lock();
  EditingState& es = state();
  es.expireEditingStateLocked(es.now());
  ZAR_CHECK(refuseFullSessionTableLocked());
  auto rp = core_.resolveLocked(first.rp.canonical);
  if (!rp) return Fail(rp.error());
  if (rp->canonical != first.rp.canonical || rp->isVirtual || rp->rel.empty()) return Fail(ErrFileChanged);
  ZAR_CHECK(core_.refuseOfflineReadLocked(rp->volume));
  const std::string abs = ZAR_TRY(files::WritableZarPath(rp->root, rp->volume, rp->rel));
  auto info = base::Lstat(abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(ErrFileChanged);
    return Fail(info.error());
  }
  if (!info->IsRegular() || !sameFile(*info, first.info)) return Fail(ErrFileChanged);
  if (files::ProbeManagedLinkFile(abs)) return Fail(ErrLinkSave);
  if (abs != first.abs) return Fail(ErrFileChanged);

  const std::string id = ZAR_TRY(editingOpaqueID(16));
  std::string token = ZAR_TRY(editingOpaqueID(32));
  const base::Time now = es.now();
  editingSessionRecord rec;
  rec.session.ID = id;
  rec.session.Path = rp->canonical;
  rec.session.Service = std::string(service);
  rec.session.Version = version;
  rec.session.Scope = scope;
  rec.session.ExpiresAt = now.Add(kEditingSessionLifetime);
  rec.session.MaxExpiry = now.Add(kEditingMaxExpiry);
  rec.principal = std::string(principal);
  rec.tokenHash = tokenHashOf(token);
  rec.fileInfo = *info;
  EditingSession session = rec.session;
  es.editingSessions[id] = std::move(rec);
  return std::pair{std::move(token), std::move(session)};
}

Result<EditingSession> ProjectEditing::AuthorizeEditingSession(std::string_view token, std::string_view principal,
                                                               std::string_view service, bool canRead,
                                                               bool canWrite, std::string_view operation) {
  if (token.size() != kEditingTokenLen) return Fail(ErrEditingInvalid);
  auto lk = core_.lock();
  editingSessionRecord* rec =
      ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, operation, state().now()));
  return rec->session;
}

Result<editingSessionRecord*> ProjectEditing::authorizeEditingSessionLocked(
    std::string_view token, std::string_view principal, std::string_view service, bool canRead, bool canWrite,
    std::string_view operation, base::Time t) {
  if (token.size() != kEditingTokenLen) return Fail(ErrEditingInvalid);
  EditingState& es = state();
  es.expireEditingStateLocked(t);
  const auto hash = tokenHashOf(token);
  editingSessionRecord* found = nullptr;
  // Every record is compared in full so the time taken tells nothing about the token.
  for (auto& [id, rec] : es.editingSessions) {
    if (base::ConstantTimeEqual(hashKey(rec.tokenHash), hashKey(hash)) && !found) found = &rec;
  }
  if (!found) {
    if (es.editingExpired.contains(hashKey(hash))) return Fail(ErrEditingExpired);
    return Fail(ErrEditingInvalid);
  }
  if (found->revoked || found->principal != principal || found->session.Service != service) {
    return Fail(ErrEditingInvalid);
  }
  if (!es.serviceUsableLocked(service)) return Fail(ErrEditingUnavailable);
  const EditingScope& scope = found->session.Scope;
  bool permitted = false;
  if (operation == "read") {
    permitted = scope.Read && canRead;
  } else if (operation == "write") {
    permitted = scope.Write && canWrite;
  } else if (operation == "create-relative") {
    permitted = scope.CreateRelative && canWrite;
  } else {
    return Fail(Errorf("%w: unknown operation", ErrEditingForbidden));
  }
  if (!permitted) return Fail(ErrEditingForbidden);
  return found;
}

Status ProjectEditing::RevokeEditingSession(std::string_view id) {
  auto lk = core_.lock();
  EditingState& es = state();
  auto it = es.editingSessions.find(id);
  if (it == es.editingSessions.end()) return Fail(ErrEditingInvalid);
  it->second.revoked = true;
  const std::string path = it->second.session.Path;
  const std::string service = it->second.session.Service;
  es.editingSessions.erase(it);
  std::erase_if(es.editingLeases, [&](const auto& kv) REQUIRES(mainLock) {
    return kv.second.path == path && kv.second.service == service && !es.hasActiveWriteSessionLocked(path, service);
  });
  return {};
}

Result<BinarySnapshot> ProjectEditing::OpenEditingSessionFile(const base::Context& ctx, std::string_view token,
                                                             int64_t limit, std::string_view principal,
                                                             std::string_view service, bool canRead, bool canWrite) {
  EditingSession session;
  base::FileInfo info;
  {
    auto lk = core_.lock();
    editingSessionRecord* rec =
        ZAR_TRY(authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "read", state().now()));
    session = rec->session;
    info = rec->fileInfo;
  }
  BinarySnapshot snap = ZAR_TRY(binary_.OpenBinary(ctx, session.Path, limit));
  auto still_same = [&]() -> bool {
    if (snap.Version != session.Version) return false;
    auto rp = core_.resolveIO(session.Path);
    if (!rp || rp->abs.empty()) return false;
    auto now = base::Lstat(rp->abs);
    return now && sameFile(*now, info);
  };
  if (!still_same()) {
    // The snapshot's own close failure is secondary to the refusal.
    if (snap.Reader) (void)snap.Reader->Close();
    return Fail(ErrFileChanged);
  }
  return snap;
}

std::pair<BinarySaveResult, Status> ProjectEditing::CreateRelativeEditingFile(
    const base::Context& ctx, std::string_view token, std::string_view name, BinarySource* source,
    std::string_view principal, std::string_view service, bool canRead, bool canWrite, int64_t limit,
    const BinaryProgressFunc& progress) {
  std::string folder;
  {
    auto lk = core_.lock();
    auto rec = authorizeEditingSessionLocked(token, principal, service, canRead, canWrite, "create-relative",
                                             state().now());
    if (!rec) return {{}, Fail(rec.error())};
    const EditingSession& s = (*rec)->session;
    if (auto st = checkEditingFileVersionLocked(s.Path, s.Version, (*rec)->fileInfo); !st) return {{}, st};
    // The lexical parent of "@vol/name" is the volume root "@vol" itself.
    folder = files::ParentDir(s.Path);
  }
  return binary_.CreateBinary(ctx, folder, name, source, limit, progress);
}

Status ProjectEditing::checkEditingFileVersionLocked(std::string_view path, std::string_view version,
                                                     const base::FileInfo& info) {
  resolvedPath rp = ZAR_TRY(core_.resolveLocked(path));
  if (rp.isVirtual || rp.rel.empty()) return Fail(ErrFileChanged);
  ZAR_CHECK(core_.refuseOfflineReadLocked(rp.volume));
  const std::string abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  auto now = base::Lstat(abs);
  if (!now) {
    if (now.error().Is(base::ErrNotExist)) return Fail(ErrFileChanged);
    return Fail(now.error());
  }
  if (!sameFile(*now, info)) return Fail(ErrFileChanged);
  // Hashed under the main lock and without the caller's cancellation: the answer
  // decides whether the editor's lock or write may proceed.
  const std::string current = ZAR_TRY(fingerprintPath(base::Context::Background(), abs));
  if (current != version) return Fail(ErrFileChanged);
  return {};
}

}  // namespace zar::app
