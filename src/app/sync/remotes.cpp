// Remotes and bindings: validation into each transport's canonical endpoint form, the
// records in the sync store, the credentials in the configuration.
#include <string>
#include <string_view>

#include "app/core/core.h"
#include "app/sync/project_sync.h"
#include "app/sync/sync_rows.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/writer.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/blob.h"
#include "remotes/folder/folder.h"
#include "remotes/ftp/ftp.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/httpfolder/httpfolder.h"
#include "remotes/sftp/sftp.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"
#include "remotes/webdav/webdav_url.h"

namespace zar::app {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }
bool present(std::string_view s) { return !s.empty(); }

// The endpoint without user information: a key pair written into the URL would reach
// the store and every listing, and the transport never reads it from there.
std::string withoutUserInfo(std::string_view endpoint) {
  size_t start = endpoint.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t end = endpoint.find_first_of("/?#", start);
  std::string_view authority = endpoint.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  return std::string(endpoint.substr(0, start)) + std::string(endpoint.substr(start + at + 1));
}

bool hasSFTPAuthFields(const RemoteInput& in) {
  return !trim(in.AuthMode).empty() || !trim(in.IdentityFile).empty() || present(in.KeyPassphrase);
}

bool hasCredentialFields(const RemoteInput& in) {
  return present(in.AccessKey) || present(in.SecretKey) || present(in.Username) || present(in.Password) ||
         present(in.AuthMode) || present(in.IdentityFile) || present(in.KeyPassphrase);
}

config::SyncCredential storedCredLocked(Core& core, std::string_view id) REQUIRES(mainLock) {
  const auto& creds = core.cfgLocked().Sync.Credentials;
  auto it = creds.find(std::string(id));
  return it == creds.end() ? config::SyncCredential{} : it->second;
}

}  // namespace

Result<std::shared_ptr<remotes::Store>> ProjectSync::ensureRemotesStore(bool create) {
  return rows_.storeLocked(create);
}

Result<std::string> ProjectSync::newSyncHTTPFolderKey() {
  const std::string bytes = ZAR_TRY(base::RandomBytes(32));
  return base::Base64RawUrlEncode(bytes);
}

Result<remotes::Remote> ProjectSync::prepareRemote(const std::string& root, const RemoteInput& in) {
  remotes::Remote r;
  r.Name = trim(in.Name);
  if (r.Name.empty()) return Fail(ErrInvalidRemoteName);
  r.Provider = ZAR_TRY(remotes::NormalizeProvider(in.Provider));
  const std::string endpoint = trim(in.Endpoint);
  const std::string bucket = trim(in.Bucket);
  const std::string& p = r.Provider;
  if (p == "s3") {
    if (endpoint.empty()) return Fail(remotes::ErrInvalidEndpoint);
    if (bucket.empty()) return Fail(remotes::ErrInvalidRemoteBucket);
    r.Endpoint = withoutUserInfo(endpoint);
    r.Region = trim(in.Region);
    r.Bucket = bucket;
    r.PathStyle = in.PathStyle;
  } else if (p == "folder") {
    r.Endpoint = ZAR_TRY(remotes::NormalizeFolderPath(root, endpoint));
  } else {
    if (p == "ftp") {
      r.Endpoint = ZAR_TRY(remotes::CanonicalFTPEndpoint(endpoint));
    } else if (p == "sftp") {
      r.Endpoint = ZAR_TRY(remotes::CanonicalSFTPEndpoint(endpoint));
    } else if (p == "webdav") {
      r.Endpoint = ZAR_TRY(remotes::CanonicalWebDAVEndpoint(endpoint));
    } else {
      r.Endpoint = ZAR_TRY(remotes::CanonicalHTTPFolderEndpoint(endpoint));
    }
    r.Bucket = bucket.empty() ? "/" : bucket;
  }
  r.PublicBase = trim(in.PublicBase);
  return r;
}

Status ProjectSync::writeSFTPCreds(const std::string& root, std::string_view id, const RemoteInput& in,
                                   const config::SyncCredential& stored) {
  std::string mode = base::ToLowerAscii(trim(in.AuthMode));
  if (mode.empty()) mode = base::ToLowerAscii(trim(stored.AuthMode));
  if (mode.empty()) mode = "password";
  const std::string user = present(in.Username) ? in.Username : stored.Username;
  const std::string password = present(in.Password) ? in.Password : stored.Password;
  const std::string identity = trim(in.IdentityFile).empty() ? stored.IdentityFile : trim(in.IdentityFile);
  const std::string passphrase = present(in.KeyPassphrase) ? in.KeyPassphrase : stored.KeyPassphrase;
  if (mode == "agent") {
    if (user.empty()) return Fail(remotes::ErrCredentialsMissing);
  } else if (mode == "password") {
    if (user.empty() || password.empty()) return Fail(remotes::ErrCredentialsMissing);
  } else if (mode == "key") {
    if (user.empty() || identity.empty()) return Fail(remotes::ErrCredentialsMissing);
    if (!base::IsAbs(identity)) {
      return Fail(Errorf("sftp: identity file %s must be absolute: %w", identity, remotes::ErrIdentityNotAbsolute));
    }
  } else {
    return Fail(Errorf("sftp: unknown auth mode %q: %w", mode, remotes::ErrUnknownSSHAuthMode));
  }
  if (!present(in.Username) && !present(in.Password) && !present(in.AuthMode) && !present(in.IdentityFile) &&
      !present(in.KeyPassphrase)) {
    return {};
  }
  return config::SetSyncSFTPAuth(root, id, user, password, mode, identity, passphrase);
}

