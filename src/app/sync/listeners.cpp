// Sync listeners: the five operations on their records and keys, and the handler that
// answers a peer at /sync/dumb/v1/{id} through the protocol's server side.
#include "app/sync/listeners.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/core.h"
#include "app/sync/project_sync.h"
#include "app/sync/sync_rows.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/writer.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/store/store.h"

namespace zar::app {

namespace {

std::string trimSpace(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string forwardSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The body of the original request, read through it: the copy shares the one stream.
class forwardedBody final : public net::BodyReader {
 public:
  explicit forwardedBody(net::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  net::Request& r_;
};

}  // namespace

std::string normalizeListenerPrefix(std::string_view prefix) {
  std::string p = forwardSlashes(prefix);
  const size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  const size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

Result<listenerScope> prepareListenerScope(Core& core, std::string_view path, std::string_view prefix) {
  const std::string text = trimSpace(path);
  if (text.empty()) return Fail(files::ErrProjectRoot);
  const files::ZarPath zp = ZAR_TRY(files::ParseZarPath(files::ZarHomePath(text)));
  if (zp.Rel.empty()) return Fail(files::ErrProjectRoot);
  listenerScope s;
  s.path = files::FormatZarPath(zp.Volume, zp.Rel);
  s.prefix = normalizeListenerPrefix(prefix);
  // The folder the relative path lies in: the project folder for home, otherwise the
  // volume's own folder, so a listener of another volume serves that volume's files.
  std::string volume_root;
  if (zp.Volume == "home") {
    volume_root = core.Root;
  } else {
    ZAR_CHECK(core.refuseOfflineReadLocked(zp.Volume));
    const resolvedPath rp = ZAR_TRY(core.resolveLocked(s.path));
    if (rp.isVirtual || rp.root.empty()) return Fail(files::ErrNotFound);
    volume_root = rp.root;
    s.write = core.refuseOfflineVolumeLocked(zp.Volume).has_value();
  }
  const std::string local = ZAR_TRY(files::WritableZarPath(volume_root, zp.Volume, zp.Rel));
  const base::FileInfo info = ZAR_TRY(files::LstatFound(local));
  if (info.IsDir()) {
    s.localRoot = local;
    return s;
  }
  // A file, or a link as the last element: the file's folder is served, and only its
  // name is reachable there (the protocol side refuses a link itself).
  std::string parent = std::string(base::Dir(zp.Rel));
  if (parent == ".") parent.clear();
  if (parent.empty()) {
    s.localRoot = ZAR_TRY(base::EvalSymlinks(volume_root));
  } else {
    s.localRoot = ZAR_TRY(files::WritableZarPath(volume_root, zp.Volume, parent));
  }
  s.file = std::string(base::Base(zp.Rel));
  return s;
}

bool listenerPathTouchesZevarizov(std::string_view path) {
  const std::string p = files::MustSlash(forwardSlashes(path));
  return p == ".zevarizov" || p.starts_with(".zevarizov/");
}

Result<std::string> protocolToLocal(const listenerScope& s, std::string_view path) {
  std::string p = trimSpace(path);
  ZAR_CHECK(remotes::validateDumbHTTPRelPath(p));
  if (listenerPathTouchesZevarizov(p)) return Fail(remotes::ErrInvalidSyncPath);
  if (!s.prefix.empty()) {
    if (p == s.prefix) return Fail(remotes::ErrInvalidSyncPath);
    if (!p.starts_with(s.prefix + "/")) return Fail(remotes::ErrInvalidSyncPath);
    p = p.substr(s.prefix.size() + 1);
    if (p.empty()) return Fail(remotes::ErrInvalidSyncPath);
  }
  if (!remotes::validateDumbHTTPRelPath(p) || listenerPathTouchesZevarizov(p)) {
    return Fail(remotes::ErrInvalidSyncPath);
  }
  if (!s.file.empty() && p != s.file) return Fail(remotes::ErrInvalidSyncPath);
  return p;
}

Result<std::string> localToProtocol(const listenerScope& s, std::string_view path) {
  std::string p = forwardSlashes(path);
  while (p.starts_with("./")) p.erase(0, 2);
  while (p.starts_with("/")) p.erase(0, 1);
  p = files::MustSlash(p);
  ZAR_CHECK(remotes::validateDumbHTTPRelPath(p));
  if (listenerPathTouchesZevarizov(p)) return Fail(remotes::ErrInvalidSyncPath);
  if (!s.file.empty() && p != s.file) return Fail(remotes::ErrInvalidSyncPath);
  return s.prefix.empty() ? p : s.prefix + "/" + p;
}

net::Request cloneRequestWithPath(net::Request& r, std::string_view local) {
  net::Request c;
  c.Method = r.Method;
  c.Path = r.Path;
  c.RawPath = r.RawPath;
  c.Proto = r.Proto;
  c.Host = r.Host;
  c.RemoteAddr = r.RemoteAddr;
  c.Headers = r.Headers;
  c.ContentLength = r.ContentLength;
  c.SetContext(r.Context());
  c.SetBody(std::make_shared<forwardedBody>(r));
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : r.Query().Items()) {
    if (k != "path") items.emplace_back(k, v);
  }
  items.emplace_back("path", std::string(local));
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : items) {
    if (!q.empty()) q += '&';
    q += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  c.RawQuery = q;
  c.Target = c.RawPath.empty() ? c.Path : c.RawPath;
  c.Target += "?" + q;
  return c;
}

namespace {
struct errorBody {
  std::string error;
  static constexpr auto JsonFields() { return json::Fields(json::Field("error", &errorBody::error)); }
};
}  // namespace

void writeDumbHTTPError(net::ResponseWriter& w, int status, std::string_view message) {
  remotes::writeJSON(w, status, errorBody{std::string(message)});
}

// ---- The operations ----

Result<std::vector<remotes::Listener>> ProjectSync::ListListeners() {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return std::vector<remotes::Listener>{};
  return st->ListListeners();
}

Result<remotes::Listener> ProjectSync::AddListener(std::string_view name, std::string_view path,
                                                   std::string_view prefix, std::optional<bool> enabled) {
  remotes::Listener l;
  l.Name = trimSpace(name);
  if (l.Name.empty()) return Fail(ErrInvalidRemoteName);
  listenerScope scope;
  {
    // The scope resolves through the volume list, which the main lock guards.
    auto lk = core_.lock();
    scope = ZAR_TRY(prepareListenerScope(core_, path, prefix));
  }
  l.ID = ZAR_TRY(remotes::NewID());
  const std::string key = ZAR_TRY(newSyncHTTPFolderKey());
  l.Path = scope.path;
  l.Prefix = scope.prefix;
  l.Enabled = enabled.value_or(true);
  l.CreatedAt = base::Time::Now();
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(true));
  ZAR_CHECK(st->InsertListener(l));
  if (auto wrote = config::SetSyncListenerKey(core_.Root, l.ID, key); !wrote) {
    (void)st->DeleteListener(l.ID);
    return Fail(wrote.error());
  }
  ZAR_CHECK(core_.reloadConfigLocked());
  return l;
}

Result<remotes::Listener> ProjectSync::UpdateListener(std::string_view id, std::string_view name,
                                                      std::string_view path, std::string_view prefix,
                                                      std::optional<bool> enabled) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrListenerNotFound);
  remotes::Listener l = ZAR_TRY(st->GetListener(id));
  if (std::string n = trimSpace(name); !n.empty()) l.Name = std::move(n);
  if (!trimSpace(path).empty()) {
    const listenerScope scope = ZAR_TRY(prepareListenerScope(core_, path, prefix));
    l.Path = scope.path;
    l.Prefix = scope.prefix;
  }
  if (enabled) l.Enabled = *enabled;
  ZAR_CHECK(st->UpdateListener(l));
  return l;
}

