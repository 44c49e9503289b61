#include "server/session.h"

#include <chrono>

#include "base/hash.h"
#include "base/ids.h"
#include "base/strings.h"

namespace zar::server {
namespace {

const base::ContextKey kIdentityKey{"server.identity"};

// Beyond this many hosts the limiter drops those with no recent attempt.
constexpr size_t kLimiterPruneAt = 4096;
constexpr auto kLimiterWindow = std::chrono::seconds(60);
constexpr size_t kLimiterAttempts = 5;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool validCookieValueByte(unsigned char b) { return b > 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

Result<std::string> signSession(std::string_view key, int64_t version, std::string_view name, int64_t expiry,
                                std::string_view fingerprint) {
  sessionPayload p{version, std::string(name), expiry, std::string(fingerprint)};
  std::string body = ZAR_TRY(json::Encode(p));
  std::string tag = base::HmacSha256(key, body);
  return "v1." + base::Base64RawUrlEncode(body) + "." + base::Base64RawUrlEncode(tag);
}

std::optional<sessionPayload> parseSession(std::string_view key, std::string_view value, int64_t now_unix) {
  std::vector<std::string> parts = base::Split(value, ".");
  if (parts.size() != 3 || parts[0] != "v1") return std::nullopt;
  auto body = base::Base64RawUrlDecode(parts[1]);
  auto tag = base::Base64RawUrlDecode(parts[2]);
  if (!body || !tag) return std::nullopt;
  if (!base::ConstantTimeEqual(base::HmacSha256(key, *body), *tag)) return std::nullopt;
  sessionPayload p;
  if (!json::Decode(*body, p)) return std::nullopt;
  if (p.V != 1 || p.N.empty() || p.F.empty()) return std::nullopt;
  if (now_unix >= p.E) return std::nullopt;
  return p;
}

std::optional<sessionPayload> parseSession(std::string_view key, std::string_view value) {
  return parseSession(key, value, nowUnix());
}

void setSessionCookie(net::ResponseWriter& w, std::string_view key, std::string_view name,
                      std::string_view fingerprint) {
  auto value = signSession(key, 1, name, nowUnix() + kSessionMaxAge, fingerprint);
  if (!value) return;
  w.Headers().Add("Set-Cookie", Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", kSessionCookie,
                                        *value, kSessionMaxAge));
}

void clearSessionCookie(net::ResponseWriter& w) {
  w.Headers().Add("Set-Cookie", Sprintf("%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie));
}

std::string sessionCookieValue(const net::Request& r) {
  for (const std::string& line : r.Headers.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ";")) {
      std::string_view kv = base::TrimSpace(part);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || kv.substr(0, eq) != kSessionCookie) continue;
      std::string_view v = kv.substr(eq + 1);
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (char c : v) ok = ok && validCookieValueByte(static_cast<unsigned char>(c));
      if (ok) return std::string(v);
    }
  }
  return "";
}

base::Context withIdentity(const base::Context& ctx, identity id) {
  return base::WithValue(ctx, kIdentityKey, std::move(id));
}

std::optional<identity> identityFrom(const net::Request& r) {
  if (const identity* id = r.Context().Value<identity>(kIdentityKey)) return *id;
  return std::nullopt;
}

loginLimiter::loginLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

bool loginLimiter::allow(const std::string& key) {
  Clock::time_point now = now_();
  Clock::time_point cutoff = now - kLimiterWindow;
  std::lock_guard lock(mu_);
  if (hits_.size() >= kLimiterPruneAt && !hits_.contains(key)) {
    std::erase_if(hits_, [&](const auto& e) { return e.second.empty() || e.second.back() <= cutoff; });
  }
  std::vector<Clock::time_point>& times = hits_[key];
  std::erase_if(times, [&](Clock::time_point t) { return t <= cutoff; });
  if (times.size() >= kLimiterAttempts) return false;
  times.push_back(now);
  return true;
}

}  // namespace zar::server