Status ProjectSync::writeRemoteCreds(std::string_view id, std::string_view provider, const RemoteInput& in,
                                     const config::SyncCredential& stored) {
  const std::string& root = core_.Root;
  if (provider != "sftp" && hasSFTPAuthFields(in)) return Fail(remotes::ErrInvalidProvider);
  if (provider == "folder") return {};
  if (provider == "ftp" || provider == "webdav") {
    std::string user;
    if (present(in.Username)) {
      user = in.Username;
    } else if (present(in.Password) || present(stored.Username) || present(stored.Password)) {
      user = stored.Username;
    } else {
      return Fail(remotes::ErrCredentialsMissing);
    }
    const std::string password = present(in.Password) ? in.Password : stored.Password;
    if (user.empty() || password.empty()) return Fail(remotes::ErrCredentialsMissing);
    if (!present(in.Username) && !present(in.Password)) return {};
    return config::SetSyncLogin(root, id, user, password);
  }
  if (provider == "http-folder") {
    if (present(in.Username) || present(in.Password) || present(in.AccessKey) || present(in.SecretKey)) {
      return Fail(remotes::ErrInvalidProvider);
    }
    if (!trim(stored.Key).empty()) return {};
    const std::string key = ZAR_TRY(newSyncHTTPFolderKey());
    return config::SetSyncHTTPFolderKey(root, id, key);
  }
  if (provider == "sftp") return writeSFTPCreds(root, id, in, stored);
  // s3
  const bool in_any = present(in.AccessKey) || present(in.SecretKey);
  const bool stored_any = present(stored.AccessKey) || present(stored.SecretKey);
  if (!in_any && !stored_any) return config::SetSyncCredential(root, id, "", "");
  if (!in_any) return {};
  return config::SetSyncCredential(root, id, present(in.AccessKey) ? in.AccessKey : stored.AccessKey,
                                   present(in.SecretKey) ? in.SecretKey : stored.SecretKey);
}

void ProjectSync::attachAuthMode(remotes::Remote& r) {
  const config::SyncCredential cred = storedCredLocked(core_, r.ID);
  r.AuthMode = remotes::DisplayAuthMode(r.Provider, cred.AuthMode, cred.Password);
}

Result<bool> ProjectSync::RemoteWriteNeedsAdmin(std::string_view id, const RemoteInput& in) {
  auto reaching = [](std::string_view mode) { return mode == "agent" || mode == "key"; };
  const std::string asked = base::ToLowerAscii(trim(in.AuthMode));
  if (id.empty()) {
    const std::string provider = ZAR_TRY(remotes::NormalizeProvider(in.Provider));
    return provider == "folder" || (provider == "sftp" && reaching(asked));
  }
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrRemoteNotFound);
  const remotes::Remote cur = ZAR_TRY(st->GetRemote(id));
  const std::string provider = ZAR_TRY(remotes::NormalizeProvider(cur.Provider));
  if (provider == "folder") return true;
  if (provider != "sftp") return false;
  const config::SyncCredential cred = storedCredLocked(core_, cur.ID);
  return reaching(asked) || reaching(base::ToLowerAscii(trim(cred.AuthMode)));
}

Result<std::vector<remotes::Remote>> ProjectSync::ListRemotes() {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return std::vector<remotes::Remote>{};
  std::vector<remotes::Remote> list = ZAR_TRY(st->ListRemotes());
  for (remotes::Remote& r : list) attachAuthMode(r);
  return list;
}

Result<remotes::Remote> ProjectSync::AddRemote(const RemoteInput& in) {
  remotes::Remote r = ZAR_TRY(prepareRemote(core_.Root, in));
  r.ID = ZAR_TRY(remotes::NewID());
  r.CreatedAt = base::Time::Now();
  {
    auto lk = core_.lock();
    auto st = ZAR_TRY(ensureRemotesStore(true));
    ZAR_CHECK(st->InsertRemote(r));
    if (auto wrote = writeRemoteCreds(r.ID, r.Provider, in, {}); !wrote) {
      (void)st->DeleteRemote(r.ID);
      return Fail(wrote.error());
    }
    ZAR_CHECK(core_.reloadConfigLocked());
    publishBindingsChanged();
    attachAuthMode(r);
  }
  return r;
}