Status ProjectSync::DeleteListener(std::string_view id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrListenerNotFound);
  ZAR_CHECK(st->DeleteListener(id));
  ZAR_CHECK(config::RemoveSyncListener(core_.Root, id));
  return core_.reloadConfigLocked();
}

Status ProjectSync::RotateListener(std::string_view id) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return Fail(remotes::ErrListenerNotFound);
  const remotes::Listener l = ZAR_TRY(st->GetListener(id));
  const std::string key = ZAR_TRY(newSyncHTTPFolderKey());
  ZAR_CHECK(config::SetSyncListenerKey(core_.Root, l.ID, key));
  return core_.reloadConfigLocked();
}

// ---- The handler ----

namespace {

// What one request is answered with, fixed under the main lock.
struct listenerRequest {
  listenerScope scope;
  std::string key;
  bool write = false;
};

void serveListenerManifest(net::ResponseWriter& w, net::Request& r, const listenerRequest& lr) {
  if (r.Method != "GET") return writeDumbHTTPError(w, 400, "bad method");
  const remotes::dumbHTTPHandler h{.root = lr.scope.localRoot, .key = lr.key, .read = true, .write = lr.write};
  auto files = remotes::scanDumbHTTPFiles(h, "");
  if (!files) {
    const int status = files.error().Is(remotes::ErrManifestTooLarge) ? 413 : 500;
    return writeDumbHTTPError(w, status, files.error().Message());
  }
  std::vector<remotes::ManifestFile> kept;
  for (remotes::ManifestFile& f : *files) {
    if (!lr.scope.file.empty() && f.Path != lr.scope.file) continue;
    if (listenerPathTouchesZevarizov(f.Path)) continue;
    auto p = localToProtocol(lr.scope, f.Path);
    if (!p) continue;
    f.Path = std::move(*p);
    kept.push_back(std::move(f));
  }
  remotes::writeJSON(w, 200, remotes::BuildManifest(kept));
}

void serveListenerFile(net::ResponseWriter& w, net::Request& r, const listenerRequest& lr) {
  auto local = protocolToLocal(lr.scope, r.Query().Get("path"));
  if (!local) return writeDumbHTTPError(w, 400, local.error().Message());
  net::Request copy = cloneRequestWithPath(r, *local);
  remotes::ServeDumbHTTP(w, copy, "", lr.scope.localRoot, lr.key, true, lr.write, "");
}

}  // namespace

