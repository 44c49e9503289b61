#include "server/api/plugins/guards.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "plugins/hostapi/vectors.h"
#include "server/origin.h"
#include "server/server.h"
#include "server/session.h"
#include "server/status_writer.h"
#include "users/users.h"

namespace zar::server::api::plugins {
namespace {

using plugincontract::NewProblem;
using plugincontract::Problem;

void writeProblemWithStatus(net::ResponseWriter& w, const Problem& p, int status) {
  auto body = json::Encode(p);
  w.Headers().Set("Content-Type", "application/problem+json; charset=utf-8");
  w.WriteHeader(status);
  if (body) (void)w.Write(*body + "\n");
}

// Records what a handler answers while passing everything on to the real writer: the
// status (as statusWriter does), the headers at that moment and the body.
class pluginCapture : public statusWriter {
 public:
  explicit pluginCapture(net::ResponseWriter& inner) : statusWriter(inner), inner_(inner) {}

  void WriteHeader(int status) override {
    keepHeaders();
    statusWriter::WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    keepHeaders();
    body_.append(data);
    return statusWriter::Write(data);
  }

  // The answer as recorded: the live headers stand in when the handler wrote nothing.
  pluginIdemEntry entry() {
    pluginIdemEntry e;
    e.status = status() ? status() : 200;
    const net::Header& h = status() ? hdr_ : inner_.Headers();
    e.contentType = h.Get("Content-Type");
    e.etag = h.Get("ETag");
    e.body = std::move(body_);
    return e;
  }

 private:
  void keepHeaders() {
    if (!status()) hdr_ = inner_.Headers();
  }

  net::ResponseWriter& inner_;
  net::Header hdr_;
  std::string body_;
};

// The caller as the guards establish it, or nothing when sign-in is on and the
// request carries no valid session.
std::optional<identity> callerOf(const Server& s, const net::Request& r) {
  if (s.auth()) return s.identify(r);
  return s.openIdentity();
}

net::Handler originOnly(const Server& s, net::Handler next) {
  return [&s, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!s.validOrigin(r)) {
      return writePluginProblemCode(w, "plugin.csrf_invalid", "origin does not match this server");
    }
    next(w, r);
  };
}

}  // namespace

// --- problems ---

int pluginProblemStatus(std::string_view code) {
  static const std::map<std::string_view, int, std::less<>> kStatus = {
      {"plugin.grant_invalid", 400},       {"plugin.invalid_input", 400},
      {"plugin.unauthorized", 401},        {"plugin.forbidden", 403},
      {"plugin.quarantined", 403},         {"plugin.csrf_invalid", 403},
      {"plugin.read_only_mode", 403},      {"plugin.remote_forbidden", 403},
      {"plugin.capability_denied", 403},   {"plugin.not_found", 404},
      {"plugin.stage_not_found", 404},     {"plugin.release_not_found", 404},
      {"plugin.conflict", 409},            {"plugin.digest_stale", 409},
      {"plugin.already_enabled", 409},     {"plugin.already_installed", 409},
      {"plugin.version_repacked", 409},    {"plugin.state_incompatible", 409},
      {"plugin.precondition_failed", 409}, {"plugin.stage_expired", 410},
      {"plugin.limit_exceeded", 413},      {"plugin.member_too_large", 413},
      {"plugin.archive_too_large", 413},   {"plugin.expansion_exceeded", 413},
      {"plugin.internal", 500},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 422 : it->second;
}

int pluginInvokeProblemStatus(std::string_view code) {
  if (code == "plugin.timeout") return 504;
  if (code == "plugin.not_enabled" || code == "plugin.worker_lost") return 503;
  if (code == "plugin.invalid_input") return 422;
  return pluginProblemStatus(code);
}

void writePluginProblem(net::ResponseWriter& w, const Problem& p) {
  writeProblemWithStatus(w, p, pluginProblemStatus(p.Code));
}

void writePluginInvokeProblem(net::ResponseWriter& w, const Problem& p) {
  writeProblemWithStatus(w, p, pluginInvokeProblemStatus(p.Code));
}

void writePluginProblemCode(net::ResponseWriter& w, std::string_view code, std::string_view detail) {
  writePluginProblem(w, NewProblem(code, detail));
}

void liftRequestLimitForGuestCall(net::ResponseWriter& w) { (void)w.SetReadDeadline(std::nullopt); }

namespace {

// The client reads "internal error" alone; the operator's log gets what caused it.
plugincontract::Problem problemNotingCause(net::ResponseWriter& w, const Error& err) {
  plugincontract::Problem p = plugincontract::ProblemFromError(&err);
  if (p.Code == "plugin.internal") noteFaultCause(w, err.Message());
  return p;
}

}  // namespace

void writePluginErr(net::ResponseWriter& w, const Error& err) { writePluginProblem(w, problemNotingCause(w, err)); }

void writePluginInvokeErr(net::ResponseWriter& w, const Error& err) {
  writePluginInvokeProblem(w, problemNotingCause(w, err));
}

// --- shared operations ---

std::string pluginActor(const net::Request& r) {
  auto id = identityFrom(r);
  return id ? std::string(base::TrimSpace(id->Name)) : std::string();
}

bool pluginRemotePlaintext(const net::Request& r) { return !isLoopbackHost(clientHost(r.RemoteAddr)); }

bool pluginIdempotencyKeyOK(std::string_view key) {
  if (key.empty() || key.size() > 256) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool pluginIfMatch(const net::Request& r, std::string_view tag) {
  std::string_view got = base::TrimSpace(r.Headers.Get("If-Match"));
  return !got.empty() && got == tag;
}

// --- the replay store ---

pluginIdempotency::pluginIdempotency(std::function<base::Time()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
}

void pluginIdempotency::purgeLocked(base::Time now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.exp < now; });
}

