// The WOPI host's memory of one serve run, made by the family when the run's routes
// are bound: the editing session behind each file id an editor was given, with the
// access token and the caller it was opened for, and the editors' discovery documents
// reduced to their actions for 15 minutes. Nothing is written to disk: a restart ends
// every session.
//
// Thread-safe: mu_ guards both maps and is held for one step of put, get,
// discoveryActions or cacheDiscovery only, never with the engine's lock and never
// while a discovery document is fetched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/editing_state.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace zar::server::api::wopi {

inline constexpr size_t kMaxBindings = 4096;
inline constexpr base::Duration kDiscoveryLifetime = std::chrono::seconds(900);

// Extension -> action name ("view", "edit") -> action URL.
using wopiActions = std::map<std::string, std::map<std::string, std::string>>;

// An opened session as the file endpoints find it again.
struct wopiSessionBinding {
  app::EditingSession session;
  std::string token;        // the access token itself, for the comparison only
  std::string principal;    // the account name, "local" with sign-in off
  std::string fingerprint;  // the account's fingerprint at launch; "" with sign-in off
  std::string userName;     // the account name as it was, possibly ""
};

struct wopiDiscoveryCache {
  base::Time loadedAt;
  wopiActions actions;
};

class wopiSessionStore {
 public:
  // Drops bindings that have expired, then keeps b under its session id; refused with
  // "file is leased by an external editor" when 4,096 live bindings are kept.
  Status put(wopiSessionBinding b);
  // The binding of id when token is its token (compared in constant time) and it has
  // not expired.
  std::optional<wopiSessionBinding> get(std::string_view id, std::string_view token) const;
  // The cached actions under key when at most 15 minutes old; an older entry is dropped.
  std::optional<wopiActions> discoveryActions(const std::string& key);
  // Keeps actions under key as loaded now, replacing any entry.
  void cacheDiscovery(const std::string& key, wopiActions actions);

  // Replaces the clock (null restores the system clock). For tests.
  void setClockForTest(std::function<base::Time()> clock);

 private:
  base::Time nowLocked() const { return clock_ ? clock_() : base::Time::Now(); }

  mutable std::mutex mu_;
  std::map<std::string, wopiSessionBinding, std::less<>> sessions_;  // by session id
  std::map<std::string, wopiDiscoveryCache> discovery_;               // by discovery key
  std::function<base::Time()> clock_;                                 // empty: the system clock
};

}  // namespace zar::server::api::wopi
