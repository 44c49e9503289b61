#include "server/api/wopi/handlers.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/editing/project_editing.h"
#include "app/binary/binary_transactions.h"
#include "app/core/fingerprint.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/wopi/wopi_files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/errors.h"
#include "net/client.h"
#include "net/http.h"
#include "net/url.h"
#include "server/api/project/conventions.h"
#include "server/api/wopi/discovery.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::wopi {

namespace {

using api::project::writeText;

struct wopiSessionRequest {
  std::string Path;
  std::string Service;
  std::string Mode;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = wopiSessionRequest;
    return json::Fields(Field("path", &R::Path), Field("service", &R::Service), Field("mode", &R::Mode));
  }
};

struct wopiSessionResponse {
  std::string FileID;
  std::string WopiSrc;
  std::string EditorURL;
  std::string AccessToken;
  int64_t AccessTokenTTL = 0;
  base::Time ExpiresAt;
  std::string EditorOrigin;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = wopiSessionResponse;
    return json::Fields(Field("fileId", &R::FileID), Field("wopiSrc", &R::WopiSrc),
                        Field("editorUrl", &R::EditorURL), Field("accessToken", &R::AccessToken),
                        Field("accessTokenTtl", &R::AccessTokenTTL), Field("expiresAt", &R::ExpiresAt),
                        Field("editorOrigin", &R::EditorOrigin));
  }
};

struct checkFileInfo {
  std::string BaseFileName;
  std::string OwnerId;
  int64_t Size = 0;
  std::string UserId;
  std::string UserFriendlyName;
  std::string Version;
  bool UserCanWrite = false;
  bool SupportsLocks = false;
  bool SupportsUpdate = false;
  bool UserCanNotWriteRelative = true;
  std::string PostMessageOrigin;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = checkFileInfo;
    return json::Fields(Field("BaseFileName", &R::BaseFileName), Field("OwnerId", &R::OwnerId),
                        Field("Size", &R::Size), Field("UserId", &R::UserId),
                        Field("UserFriendlyName", &R::UserFriendlyName), Field("Version", &R::Version),
                        Field("UserCanWrite", &R::UserCanWrite), Field("SupportsLocks", &R::SupportsLocks),
                        Field("SupportsUpdate", &R::SupportsUpdate),
                        Field("UserCanNotWriteRelative", &R::UserCanNotWriteRelative),
                        Field("PostMessageOrigin", &R::PostMessageOrigin));
  }
};

struct putRelativeAnswer {
  std::string Name;
  std::string Url;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("Name", &putRelativeAnswer::Name), Field("Url", &putRelativeAnswer::Url));
  }
};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One URL path segment: '/' and everything not allowed in a segment escaped.
std::string segmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A query name or value as HTML forms write it: space as '+'.
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string_view lastElement(std::string_view path) {
  size_t sep = path.rfind('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The lower-cased extension of the last path element, without its dot.
std::string launchExtension(std::string_view path) {
  std::string_view name = lastElement(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerAscii(name.substr(dot + 1));
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

bool interrupted(const Error& err) { return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded); }

// The request's body as the incoming bytes of a binary transaction; the engine stops
// reading past its size limit.
class requestSource : public app::BinarySource {
 public:
  explicit requestSource(net::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  net::Request& r_;
};

// The call context of an upload: the request's, with its declared length as the
// expected size.
base::Context uploadContext(const net::Request& r) {
  return app::WithBinaryExpectedSize(r.Context(), r.ContentLength);
}

// 409 without a body, "X-WOPI-Lock" telling the editor the lock it holds now ("" for none).
void writeWOPILockConflict(app::Engine& e, net::ResponseWriter& w, const wopiCaller& c) {
  auto lease = e.Editing().GetEditingLease(c.binding.token, c.principal, c.service, c.canRead, c.canWrite);
  w.Headers().Set("X-WOPI-Lock", lease ? lease->first : std::string());
  w.WriteHeader(409);
}

// The transfer routes answer a refused scope or right as forbidden, as CheckFileInfo
// and the lock operations do, instead of a failed operation.
void writeWOPITransferError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(app::ErrEditingForbidden)) return writeText(w, 403, "WOPI operation is not permitted");
  writeWOPIFileError(w, err);
}

void handlePutRelative(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                       net::Request& r, const wopiCaller& c);

}  // namespace

bool validLockID(std::string_view id) {
  if (id.empty() || id.size() > app::kEditingLockIDMax) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; });
}

