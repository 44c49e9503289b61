// Server is the local workspace server: sign-in state, session key, the embedded
// interface and the middleware and guards every route passes through (request log,
// rebinding check, security headers, body limits, origin, session, capability,
// read-only and feature checks), plus the handlers of this core (sign-in, sign-out,
// the interface, health). One Server per serve run; after construction it is
// read-only except for the login limiter, the session key made on first need and the
// caches of the accounts and the policy, which lock, so every method is safe from many
// request threads at once.
// What a route family keeps for the run (sessions, upload progress) is the family's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "base/stamp.h"
#include "net/http.h"
#include "server/engine_view.h"
#include "server/session.h"
#include "server/ui.h"

namespace zar::users {
struct File;
}

namespace zar::app {
struct Info;
}

namespace zar::platform {
class FolderChanges;
}

namespace zar::server {

// Body limits in bytes.
inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kBinaryLimitDefault = 256 * kMiB;
inline constexpr int64_t kBinaryLimitMax = 1024 * kMiB;

// The limit for requests that are not binary uploads, by method and path.
int64_t bodyLimit(const net::Request& r);

class Server {
 public:
  struct Options {
    std::shared_ptr<EngineView> Engine;
    bool Auth = false;
    std::string Key;  // the session key; only used when Auth
    // Sign-in follows the accounts file instead of Auth: on while some account has a
    // password (or the file cannot be read), decided at each request, the session key
    // made or loaded the first time sign-in is on. Set by New.
    bool FollowAccounts = false;
    FileTree UI = FileTree::FromMap({});
    bool ReadOnly = false;
  };

