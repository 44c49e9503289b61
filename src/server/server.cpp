#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/pathutil.h"
#include "base/strings.h"
#include "config/basemap.h"
#include "config/config.h"
#include "files/index/content.h"
#include "platform/folder_changes.h"
#include "server/origin.h"
#include "server/respond.h"
#include "server/status_writer.h"
#include "users/users.h"

namespace zar::server {
namespace {

// The sign-in body; other members are ignored.
struct loginBody {
  std::string Name;
  std::string Password;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &loginBody::Name), json::Field("password", &loginBody::Password));
  }
};

void logEvent(EngineView* eng, std::string_view level, std::string_view event,
              std::initializer_list<std::string_view> kv) {
  if (eng) eng->LogEvent(level, event, kv);
}

}  // namespace

Server::Server(Options options)
    : eng_(std::move(options.Engine)),
      auth_(options.Auth),
      follow_(options.FollowAccounts),
      key_(options.Auth ? std::move(options.Key) : std::string()),
      ui_(std::move(options.UI)),
      read_only_(options.ReadOnly) {
  if (eng_) {
    const std::string root = eng_->Root();
    accounts_ = std::make_shared<base::Stamped<users::File>>(
        std::vector<std::string>{users::Path(root)}, [root]() -> Result<users::File> {
          auto file = users::Load(root);
          if (!file && file.error().Is(users::ErrNoUsers)) return users::File{};
          return file;
        });
    accounts_changes_ = platform::FolderChanges::For(base::Dir(users::Path(root)));
  }
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<EngineView> engine) {
  if (!engine) return Fail("server: no engine");
  std::string root = engine->Root();
  std::optional<Error> err;
  bool auth = users::Enabled(root, &err);
  if (err) return Fail(*err);
  Options o;
  o.FollowAccounts = true;
  // A key that cannot be read is found at start, as a file that cannot be read is.
  if (auth) (void)ZAR_TRY(users::LoadOrCreateKey(root));
  o.UI = FileTree::Embedded("dist");
  auto cfg = engine->ConfigSnapshot();
  o.ReadOnly = cfg && cfg->Server.ReadOnly;
  o.Engine = std::move(engine);
  return std::make_unique<Server>(std::move(o));
}

net::Handler Server::chain(net::Handler routes) const {
  return logHTTP(sharedLooks(securityHeaders(checkHost(std::move(routes)))));
}

// ---- middleware ----

net::Handler Server::logHTTP(net::Handler next) const {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    statusWriter sw(w);
    next(sw, r);
    if (sw.status() >= 500) {
      const std::string status = std::to_string(sw.status());
      if (sw.faultCause().empty()) {
        logEvent(eng_.get(), "error", "http", {"status", status, "method", r.Method, "path", r.Path});
      } else {
        logEvent(eng_.get(), "error", "http",
                 {"status", status, "method", r.Method, "path", r.Path, "cause", sw.faultCause()});
      }
    }
  };
}

net::Handler Server::sharedLooks(net::Handler next) const {
  // The policy, sign-in and the route's own reads each ask the project folder's watch;
  // one ioctl answers them all unless the route may write (then it asks afresh).
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    platform::FolderChanges::SharedLooks looks;
    next(w, r);
  };
}

net::Handler Server::securityHeaders(net::Handler next) const {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    net::Header& h = w.Headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Cache-Control", "no-store");
    const std::string& path = r.Path;
    if (operatorPlayerRuntimePath(path) || packageRuntimeRuntimePath(path)) {
      h.Set("Content-Security-Policy", kRuntimeCSP);
    } else if (pluginBootstrapFramePath(path) || runtimeFramablePath(path)) {
      h.Set("X-Frame-Options", "SAMEORIGIN");
    } else if (sitePlayerPath(path)) {
      h.Set("X-Frame-Options", "SAMEORIGIN");
      h.Set("Content-Security-Policy", kSiteCSP);
    } else {
      h.Set("X-Frame-Options", "DENY");
      h.Set("Content-Security-Policy", *keptAdminCSP());
    }
    next(w, r);
  };
}

bool Server::validHost(const net::Request& r) const {
  if (isLoopbackHost(r.Host)) return true;
  // A proxy in front of a loopback server forwards the public name: that one host
  // is this server's too.
  if (!eng_) return false;
  auto cfg = eng_->ConfigSnapshot();
  if (!cfg) return false;
  std::string origin = config::OriginFromURL(base::TrimSpace(cfg->Server.PublicOrigin));
  size_t scheme = origin.find("://");
  return scheme != std::string::npos && !r.Host.empty() && base::EqualFoldAscii(origin.substr(scheme + 3), r.Host);
}