Result<remotes::Remote> ProjectSync::UpdateRemote(std::string_view id, const RemoteInput& in) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrRemoteNotFound);
  const remotes::Remote cur = ZAR_TRY(st->GetRemote(id));
  if (!trim(in.Provider).empty()) {
    const std::string want = ZAR_TRY(remotes::NormalizeProvider(in.Provider));
    const std::string have = ZAR_TRY(remotes::NormalizeProvider(cur.Provider));
    if (want != have) return Fail(ErrSyncProviderChange);
  }
  RemoteInput merged = in;
  merged.Provider = cur.Provider;
  auto keep = [](const std::string& input, const std::string& stored) {
    std::string t = trim(input);
    return t.empty() ? stored : t;
  };
  merged.Name = keep(in.Name, cur.Name);
  merged.Endpoint = keep(in.Endpoint, cur.Endpoint);
  merged.Bucket = keep(in.Bucket, cur.Bucket);
  merged.Region = present(in.Region) ? trim(in.Region) : cur.Region;
  merged.PublicBase = present(in.PublicBase) ? trim(in.PublicBase) : cur.PublicBase;
  const bool describes = present(in.Name) || present(in.Endpoint) || present(in.Bucket) || present(in.Region) ||
                         present(in.PublicBase);
  merged.PathStyle = describes ? in.PathStyle : cur.PathStyle;
  remotes::Remote next = ZAR_TRY(prepareRemote(core_.Root, merged));
  next.ID = cur.ID;
  next.CreatedAt = cur.CreatedAt;
  ZAR_CHECK(st->UpdateRemote(next));
  ZAR_CHECK(writeRemoteCreds(next.ID, next.Provider, in, storedCredLocked(core_, next.ID)));
  if (hasCredentialFields(in)) ZAR_CHECK(core_.reloadConfigLocked());
  remotes::Remote out = ZAR_TRY(st->GetRemote(next.ID));
  attachAuthMode(out);
  publishBindingsChanged();
  return out;
}

Status ProjectSync::RemoveRemote(std::string_view id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrRemoteNotFound);
  ZAR_CHECK(st->DeleteRemote(id));
  ZAR_CHECK(config::RemoveSyncCredential(core_.Root, id));
  ZAR_CHECK(core_.reloadConfigLocked());
  publishBindingsChanged();
  return {};
}

Status ProjectSync::RotateRemoteKey(std::string_view id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrRemoteNotFound);
  const remotes::Remote r = ZAR_TRY(st->GetRemote(id));
  const std::string provider = ZAR_TRY(remotes::NormalizeProvider(r.Provider));
  if (provider != "http-folder") return Fail(remotes::ErrInvalidProvider);
  const std::string key = ZAR_TRY(newSyncHTTPFolderKey());
  ZAR_CHECK(config::SetSyncHTTPFolderKey(core_.Root, r.ID, key));
  return core_.reloadConfigLocked();
}

Result<std::vector<remotes::Binding>> ProjectSync::ListBindings(std::string_view remote_id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return std::vector<remotes::Binding>{};
  return st->ListBindings(remote_id);
}

Result<remotes::Binding> ProjectSync::AddBinding(std::string_view remote_id, std::string_view path,
                                                 std::string_view prefix) {
  const files::ZarPath zp = ZAR_TRY(files::ParseZarPath(path));
  if (zp.Rel.empty()) return Fail(files::ErrProjectRoot);
  std::string abs;
  if (zp.Volume == "home") {
    abs = ZAR_TRY(files::WritablePath(core_.Root, zp.Rel));
  } else {
    // Another volume's path lies in that volume's folder, confined to it like every
    // read and write of its content.
    const resolvedPath rp = ZAR_TRY(core_.resolveIO(files::FormatZarPath(zp.Volume, zp.Rel)));
    if (rp.isVirtual) return Fail(remotes::ErrInvalidBinding);
    abs = rp.abs;
  }
  auto info = base::Lstat(abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(info.error());
  }
  remotes::Binding b;
  b.ID = ZAR_TRY(remotes::NewID());
  b.RemoteID = std::string(remote_id);
  b.Kind = info->IsDir() ? "folder" : "file";
  b.Path = files::FormatZarPath(zp.Volume, zp.Rel);
  b.Prefix = trim(prefix);
  b.CreatedAt = base::Time::Now();
  {
    auto lk = core_.lock();
    auto st = ZAR_TRY(ensureRemotesStore(true));
    if (auto r = st->GetRemote(remote_id); !r) return Fail(r.error());
    ZAR_CHECK(st->InsertBinding(b));
    publishBindingsChanged();
  }
  return b;
}

Status ProjectSync::RemoveBinding(std::string_view id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrBindingNotFound);
  ZAR_CHECK(st->DeleteBinding(id));
  publishBindingsChanged();
  return {};
}

}  // namespace zar::app