  // Builds the server from its parts (tests, and New).
  explicit Server(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The server of an open engine: sign-in following the accounts file (commands of
  // other processes add and remove accounts while it runs), the embedded "dist" tree,
  // read-only copied from [server]. An unreadable account file or key at start is an error.
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<EngineView> engine);

  // Whether sign-in is on now. Beyond loopback it stays on while no account has a
  // password, so removing the last password never opens the project to the network.
  bool auth() const;
  bool readOnly() const { return read_only_; }
  EngineView* engine() const { return eng_.get(); }

  // Whether the listener is bound to loopback only (the default); the serve run
  // clears it, before serving, when it binds beyond loopback with --allow-remote.
  void setLoopbackOnly(bool on) { loopback_only_ = on; }

  // The outermost handler around the route table: logHTTP, then sharedLooks, then
  // securityHeaders, then checkHost, then routes.
  net::Handler chain(net::Handler routes) const;

  // --- middleware ---
  // Records the status and logs an "error" event "http" for 5xx replies.
  net::Handler logHTTP(net::Handler next) const;
  // Each folder watch asked once a request (platform::FolderChanges::SharedLooks), up
  // to the handler of a route that may write (Route::WritesNothing false).
  net::Handler sharedLooks(net::Handler next) const;
  // Sets nosniff, no-referrer, no-store and the frame and policy headers of the path family.
  net::Handler securityHeaders(net::Handler next) const;
  // While bound to loopback, refuses (421 "invalid host") a request whose Host is
  // not a loopback name or address (or the host of the configured public origin),
  // so a page of another site cannot reach the server through DNS rebinding.
  net::Handler checkHost(net::Handler next) const;
  // True when the Host of r may reach this server (see checkHost).
  bool validHost(const net::Request& r) const;

  // --- body limits ---
  // The limit of r's declared body: the binary limit for binary uploads, else bodyLimit.
  // Chosen from the path as sent, before routing: an unclean path is refused by size
  // before the multiplexer redirects it, and a path below a limited prefix keeps the
  // prefix's limit whichever row serves it (or none), which a lookup of the matched
  // row would change. For the paths the rows serve their BodyLimit names the same
  // limit, save a WOPI file named "contents", limited by the "/contents" ending.
  int64_t requestBodyLimit(const net::Request& r) const;
  // maxBytes of [binaryTransactions] when in 1..1 GiB, else 256 MiB.
  int64_t binaryLimit() const;
  // True when r declares a body longer than requestBodyLimit(r); the refusal has
  // then been written: special's reply when given and it answered (returned true),
  // else 413 "request body too large". A body of undeclared length passes.
  bool refuseOversizedBody(net::ResponseWriter& w, net::Request& r,
                           const std::function<bool(net::ResponseWriter&, net::Request&)>& special = {}) const;

  // --- guards ---
  // Origin (for /api/), session (when sign-in is on) and capability checks; renews
  // the cookie and puts the identity into the request for next.
  net::Handler protect(std::string cap, net::Handler next) const;
  // Refuses changes on a read-only server; logs an "info" event "write" after next.
  net::Handler mutate(net::Handler next) const;
  // 404 "404 page not found" while the [features] switch name is off.
  net::Handler requireFeature(std::string name, net::Handler next) const;

  // True when r has no Origin, or its Origin is this server's (the configured
  // public origin, else "http://" + Host).
  bool validOrigin(const net::Request& r) const;

  // --- content security policy ---
  std::string adminCSP() const;
  // The same policy as one object, kept while what it is made from is unchanged.
  std::shared_ptr<const std::string> keptAdminCSP() const;
  std::vector<std::string> editingCSPOrigins(const config::Config* cfg) const;
  // The map origins; hosted tells whether they include the packs on disk.
  std::vector<std::string> mapsCSPOrigins(bool* hosted) const;
  std::vector<std::string> syncCSPOrigins() const;
  std::vector<std::string> syncCSPOriginsOf(const std::vector<std::string>* bases) const;

  // --- sessions ---
  // The caller of a valid session of an existing account with an unchanged password.
  std::optional<identity> identify(const net::Request& r) const;
  // Everyone, when sign-in is off: every capability, minus scan, models, vectors and
  // plugins.manage on a read-only server.
  identity openIdentity() const;
  // With sign-in on, a fresh session cookie for id (the guards renew it on every
  // request they pass); nothing with sign-in off.
  void renewSession(net::ResponseWriter& w, const identity& id) const;

  // --- handlers ---
  // POST /api/v1/login
  void handleLogin(net::ResponseWriter& w, net::Request& r);
  // POST /api/v1/logout
  void handleLogout(net::ResponseWriter& w, net::Request& r);
  // The catch-all "/": the embedded interface, index.html for application paths.
  void handleUI(net::ResponseWriter& w, net::Request& r) const;
  // GET /healthz
  void handleHealth(net::ResponseWriter& w, net::Request& r) const;
  // GET /api/v1/project: the project record as the caller sees it.
  void handleProject(net::ResponseWriter& w, net::Request& r) const;
  // GET and PUT /sync/dumb/v1/{id}: a dumb HTTP sync listener, behind its own key.
  void handleSyncDumbWire(net::ResponseWriter& w, net::Request& r) const;
  // The caller view of the project record: the server's sign-in flag and, for a
  // caller with an identity, its name, capabilities and read-only state.
  void projectInfo(app::Info& info, const net::Request& r) const;

  // The login limiter, exposed for tests of the sign-in route.
  loginLimiter& limiter() { return limiter_; }

 private:
  std::shared_ptr<EngineView> eng_;
  bool auth_;  // sign-in when not follow_
  bool follow_;
  std::string key_;  // empty unless auth_; with follow_ see sessionKey
  // The session key, loaded or made the first time a followed sign-in needs it.
  std::string sessionKey() const;
  struct KeyCache {
    std::mutex mu;
    std::string key;  // guarded by mu; "" until loaded
  };
  std::shared_ptr<KeyCache> follow_key_ = std::make_shared<KeyCache>();
  FileTree ui_;
  bool read_only_;
  bool loopback_only_ = true;
  loginLimiter limiter_;

  // The accounts as last read, for the sign-in state and the session check of every
  // guarded request: read again whenever the file's stamp changed (a save replaces
  // the file), so a change counts at once. A missing file is no accounts; null when
  // the file cannot be read.
  std::shared_ptr<const users::File> accounts() const;
  std::shared_ptr<base::Stamped<users::File>> accounts_;
  // The accounts as last read with the project folder's change count they were read
  // under: while the count stands, no stamp is taken (null watch: a stamp every time).
  struct VouchedAccounts {
    uint64_t gen = 0;
    std::shared_ptr<const users::File> file;
  };
  std::shared_ptr<platform::FolderChanges> accounts_changes_;
  mutable base::Published<VouchedAccounts> vouched_accounts_;

  // The admin policy as last built and the origins it was built from: every response
  // carries it, and it changes only with the map, sync and editing settings.
  struct PolicyCache {
    // Read by every response; written only when the origins or their sources change.
    std::shared_mutex mu;
    std::vector<std::string> connect, frames;  // guarded by mu
    std::shared_ptr<const std::string> policy;  // guarded by mu; null when nothing is kept
    // What the policy was built from besides the sync remotes, guarded by mu: the
    // same configuration snapshot gives the same map and editing origins, unless the
    // map packs on disk count (hosted).
    std::shared_ptr<const config::Config> cfg;
    std::vector<std::string> sync;
    // The remotes' list the sync origins were last found in: while the engine hands
    // out the same list object, the origins need not be worked out again.
    std::shared_ptr<const std::vector<std::string>> bases;
    bool hosted = false;
    // The policy with the snapshot and list it holds for, read by every response
    // without a lock; null while hosted packs count or nothing is kept.
    struct Vouched {
      std::shared_ptr<const config::Config> cfg;
      std::shared_ptr<const std::vector<std::string>> bases;
      std::shared_ptr<const std::string> policy;
    };
    base::Published<Vouched> vouched;
  };
  std::shared_ptr<PolicyCache> policy_ = std::make_shared<PolicyCache>();
};

}  // namespace zar::server