net::Handler ProjectSync::DumbHTTPListenerHandler(std::string_view id, bool read_only) {
  return [this, id = std::string(id), read_only](net::ResponseWriter& w, net::Request& r) {
    listenerRequest lr;
    {
      auto lk = core_.lock();
      auto st = ensureRemotesStore(false);
      if (!st) return writeDumbHTTPError(w, 500, "internal");
      if (!*st) return writeDumbHTTPError(w, 404, "not found");
      auto l = (*st)->GetListener(id);
      if (!l || !l->Enabled) return writeDumbHTTPError(w, 404, "not found");
      const auto& keys = core_.cfgLocked().Sync.Listeners;
      auto it = keys.find(l->ID);
      if (it == keys.end() || trimSpace(it->second.Key).empty()) return writeDumbHTTPError(w, 404, "not found");
      auto scope = prepareListenerScope(core_, l->Path, l->Prefix);
      if (!scope) return writeDumbHTTPError(w, 404, "not found");
      lr.scope = std::move(*scope);
      lr.key = it->second.Key;
      lr.write = !read_only && lr.scope.write;
    }
    const std::vector<std::string> given = r.Headers.Values(remotes::kSyncKeyHeader);
    if (lr.key.empty() || given.empty() || !base::ConstantTimeEqual(given.front(), lr.key)) {
      return writeDumbHTTPError(w, 401, "unauthorized");
    }
    const std::string op = trimSpace(r.Query().Get("op"));
    if (op == "file") return serveListenerFile(w, r, lr);
    if (op == "info") {
      const remotes::dumbHTTPHandler h{.root = lr.scope.localRoot, .key = lr.key, .read = true, .write = lr.write};
      return h.writeInfo(w);
    }
    if (op == "manifest") return serveListenerManifest(w, r, lr);
    writeDumbHTTPError(w, 400, "bad op");
  };
}

}  // namespace zar::app