net::Handler Server::checkHost(net::Handler next) const {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (loopback_only_ && !validHost(r)) {
      net::HttpError(w, "invalid host", 421);
      return;
    }
    next(w, r);
  };
}

// ---- body limits ----

int64_t bodyLimit(const net::Request& r) {
  const std::string& m = r.Method;
  const std::string& p = r.Path;
  bool post = m == "POST", put = m == "PUT";
  if (post && p == "/api/v1/plugins/stages") return 64 * kMiB;
  if (post && p == "/api/v1/extensions/stages") return 32 * kMiB;
  if (put && base::HasPrefix(p, "/api/v1/content/")) {
    return files::IsLabSnapshot(std::string_view(p).substr(16)) ? 32 * kMiB : 2 * kMiB;
  }
  if ((put || post) && (base::HasPrefix(p, "/api/v1/raster/") || base::HasPrefix(p, "/api/v1/audio/"))) {
    return 32 * kMiB;
  }
  if (put && base::HasPrefix(p, "/sync/dumb/v1/")) return 32 * kMiB;
  // A bridge message past its own 1 MiB is refused by the bridge route in its terms.
  if (post && base::HasPrefix(p, "/api/v1/plugins/bridge/sessions/") && base::HasSuffix(p, "/messages")) {
    return 2 * kMiB;
  }
  return kMiB;
}

int64_t Server::binaryLimit() const {
  auto cfg = eng_ ? eng_->ConfigSnapshot() : nullptr;
  int64_t n = cfg ? cfg->BinaryTransactions.MaxBytes : 0;
  return n > 0 && n <= kBinaryLimitMax ? n : kBinaryLimitDefault;
}

int64_t Server::requestBodyLimit(const net::Request& r) const {
  const std::string& m = r.Method;
  const std::string& p = r.Path;
  if ((m == "POST" || m == "PUT") && base::HasPrefix(p, "/api/v1/binary/")) return binaryLimit();
  if (m == "POST" && base::HasPrefix(p, "/wopi/files/") &&
      (base::HasSuffix(p, "/contents") ||
       base::EqualFoldAscii(base::TrimSpace(r.Headers.Get("X-WOPI-Override")), "PUT_RELATIVE"))) {
    return binaryLimit();
  }
  return bodyLimit(r);
}

// ---- guards ----

net::Handler Server::protect(std::string cap, net::Handler next) const {
  return [this, cap = std::move(cap), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (base::HasPrefix(r.Path, "/api/") && !validOrigin(r)) {
      net::HttpError(w, "invalid origin", 403);
      return;
    }
    identity id;
    if (auth()) {
      auto got = identify(r);
      if (!got) {
        net::HttpError(w, "unauthorized: sign in", 401);
        return;
      }
      id = std::move(*got);
    } else {
      id = openIdentity();
    }
    if (!users::Has(id.Caps, cap)) {
      net::HttpError(w, "forbidden: missing capability " + cap, 403);
      return;
    }
    renewSession(w, id);
    r.SetContext(withIdentity(r.Context(), std::move(id)));
    next(w, r);
  };
}

void Server::renewSession(net::ResponseWriter& w, const identity& id) const {
  // An open identity has no account to sign a cookie for.
  if (id.Name.empty() || !auth()) return;
  if (std::string key = sessionKey(); !key.empty()) setSessionCookie(w, key, id.Name, id.FP);
}

bool Server::auth() const {
  if (!follow_) return auth_;
  if (!loopback_only_) return true;
  auto file = accounts();
  // An account file that cannot be read keeps sign-in on, as it would at start.
  if (!file) return true;
  return std::any_of(file->Users.begin(), file->Users.end(), [](const users::User& u) { return !u.Hash.empty(); });
}

std::string Server::sessionKey() const {
  if (!follow_) return key_;
  KeyCache& c = *follow_key_;
  std::lock_guard lock(c.mu);
  if (c.key.empty() && eng_) {
    auto key = users::LoadOrCreateKey(eng_->Root());
    if (key) {
      c.key = std::move(*key);
    } else {
      logEvent(eng_.get(), "error", "auth", {"err", key.error().Message()});
    }
  }
  return c.key;
}

net::Handler Server::mutate(net::Handler next) const {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (read_only_) {
      net::HttpError(w, "server is read-only", 403);
      return;
    }
    statusWriter sw(w);
    next(sw, r);
    std::string path = r.PathValue("path");
    if (path.empty()) path = r.Path;
    std::string user = "-";
    if (auto id = identityFrom(r); id && !id->Name.empty()) user = id->Name;
    int status = sw.status() ? sw.status() : 200;
    logEvent(eng_.get(), "info", "write",
             {"method", r.Method, "path", path, "user", user, "status", std::to_string(status)});
  };
}