std::optional<std::string> wopiAccessToken(const net::Request& r) {
  std::vector<std::string> query = r.Query().GetAll("access_token");
  if (query.size() > 1) return std::nullopt;
  std::optional<std::string> header;
  const std::string auth_header = r.Headers.Get("Authorization");
  std::string_view auth = base::TrimSpace(auth_header);
  if (!auth.empty()) {
    if (auth.size() < 8 || !base::EqualFoldAscii(auth.substr(0, 7), "Bearer ")) return std::nullopt;
    std::string_view rest = base::TrimSpace(auth.substr(7));
    if (rest.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    header = std::string(rest);
  }
  if (!query.empty() && header) {
    if (query[0].size() != header->size() || !base::ConstantTimeEqual(query[0], *header)) return std::nullopt;
  }
  if (!query.empty()) return query[0];
  return header;
}

std::string wopiPublicOrigin(const config::Config& cfg) {
  if (!cfg.Server.PublicOrigin.empty()) {
    std::string_view o = cfg.Server.PublicOrigin;
    if (base::HasSuffix(o, "/")) o.remove_suffix(1);
    return std::string(o);
  }
  std::string host = cfg.Server.Host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // The local server speaks plain HTTP; TLS in front of it is what publicOrigin is for.
  return fmt::format("http://{}:{}", host, cfg.Server.Port == 0 ? 7310 : cfg.Server.Port);
}

std::string wopiEditorURL(std::string_view action_url, std::string_view wopi_src) {
  auto u = net::ParseURL(action_url);
  if (!u) return std::string(action_url);
  // Pairs that do not decode are dropped; the sort is stable, so a repeated name
  // keeps the order of its values.
  std::vector<std::pair<std::string, std::string>> pairs;
  const net::QueryValues query = net::ParseQuery(u->RawQuery);
  for (const auto& kv : query.Items()) {
    if (kv.first != "WOPISrc") pairs.push_back(kv);
  }
  pairs.emplace_back("WOPISrc", std::string(wopi_src));
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q += '&';
    q += formEscape(k) + "=" + formEscape(v);
  }
  u->RawQuery = q;
  u->ForceQuery = false;
  return u->String();
}

Result<wopiCaller> wopiBinding(const wopiSessionStore& sessions, const Server& s, const app::Engine& e,
                               const net::Request& r) {
  auto token = wopiAccessToken(r);
  if (!token) return Fail(app::ErrEditingInvalid);
  auto b = sessions.get(r.PathValue("id"), *token);
  if (!b) return Fail(app::ErrEditingInvalid);
  std::vector<users::Capability> caps;
  if (!s.auth()) {
    caps = s.openIdentity().Caps;
  } else {
    // Read afresh: a changed password or a removed account ends its sessions at once.
    auto file = users::Load(e.Root);
    if (!file) return Fail(app::ErrEditingInvalid);
    const users::User* u = file->Lookup(b->userName);
    if (!u || u->Fingerprint() != b->fingerprint) return Fail(app::ErrEditingInvalid);
    caps = u->Capabilities();
  }
  wopiCaller c;
  c.principal = b->principal;
  c.service = b->session.Service;
  c.canRead = users::Has(caps, "read");
  c.canWrite = users::Has(caps, "write") && !s.readOnly();
  c.binding = std::move(*b);
  return c;
}

void writeEditingError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(app::ErrEditingUnavailable)) return writeText(w, 503, "editing service is unavailable");
  if (err.Is(app::ErrEditingForbidden)) return writeText(w, 403, "current user cannot edit this file");
  if (err.Is(app::ErrEditingExpired) || err.Is(app::ErrEditingInvalid)) {
    return writeText(w, 401, "editing session is no longer valid");
  }
  if (err.Is(net::ErrBodyTooLarge) || err.Is(app::ErrBinaryTooLarge) || err.Is(app::ErrBinaryLimitInvalid) ||
      err.Is(files::ErrTooLargeWhole)) {
    return writeText(w, 413, "file exceeds the binary transaction limit");
  }
  if (err.Is(files::ErrNotFound)) return writeText(w, 404, "file not found");
  if (err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  if (err.Is(app::ErrFileChanged) || err.Is(app::ErrEditingLeased) || err.Is(app::ErrEditingLockMismatch)) {
    return writeText(w, 409, "file changed or is already being edited");
  }
  writeText(w, 500, "editing session could not be created");
}

