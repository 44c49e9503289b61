// EngineView is what the server core needs of the open project engine: its root,
// its configuration snapshot, its log, the health record and the few stores the
// security headers read. The engine is adapted to it, so the middleware, guards and
// sessions never include the engine itself. Implementations must be safe to call
// from every request thread at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "net/http.h"

namespace zar::app {
class Engine;
struct Info;
}

namespace zar::server {

// The effective basemap as the content security policy needs it.
struct CSPBasemap {
  std::string Mode;
  std::string Provider;
  std::string Style;
  std::string Attribution;
};

class EngineView {
 public:
  virtual ~EngineView() = default;

  // The project root (the folder holding .zevarizov).
  virtual std::string Root() const = 0;
  // The configuration as it is now, taken under the engine's main lock. The engine
  // replaces its copy while the server runs, so callers keep the snapshot they got
  // for one request instead of asking again mid-way.
  virtual std::shared_ptr<const config::Config> ConfigSnapshot() const = 0;
  // Appends one event to the project log (kv read in twos); never fails the caller.
  virtual void LogEvent(std::string_view level, std::string_view event,
                        std::initializer_list<std::string_view> kv = {}) = 0;
  // The health record as JSON, with its sign-in flag set to auth and, when
  // read_only, its read-only flag set.
  virtual json::Raw Health(bool auth, bool read_only) const = 0;
  // The project information record as the engine gives it, the same for every caller.
  virtual Result<app::Info> Info() const = 0;

  // The open engine the project API handlers call, or null for a view without one
  // (the core's own tests), where those handlers answer 503.
  virtual app::Engine* App() const { return nullptr; }

  // The effective basemap (the engine's maps room); a view without an engine answers the
  // configured [maps] mode and live settings. Either way it follows from the
  // configuration alone: the same ConfigSnapshot object gives the same answer.
  virtual CSPBasemap MapsBasemap() const;
  // The non-empty URLs of the map pack list, in list order; none without an engine.
  virtual std::vector<std::string> MapPackURLs() const { return {}; }
  // The public base URL of every sync remote that has one, in the store's order; none
  // without an engine. The same object while the list is known unchanged.
  virtual Result<std::shared_ptr<const std::vector<std::string>>> SyncRemoteBases() const {
    return std::make_shared<const std::vector<std::string>>();
  }
  // The handler of the dumb HTTP sync listener id, which checks the listener's key and
  // serves the protocol, withholding writes on a read-only server. A view without an
  // engine answers none, so every listener id is unknown.
  virtual net::Handler SyncListenerHandler(std::string_view /*id*/, bool /*read_only*/) const { return {}; }
};

}  // namespace zar::server