net::Handler Server::requireFeature(std::string name, net::Handler next) const {
  return [this, name = std::move(name), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto cfg = eng_ ? eng_->ConfigSnapshot() : nullptr;
    if (cfg && !cfg->Features.Enabled(name)) {
      net::NotFound(w, r);
      return;
    }
    next(w, r);
  };
}

bool Server::validOrigin(const net::Request& r) const {
  std::string origin = r.Headers.Get("Origin");
  if (origin.empty()) return true;
  if (auto cfg = eng_ ? eng_->ConfigSnapshot() : nullptr) {
    std::string pub = config::OriginFromURL(base::TrimSpace(cfg->Server.PublicOrigin));
    if (!pub.empty()) return origin == pub;
  }
  // The server never speaks TLS itself, so its own origin is always http.
  return origin == "http://" + r.Host;
}

// ---- content security policy ----

std::string Server::adminCSP() const { return *keptAdminCSP(); }

std::shared_ptr<const std::string> Server::keptAdminCSP() const {
  std::shared_ptr<const config::Config> cfg = eng_ ? eng_->ConfigSnapshot() : nullptr;
  std::shared_ptr<const std::vector<std::string>> bases;
  if (eng_) {
    if (auto got = eng_->SyncRemoteBases()) bases = std::move(*got);
  }
  PolicyCache& c = *policy_;
  // Every response asks: the same configuration snapshot and the same remotes' list
  // give the same policy, unless the map packs on disk count.
  if (cfg && bases) {
    if (auto v = c.vouched.load(); v && v->cfg == cfg && v->bases == bases) return v->policy;
  }
  std::vector<std::string> sync = syncCSPOriginsOf(bases.get());
  bool hosted = false;
  std::vector<std::string> connect = mapsCSPOrigins(&hosted);
  connect.insert(connect.end(), sync.begin(), sync.end());
  std::vector<std::string> frames = editingCSPOrigins(cfg.get());
  {
    // Hosted packs ask the disk on every answer, which mostly finds them as they were.
    std::shared_lock lock(c.mu);
    if (c.policy && c.connect == connect && c.frames == frames && c.cfg == cfg && c.bases == bases &&
        c.hosted == hosted) {
      return c.policy;
    }
  }
  std::lock_guard lock(c.mu);
  if (!c.policy || c.connect != connect || c.frames != frames) {
    c.policy = std::make_shared<const std::string>(adminCSPWithFrames(connect, frames));
  }
  c.connect = std::move(connect);
  c.frames = std::move(frames);
  c.cfg = std::move(cfg);
  c.sync = std::move(sync);
  c.bases = std::move(bases);
  c.hosted = hosted;
  c.vouched.store(!hosted && c.cfg && c.bases ? std::make_shared<const PolicyCache::Vouched>(
                                                   PolicyCache::Vouched{c.cfg, c.bases, c.policy})
                                             : nullptr);
  return c.policy;
}