void writeWOPIAuthError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(app::ErrEditingUnavailable)) return writeText(w, 503, "WOPI service unavailable");
  if (err.Is(app::ErrEditingForbidden)) return writeText(w, 403, "WOPI operation is not permitted");
  writeText(w, 401, "invalid WOPI access token");
}

void writeWOPIFileError(net::ResponseWriter& w, const Error& err) {
  if (err.Is(net::ErrBodyTooLarge) || err.Is(app::ErrBinaryTooLarge) || err.Is(app::ErrBinaryLimitInvalid) ||
      err.Is(files::ErrTooLargeWhole)) {
    return writeText(w, 413, "WOPI file exceeds the configured limit");
  }
  if (err.Is(files::ErrNotFound)) return writeText(w, 404, "WOPI file not found");
  if (err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  if (err.Is(app::ErrFileChanged) || err.Is(app::ErrEditingLockMismatch) || err.Is(app::ErrEditingLeased) ||
      err.Is(app::ErrBinaryIndexFailed)) {
    return writeText(w, 409, "WOPI file changed; reopen it before saving");
  }
  if (interrupted(err)) return writeText(w, 408, "WOPI request was interrupted");
  if (err.Is(net::ErrBodyIncomplete) || err.Is(net::ErrBodyInvalid)) {
    return writeText(w, 400, "WOPI request body is incomplete");
  }
  writeText(w, 500, "WOPI file operation failed");
}

void handleWOPISessionCreate(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r) {
  wopiSessionRequest req;
  if (!api::project::decodeJSON(r, req) || req.Path.empty() || req.Service.empty() ||
      (req.Mode != "view" && req.Mode != "edit")) {
    return writeText(w, 400, "invalid WOPI launch request");
  }
  const config::Config cfg = e.ConfigSnapshot();
  auto svc = cfg.Editing.Services.find(req.Service);
  if (svc == cfg.Editing.Services.end() || !svc->second.Enabled || svc->second.PublicOrigin.empty()) {
    return writeText(w, 503, "editing service is unavailable");
  }
  // Discovery comes before any right of the caller is looked at.
  auto action = wopiActionURL(sessions, r.Context(), req.Service, launchExtension(req.Path), req.Mode,
                              svc->second);
  if (!action) {
    if (action.error().Is(ErrWOPIActionUnavailable)) {
      return writeText(w, 501, "configured editor does not support this file and mode");
    }
    return writeText(w, 503, "configured editor discovery is unavailable");
  }
  auto id = identityFrom(r);
  if (!id) return writeText(w, 401, "unauthorized");
  const bool edit = req.Mode == "edit";
  const bool can_read = users::Has(id->Caps, "read");
  const bool can_write = edit && !s.readOnly() && users::Has(id->Caps, "write");
  if (!can_read || (edit && !can_write)) {
    return writeText(w, 403, "current user cannot open this file in the requested mode");
  }
  const std::string principal = id->Name.empty() ? "local" : id->Name;
  auto opened = e.Editing().CreateEditingSession(r.Context(), principal, req.Service, true, can_write, req.Path,
                                                 app::EditingScope{true, can_write, can_write});
  if (!opened) return writeEditingError(w, opened.error());
  auto& [token, session] = *opened;
  if (auto st = sessions.put(wopiSessionBinding{session, token, principal, id->FP, id->Name}); !st) {
    (void)e.Editing().RevokeEditingSession(session.ID);
    return writeEditingError(w, st.error());
  }
  const std::string src = wopiPublicOrigin(cfg) + "/wopi/files/" + segmentEscape(session.ID);
  wopiSessionResponse out;
  out.FileID = session.ID;
  out.WopiSrc = src;
  out.EditorURL = wopiEditorURL(*action, src);
  out.AccessToken = token;
  out.AccessTokenTTL = session.ExpiresAt.UnixMilli();
  out.ExpiresAt = session.ExpiresAt;
  out.EditorOrigin = svc->second.PublicOrigin;
  writeJSON(w, out);
}

void handleWOPICheckFileInfo(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r) {
  auto c = wopiBinding(sessions, s, e, r);
  if (!c) return writeWOPIAuthError(w, c.error());
  auto session = e.Editing().AuthorizeEditingSession(c->binding.token, c->principal, c->service, c->canRead,
                                                     c->canWrite, "read");
  if (!session) return writeWOPIAuthError(w, session.error());
  auto snap = e.Editing().OpenEditingSessionFile(r.Context(), c->binding.token, s.binaryLimit(), c->principal,
                                                 c->service, c->canRead, c->canWrite);
  if (!snap) return writeWOPIFileError(w, snap.error());
  // Only the size and version of the private copy are wanted.
  if (snap->Reader) (void)snap->Reader->Close();
  const bool can_write = session->Scope.Write && c->canWrite;
  checkFileInfo info;
  info.BaseFileName = std::string(lastElement(session->Path));
  info.OwnerId = c->principal;
  info.Size = snap->Size;
  info.UserId = c->principal;
  info.UserFriendlyName = c->binding.userName;
  info.Version = snap->Version;
  info.UserCanWrite = can_write;
  info.SupportsLocks = can_write;
  info.SupportsUpdate = can_write;
  info.UserCanNotWriteRelative = !(session->Scope.CreateRelative && c->canWrite);
  info.PostMessageOrigin = canonicalOrigin(wopiPublicOrigin(e.ConfigSnapshot()));
  writeJSON(w, info);
}

void handleWOPIGetFile(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r) {
  auto c = wopiBinding(sessions, s, e, r);
  if (!c) return writeWOPIAuthError(w, c.error());
  auto snap = e.Editing().OpenEditingSessionFile(r.Context(), c->binding.token, s.binaryLimit(), c->principal,
                                                 c->service, c->canRead, c->canWrite);
  if (!snap) return writeWOPITransferError(w, snap.error());
  app::binarySnapshotReader& reader = *snap->Reader;
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Length", std::to_string(snap->Size));
  w.Headers().Set("X-WOPI-ItemVersion", snap->Version);
  w.WriteHeader(200);
  std::string buf(65536, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // the status is out: a short body tells the editor
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  (void)reader.Close();
}

void handleWOPIFileOperation(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r) {
  auto c = wopiBinding(sessions, s, e, r);
  if (!c) return writeWOPIAuthError(w, c.error());
  const std::string op = upperAscii(base::TrimSpace(r.Headers.Get("X-WOPI-Override")));
  if (op == "PUT_RELATIVE") return handlePutRelative(sessions, s, e, w, r, *c);
  auto session = e.Editing().AuthorizeEditingSession(c->binding.token, c->principal, c->service, c->canRead,
                                                     c->canWrite, "write");
  if (!session) return writeWOPIAuthError(w, session.error());
  const std::string lock = r.Headers.Get("X-WOPI-Lock");
  if (!validLockID(lock) && op != "GET_LOCK") return writeWOPILockConflict(e, w, *c);

  app::ProjectEditing& ed = e.Editing();
  const std::string& token = c->binding.token;
  if (op == "LOCK" || op == "REFRESH_LOCK") {
    auto got = op == "LOCK" ? ed.AcquireEditingLease(token, c->principal, c->service, c->canRead, c->canWrite, lock)
                            : ed.RefreshEditingLease(token, c->principal, c->service, c->canRead, c->canWrite, lock);
    if (!got) return writeWOPILockConflict(e, w, *c);
    w.Headers().Set("X-WOPI-Lock", lock);
    return w.WriteHeader(200);
  }
  if (op == "UNLOCK") {
    if (!ed.ReleaseEditingLease(token, c->principal, c->service, c->canRead, c->canWrite, lock)) {
      return writeWOPILockConflict(e, w, *c);
    }
    return w.WriteHeader(200);
  }
  if (op == "GET_LOCK") {
    auto got = ed.GetEditingLease(token, c->principal, c->service, c->canRead, c->canWrite);
    if (!got) {
      if (!got.error().Is(app::ErrEditingLockMismatch)) return writeWOPIAuthError(w, got.error());
      w.Headers().Set("X-WOPI-Lock", "");
      return w.WriteHeader(200);
    }
    w.Headers().Set("X-WOPI-Lock", got->first);
    return w.WriteHeader(200);
  }
  if (op == "UNLOCK_AND_RELOCK") {
    const std::string old_lock = r.Headers.Get("X-WOPI-OldLock");
    if (!validLockID(old_lock) ||
        !ed.ReplaceEditingLease(token, c->principal, c->service, c->canRead, c->canWrite, old_lock, lock)) {
      return writeWOPILockConflict(e, w, *c);
    }
    w.Headers().Set("X-WOPI-Lock", lock);
    return w.WriteHeader(200);
  }
  writeText(w, 501, "unsupported WOPI operation");
}

void handleWOPIPutFile(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r) {
  auto c = wopiBinding(sessions, s, e, r);
  if (!c) return writeWOPIAuthError(w, c.error());
  if (upperAscii(base::TrimSpace(r.Headers.Get("X-WOPI-Override"))) != "PUT") {
    return writeText(w, 400, "X-WOPI-Override must be PUT");
  }
  const std::string lock = r.Headers.Get("X-WOPI-Lock");
  if (!validLockID(lock)) return writeWOPILockConflict(e, w, *c);
  requestSource body(r);
  auto [saved, st] = e.Editing().ReplaceEditingSessionFile(uploadContext(r), c->binding.token, lock, &body,
                                                           c->principal, c->service, c->canRead, c->canWrite,
                                                           s.binaryLimit());
  if (!st) {
    if (st.error().Is(app::ErrEditingLockMismatch) || st.error().Is(app::ErrEditingLeased)) {
      return writeWOPILockConflict(e, w, *c);
    }
    return writeWOPITransferError(w, st.error());
  }
  w.Headers().Set("X-WOPI-ItemVersion", saved.Version);
  w.WriteHeader(200);
}

namespace {

void handlePutRelative(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                       net::Request& r, const wopiCaller& c) {
  auto session = e.Editing().AuthorizeEditingSession(c.binding.token, c.principal, c.service, c.canRead,
                                                     c.canWrite, "create-relative");
  if (!session) return writeWOPIAuthError(w, session.error());
  const std::string relative = r.Headers.Get("X-WOPI-RelativeTarget");
  const std::string suggested = r.Headers.Get("X-WOPI-SuggestedTarget");
  if (relative.empty() == suggested.empty()) return writeText(w, 400, "provide exactly one WOPI target header");
  const std::string overwrite_header = r.Headers.Get("X-WOPI-OverwriteRelativeTarget");
  std::string_view overwrite = base::TrimSpace(overwrite_header);
  // Replacing an existing file this way is never offered.
  if (base::EqualFoldAscii(overwrite, "true")) return w.WriteHeader(501);
  if (!overwrite.empty() && !base::EqualFoldAscii(overwrite, "false")) {
    return writeText(w, 400, "invalid overwrite flag");
  }
  auto name = app::decodeWOPIUTF7(relative.empty() ? suggested : relative);
  if (!name || name->empty() || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return writeText(w, 400, "invalid WOPI target name");
  }

  requestSource body(r);
  std::pair<app::BinarySaveResult, Status> created;
  if (!relative.empty()) {
    created = e.Editing().CreateRelativeEditingFile(uploadContext(r), c.binding.token, *name, &body, c.principal,
                                                    c.service, c.canRead, c.canWrite, s.binaryLimit());
    if (!created.second && created.second.error().Is(app::ErrDestinationExists)) return w.WriteHeader(409);
  } else {
    created = e.Wopi().CreateSuggestedEditingFile(uploadContext(r), c.binding.token, *name,
                                                  lastElement(session->Path), &body, c.principal, c.service,
                                                  c.canRead, c.canWrite, s.binaryLimit());
  }
  if (!created.second) {
    // A name the file system or the name rule refuses is as wrong as one that does not decode.
    if (created.second.error().Is(files::ErrUnusableName)) return writeText(w, 400, "invalid WOPI target name");
    return writeWOPIFileError(w, created.second.error());
  }
  const app::BinarySaveResult& file = created.first;

  auto opened = e.Editing().CreateEditingSession(r.Context(), c.principal, c.service, c.canRead, c.canWrite,
                                                 file.Path, app::EditingScope{true, true, true});
  if (!opened) return writeEditingError(w, opened.error());
  auto& [token, fresh] = *opened;
  if (auto st = sessions.put(
          wopiSessionBinding{fresh, token, c.principal, c.binding.fingerprint, c.binding.userName});
      !st) {
    (void)e.Editing().RevokeEditingSession(fresh.ID);
    return writeEditingError(w, st.error());
  }
  putRelativeAnswer out;
  out.Name = std::string(lastElement(file.Path));
  out.Url = wopiPublicOrigin(e.ConfigSnapshot()) + "/wopi/files/" + segmentEscape(fresh.ID) +
            "?access_token=" + formEscape(token);
  writeJSON(w, out);
}

}  // namespace

}  // namespace zar::server::api::wopi
