// Sessions of the local server: the signed "zar_session" cookie (HMAC-SHA-256 over
// a small JSON payload, 30 days, renewed on every guarded request), the caller's
// identity carried in a request's context, and the per-host sign-in attempt
// limiter. Sessions are stateless: nothing is stored per session. The free
// functions are pure; loginLimiter is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "users/users.h"

namespace zar::server {

inline constexpr std::string_view kSessionCookie = "zar_session";
inline constexpr int64_t kSessionMaxAge = 2592000;  // 30 days, in seconds

// The signed part of a session cookie.
struct sessionPayload {
  int64_t V = 0;   // payload version, always 1
  std::string N;   // account name
  int64_t E = 0;   // expiry, Unix seconds
  std::string F;   // the account's fingerprint at issue time
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("v", &sessionPayload::V), json::Field("n", &sessionPayload::N),
                        json::Field("e", &sessionPayload::E), json::Field("f", &sessionPayload::F));
  }
};

// "v1." + base64url(JSON) + "." + base64url(HMAC of the JSON), both unpadded.
Result<std::string> signSession(std::string_view key, int64_t version, std::string_view name, int64_t expiry,
                                std::string_view fingerprint);
// The payload of a valid, unexpired cookie value signed with key; nothing otherwise.
// now_unix is the current time in Unix seconds.
std::optional<sessionPayload> parseSession(std::string_view key, std::string_view value, int64_t now_unix);
std::optional<sessionPayload> parseSession(std::string_view key, std::string_view value);
// Adds a fresh cookie for name and fingerprint, valid for 30 days from now.
void setSessionCookie(net::ResponseWriter& w, std::string_view key, std::string_view name,
                      std::string_view fingerprint);
// Adds the cookie that makes the browser drop its session at once.
void clearSessionCookie(net::ResponseWriter& w);
// The value of the request's first valid "zar_session" cookie, or "".
std::string sessionCookieValue(const net::Request& r);

// The caller as the guards see it; the open identity has an empty name and fingerprint,
// and counts as an administrator.
struct identity {
  std::string Name;
  std::vector<users::Capability> Caps;
  std::string FP;
  std::string Role;
};

// A context that carries id.
base::Context withIdentity(const base::Context& ctx, identity id);
// The identity a guard put into r, or nothing when no guard passed it.
std::optional<identity> identityFrom(const net::Request& r);

// At most 5 sign-in attempts per client host in any 60 s; successful ones count too.
class loginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // now gives the current time; the default is the steady clock (tests pass their own).
  explicit loginLimiter(std::function<Clock::time_point()> now = {});

  // True when an attempt from key may go ahead; it is then recorded.
  bool allow(const std::string& key);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards hits_ for a whole check-and-record step
  // Attempt times per host, oldest first. Hosts whose attempts have all aged out
  // are dropped when the map grows large, so many distinct clients cannot grow it
  // without bound.
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> hits_;
};

}  // namespace zar::server