std::vector<std::string> Server::editingCSPOrigins(const config::Config* cfg) const {
  std::vector<std::string> out;
  if (!cfg) return out;
  for (const auto& [id, svc] : cfg->Editing.Services) {
    if (!svc.Enabled) continue;
    std::string o = base::ToLowerAscii(config::OriginFromURL(base::TrimSpace(svc.PublicOrigin)));
    if (validCSPOrigin(o) && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> Server::mapsCSPOrigins(bool* hosted) const {
  if (!eng_) return {};
  CSPBasemap b = eng_->MapsBasemap();
  // Only hosted packs contribute their addresses; listing the packs looks at the disk,
  // which every response would otherwise pay for.
  std::vector<std::string> packs;
  *hosted = config::NormalizeMapsMode(b.Mode) == "hosted";
  if (*hosted) packs = eng_->MapPackURLs();
  return config::MapsCSPOrigins(b.Mode, b.Provider, b.Style, b.Attribution, packs);
}

std::vector<std::string> Server::syncCSPOrigins() const {
  if (!eng_) return {};
  auto bases = eng_->SyncRemoteBases();
  return syncCSPOriginsOf(bases ? bases->get() : nullptr);
}

std::vector<std::string> Server::syncCSPOriginsOf(const std::vector<std::string>* bases) const {
  std::vector<std::string> out;
  if (!bases) return out;
  for (const std::string& b : *bases) {
    std::string o = config::OriginFromURL(b);
    if (!o.empty() && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  }
  return out;
}

// ---- sessions ----

std::optional<identity> Server::identify(const net::Request& r) const {
  // Without a key (sign-in off) no cookie can be genuine.
  if (!eng_ || !auth()) return std::nullopt;
  const std::string key = sessionKey();
  if (key.empty()) return std::nullopt;
  auto p = parseSession(key, sessionCookieValue(r));
  if (!p) return std::nullopt;
  auto file = accounts();
  if (!file) return std::nullopt;
  const users::User* u = file->Lookup(p->N);
  if (!u) return std::nullopt;
  std::string fp = u->Fingerprint();
  if (fp != p->F) return std::nullopt;
  return identity{u->Name, u->Capabilities(), std::move(fp), u->Role};
}

std::shared_ptr<const users::File> Server::accounts() const {
  if (!accounts_) return nullptr;
  // Taken before the stamp that Get takes, so a change between the two moves it.
  const std::optional<uint64_t> gen = accounts_changes_ ? accounts_changes_->Generation() : std::nullopt;
  if (gen) {
    auto v = vouched_accounts_.load();
    if (v && v->gen == *gen) return v->file;
  }
  auto file = accounts_->Get();
  if (gen && file && platform::FolderChanges::ShowsChangesOf(users::Path(eng_->Root()))) {
    vouched_accounts_.store(std::make_shared<const VouchedAccounts>(VouchedAccounts{*gen, file}));
  }
  return file;
}

identity Server::openIdentity() const {
  identity id;
  id.Caps = users::AdminCapabilities();
  id.Role = "admin";
  if (read_only_) {
    std::erase_if(id.Caps, [](const users::Capability& c) {
      return c == "scan" || c == "models" || c == "vectors" || c == "plugins.manage";
    });
  }
  return id;
}

// ---- handlers ----

void Server::handleLogin(net::ResponseWriter& w, net::Request& r) {
  if (!auth()) return net::HttpError(w, "authentication is disabled", 404);
  if (!validOrigin(r)) return net::HttpError(w, "invalid origin", 403);
  std::string client = clientHost(r.RemoteAddr);
  if (!limiter_.allow(client)) return net::HttpError(w, "too many login attempts", 429);
  loginBody body;
  auto text = r.ReadBody(static_cast<size_t>(kMiB));
  if (!text || !json::Decode(*text, body)) return net::HttpError(w, "invalid json", 400);
  auto refuse = [&] {
    logEvent(eng_.get(), "warn", "login", {"user", body.Name, "addr", client, "ok", "false"});
    net::HttpError(w, "unauthorized: sign in", 401);
  };
  auto file = users::Load(eng_->Root());
  if (!file) return refuse();
  auto user = file->Authenticate(body.Name, body.Password);
  if (!user) return refuse();
  const std::string key = sessionKey();
  if (key.empty()) return net::HttpError(w, "internal error", 500);
  setSessionCookie(w, key, user->Name, user->Fingerprint());
  logEvent(eng_.get(), "info", "login", {"user", user->Name, "addr", client});
  w.WriteHeader(204);
}

void Server::handleLogout(net::ResponseWriter& w, net::Request& r) {
  if (base::HasPrefix(r.Path, "/api/") && !validOrigin(r)) return net::HttpError(w, "invalid origin", 403);
  std::string user = "-";
  if (auto id = identify(r); id && !id->Name.empty()) user = id->Name;
  clearSessionCookie(w);
  logEvent(eng_.get(), "info", "logout", {"user", user});
  w.WriteHeader(204);
}

void Server::handleUI(net::ResponseWriter& w, net::Request& r) const {
  if (base::HasPrefix(r.Path, "/api/")) return net::HttpError(w, "404 page not found", 404);
  if (r.Method != "GET" && r.Method != "HEAD") return net::HttpError(w, "method not allowed", 405);
  std::string_view name = r.Path;
  if (base::HasPrefix(name, "/")) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  if (serveFile(w, r, ui_, name)) return;
  if (serveFile(w, r, ui_, "index.html")) return;
  net::HttpError(w, "404 page not found", 404);
}

void Server::handleHealth(net::ResponseWriter& w, net::Request& r) const {
  if (!eng_) return writeJSONBytes(w, "{\"ok\":true}");
  // The route has no guard, so with sign-in on a caller without a session learns only
  // that the server is up and wants a sign-in: not the project's name, nor the path
  // a scan is reading.
  const bool auth = this->auth();
  if (auth && !identify(r)) return writeJSONBytes(w, "{\"ok\":true,\"auth\":true}");
  // Already compact JSON from the encoder: checking and reformatting it again on
  // every request would give back the same bytes.
  writeJSONBytes(w, eng_->Health(auth, read_only_).Text());
}

}  // namespace zar::server