std::optional<pluginIdemEntry> pluginIdempotency::get(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  purgeLocked(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void pluginIdempotency::put(const std::string& key, pluginIdemEntry e) {
  if (key.empty()) return;
  base::Time now = now_();
  e.exp = now.Add(kPluginIdempotencyLifetime);
  std::lock_guard lock(mu_);
  purgeLocked(now);
  entries_[key] = std::move(e);
}

size_t pluginIdempotency::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string pluginIdempotencyCacheKey(std::string_view actor, std::string_view method, std::string_view path,
                                      std::string_view key) {
  std::string out;
  out.reserve(actor.size() + method.size() + path.size() + key.size() + 3);
  out.append(actor).append("\n").append(method).append("\n").append(path).append("\n").append(key);
  return out;
}

// --- guards ---

net::Handler pluginProtect(const Server& s, std::string cap, net::Handler next) {
  return [&s, cap = std::move(cap), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto id = callerOf(s, r);
    if (!id) return writePluginProblemCode(w, "plugin.unauthorized", "sign in");
    // A read-only server gives nobody plugins.manage; the pages that only read the
    // trust store, stages and settings stay open to callers who may run plugins.
    const std::string tested = cap == "plugins.manage" && s.readOnly() ? "plugins.run" : cap;
    if (!users::Has(id->Caps, tested)) {
      return writePluginProblemCode(w, "plugin.forbidden", "missing capability " + cap);
    }
    s.renewSession(w, *id);
    std::vector<std::string> caps(id->Caps.begin(), id->Caps.end());
    base::Context ctx = ::zar::plugins::hostapi::WithVectorCallerCapabilities(r.Context(), caps);
    r.SetContext(withIdentity(ctx, std::move(*id)));
    next(w, r);
  };
}

net::Handler pluginMutate(const Server& s, net::Handler next) {
  return [&s, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!s.validOrigin(r)) {
      return writePluginProblemCode(w, "plugin.csrf_invalid", "origin does not match this server");
    }
    if (pluginRemotePlaintext(r)) {
      return writePluginProblemCode(w, "plugin.remote_forbidden", "plugin mutations require loopback HTTP or TLS");
    }
    auto id = callerOf(s, r);
    if (!id) return writePluginProblemCode(w, "plugin.unauthorized", "sign in");
    if (s.readOnly()) return writePluginProblemCode(w, "plugin.read_only_mode", "server is read-only");
    if (!users::Has(id->Caps, "plugins.manage")) {
      return writePluginProblemCode(w, "plugin.forbidden", "missing capability plugins.manage");
    }
    s.renewSession(w, *id);
    r.SetContext(withIdentity(r.Context(), std::move(*id)));
    next(w, r);
  };
}

net::Handler pluginRunMutate(const Server& s, net::Handler next) { return originOnly(s, std::move(next)); }

net::Handler bridgeMutate(const Server& s, net::Handler next) { return originOnly(s, std::move(next)); }

net::Handler pluginIdempotent(std::shared_ptr<pluginIdempotency> store, net::Handler next) {
  return [store = std::move(store), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string key(base::TrimSpace(r.Headers.Get("Idempotency-Key")));
    if (key.empty()) return next(w, r);
    if (!pluginIdempotencyKeyOK(key)) {
      return writePluginProblemCode(w, "plugin.invalid_input", "unusable Idempotency-Key");
    }
    const std::string cache_key = pluginIdempotencyCacheKey(pluginActor(r), r.Method, r.Path, key);
    if (auto hit = store->get(cache_key)) {
      if (!hit->contentType.empty()) w.Headers().Set("Content-Type", hit->contentType);
      if (!hit->etag.empty()) w.Headers().Set("ETag", hit->etag);
      w.WriteHeader(hit->status);
      (void)w.Write(hit->body);
      return;
    }
    pluginCapture capture(w);
    next(capture, r);
    store->put(cache_key, capture.entry());
  };
}

}  // namespace zar::server::api::plugins
