// The launch sessions of one serve run: a prepared launch bundle held in memory under
// a random id for a short time, handed out once against its bundle claim (by the bundle
// route or the source route), and a second claim that admits one browser-captured
// poster. Each session belongs to the principal that made it (the user's name and
// account fingerprint), and no other principal can see it. Bundle bytes are overwritten
// with zeros whenever a session lets go of them. The store is bounded: at most 16 live
// sessions and 1 GiB of held bundle bytes, each source being up to 64 MiB in memory.
// Thread-safe: one leaf lock guards every session for the whole of each operation, so
// of two requests with one claim exactly one succeeds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "executable/launch.h"

namespace zar::server::api::executable {

inline const Sentinel ErrExecutableSessionNotFound{"executable session not found"};
inline const Sentinel ErrExecutableBundleClaimUsed{"executable bundle claim already used"};
inline const Sentinel ErrExecutableBundleClaimInvalid{"executable bundle claim invalid"};
inline const Sentinel ErrExecutablePosterClaimUsed{"executable poster claim already used"};
inline const Sentinel ErrExecutablePosterClaimInvalid{"executable poster claim invalid"};
// A create beyond the store's bounds.
inline const Sentinel ErrExecutableSessionsFull{"too many live executable sessions"};

// What a poster needs of the launch it belongs to.
struct executableLaunchMeta {
  std::string sourcePath;  // the project path as sent at creation
  std::string sourceSHA256;
  std::string profileID;
  std::string entryID;
  std::string artifactsRevision;
  std::string providerID;
  std::string engineID;
};

// The tokens create hands out: the id (16 random bytes) and the two claims (32 each),
// base64url without padding.
struct executableSessionTokens {
  std::string id;
  std::string bundleClaim;
  std::string posterClaim;
};

// The caller's user name, a zero byte and the account fingerprint; with sign-in off
// both are empty and every caller shares the one principal.
std::string executableSessionPrincipal(std::string_view name, std::string_view fingerprint);

class executableSessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Both deadlines of a new session, and the bundle deadline after a hand-out or peek.
  static constexpr std::chrono::minutes kLifetime{15};
  static constexpr size_t kMaxSessions = 16;
  static constexpr int64_t kMaxHeldBytes = int64_t{1} << 30;

  // max_held_bytes: the bound of held bundle bytes (tests give a small one).
  explicit executableSessionStore(int64_t max_held_bytes = kMaxHeldBytes) : max_held_bytes_(max_held_bytes) {}
  executableSessionStore(const executableSessionStore&) = delete;
  executableSessionStore& operator=(const executableSessionStore&) = delete;
  ~executableSessionStore();

  // A new session holding bundle. Fails with the random source's error, or with
  // ErrExecutableSessionsFull when the live sessions (after the expired ones are
  // dropped) are at their count or their bytes with this bundle would pass the bound;
  // a failed create holds nothing (the bundle is wiped).
  Result<executableSessionTokens> create(std::string principal, std::string source_path,
                                         zar::executable::LaunchBundle bundle);
  // The bundle, taken out of the session: the claim is spent and the bundle deadline
  // moves to now plus the lifetime.
  Result<zar::executable::LaunchBundle> consumeBundle(std::string_view id, std::string_view principal,
                                                      std::string_view claim);
  // The byte length of the bundle's source; the claim stays unspent and the bundle in
  // place, the bundle deadline moves as for consumeBundle.
  Result<int64_t> peekSource(std::string_view id, std::string_view principal, std::string_view claim);
  // Spends the poster claim and gives the session's launch meta.
  Result<executableLaunchMeta> consumePoster(std::string_view id, std::string_view principal,
                                             std::string_view claim);
  // Removes the principal's session id; false when there is none. Does not purge.
  bool deleteSession(std::string_view id, std::string_view principal);

  // Tests only: the clock and the random source (n bytes) the store uses.
  void useClockForTest(std::function<Clock::time_point()> now);
  void useRandomForTest(std::function<Result<std::string>(size_t)> random);
  // Tests only: the sessions the store holds now, expired ones included.
  size_t sizeForTest();

 private:
  struct session {
    std::string id;
    std::string principal;
    Clock::time_point expires;        // of the bundle claim
    Clock::time_point posterExpires;  // of the poster claim; never moves
    std::optional<zar::executable::LaunchBundle> bundle;
    std::string bundleClaim;
    bool claimUsed = false;
    std::string posterClaim;
    bool posterClaimUsed = false;
    executableLaunchMeta launchMeta;
  };

  Clock::time_point now() const;
  // Under mu_.
  void purgeExpired(Clock::time_point at);
  void wipe(session& s);
  void removeLocked(std::map<std::string, session, std::less<>>::iterator it);
  // The principal's live session id (a lookup that may purge it for its deadline), or
  // ErrExecutableSessionNotFound; the bundle deadline is checked when bundle is true,
  // else the poster deadline.
  Result<session*> findLocked(std::string_view id, std::string_view principal, bool bundle, Clock::time_point at);
  // The session whose bundle claim matches and whose bundle is still held, its bundle
  // deadline moved; the refusals of consumeBundle otherwise.
  Result<session*> heldBundleLocked(std::string_view id, std::string_view principal, std::string_view claim,
                                    Clock::time_point at);

  const int64_t max_held_bytes_;
  std::function<Clock::time_point()> now_;
  std::function<Result<std::string>(size_t)> random_;
  std::mutex mu_;
  std::map<std::string, session, std::less<>> byID_;  // guarded by mu_
};

}  // namespace zar::server::api::executable
