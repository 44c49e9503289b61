#include "server/api/executable/executable_session_store.h"

#include <utility>

#include "base/hash.h"
#include "base/ids.h"
#include "executable/bundle_wire.h"

namespace zar::server::api::executable {

namespace ex = zar::executable;

namespace {

int64_t heldBytes(const ex::LaunchBundle& b) {
  int64_t n = static_cast<int64_t>(b.Source.size());
  for (const ex::LaunchRoleBytes& role : b.Roles) n += static_cast<int64_t>(role.Bytes.size());
  return n;
}

// Claims and principals are compared without a timing that tells how much matched.
bool sameSecret(std::string_view a, std::string_view b) { return base::ConstantTimeEqual(a, b); }

}  // namespace

std::string executableSessionPrincipal(std::string_view name, std::string_view fingerprint) {
  std::string p(name);
  p.push_back('\0');
  p.append(fingerprint);
  return p;
}

executableSessionStore::~executableSessionStore() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : byID_) wipe(s);
}

void executableSessionStore::useClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void executableSessionStore::useRandomForTest(std::function<Result<std::string>(size_t)> random) {
  std::lock_guard lock(mu_);
  random_ = std::move(random);
}

size_t executableSessionStore::sizeForTest() {
  std::lock_guard lock(mu_);
  return byID_.size();
}

executableSessionStore::Clock::time_point executableSessionStore::now() const {
  return now_ ? now_() : Clock::now();
}

void executableSessionStore::wipe(session& s) {
  if (!s.bundle) return;
  ex::ZeroLaunchBundle(*s.bundle);
  s.bundle.reset();
}

void executableSessionStore::removeLocked(std::map<std::string, session, std::less<>>::iterator it) {
  wipe(it->second);
  byID_.erase(it);
}

void executableSessionStore::purgeExpired(Clock::time_point at) {
  for (auto it = byID_.begin(); it != byID_.end();) {
    auto next = std::next(it);
    if (at > it->second.expires && at > it->second.posterExpires) removeLocked(it);
    it = next;
  }
}

Result<executableSessionTokens> executableSessionStore::create(std::string principal, std::string source_path,
                                                               ex::LaunchBundle bundle) {
  executableSessionTokens t;
  std::function<Result<std::string>(size_t)> random;
  {
    std::lock_guard lock(mu_);
    random = random_;
  }
  auto draw = [&](size_t n) { return random ? random(n) : base::RandomBytes(n); };
  const std::pair<std::string*, size_t> tokens[] = {{&t.id, 16}, {&t.bundleClaim, 32}, {&t.posterClaim, 32}};
  for (auto [out, n] : tokens) {
    auto bytes = draw(n);
    if (!bytes) {
      ex::ZeroLaunchBundle(bundle);
      return Fail(bytes.error());
    }
    *out = base::Base64RawUrlEncode(*bytes);
  }

  std::lock_guard lock(mu_);
  const Clock::time_point at = now();
  purgeExpired(at);
  int64_t held = heldBytes(bundle);
  for (const auto& [id, s] : byID_) {
    if (s.bundle) held += heldBytes(*s.bundle);
  }
  if (byID_.size() >= kMaxSessions || held > max_held_bytes_) {
    ex::ZeroLaunchBundle(bundle);
    return Fail(ErrExecutableSessionsFull);
  }
  session s;
  s.id = t.id;
  s.principal = std::move(principal);
  s.expires = s.posterExpires = at + kLifetime;
  s.bundleClaim = t.bundleClaim;
  s.posterClaim = t.posterClaim;
  s.launchMeta = executableLaunchMeta{std::move(source_path), bundle.SourceSHA256, bundle.Profile, bundle.EntryID,
                                      bundle.ArtifactsRevision, bundle.Provider, bundle.Engine};
  s.bundle = std::move(bundle);
  byID_.emplace(t.id, std::move(s));
  return t;
}

Result<executableSessionStore::session*> executableSessionStore::findLocked(std::string_view id,
                                                                            std::string_view principal, bool bundle,
                                                                            Clock::time_point at) {
  purgeExpired(at);
  auto it = byID_.find(id);
  if (it == byID_.end() || !sameSecret(it->second.principal, principal)) return Fail(ErrExecutableSessionNotFound);
  if (at > (bundle ? it->second.expires : it->second.posterExpires)) {
    removeLocked(it);
    return Fail(ErrExecutableSessionNotFound);
  }
  return &it->second;
}

Result<executableSessionStore::session*> executableSessionStore::heldBundleLocked(std::string_view id,
                                                                                  std::string_view principal,
                                                                                  std::string_view claim,
                                                                                  Clock::time_point at) {
  session* s = ZAR_TRY(findLocked(id, principal, true, at));
  if (s->claimUsed || !s->bundle) return Fail(ErrExecutableBundleClaimUsed);
  if (!sameSecret(claim, s->bundleClaim)) return Fail(ErrExecutableBundleClaimInvalid);
  s->expires = at + kLifetime;
  return s;
}

Result<ex::LaunchBundle> executableSessionStore::consumeBundle(std::string_view id, std::string_view principal,
                                                              std::string_view claim) {
  std::lock_guard lock(mu_);
  session* s = ZAR_TRY(heldBundleLocked(id, principal, claim, now()));
  s->claimUsed = true;
  ex::LaunchBundle out = std::move(*s->bundle);
  s->bundle.reset();
  return out;
}

Result<int64_t> executableSessionStore::peekSource(std::string_view id, std::string_view principal,
                                                   std::string_view claim) {
  std::lock_guard lock(mu_);
  session* s = ZAR_TRY(heldBundleLocked(id, principal, claim, now()));
  return static_cast<int64_t>(s->bundle->Source.size());
}

Result<executableLaunchMeta> executableSessionStore::consumePoster(std::string_view id, std::string_view principal,
                                                                   std::string_view claim) {
  std::lock_guard lock(mu_);
  const Clock::time_point at = now();
  session* s = ZAR_TRY(findLocked(id, principal, false, at));
  if (s->posterClaimUsed) return Fail(ErrExecutablePosterClaimUsed);
  if (!sameSecret(claim, s->posterClaim)) return Fail(ErrExecutablePosterClaimInvalid);
  s->posterClaimUsed = true;
  return s->launchMeta;
}

bool executableSessionStore::deleteSession(std::string_view id, std::string_view principal) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || !sameSecret(it->second.principal, principal)) return false;
  removeLocked(it);
  return true;
}

}  // namespace zar::server::api::executable
