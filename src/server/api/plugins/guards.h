// The guards of the plugin routes and what every plugin handler shares: the read and
// write guards answering in the plugin problem form, the origin-only guards of the run
// and bridge routes, the Idempotency-Key replay store, the JSON body decoders, the
// registry precondition test, the acting user, and the problem writers with the one
// fixed map from problem code to status. The guards hold a reference to the run's
// Server; the replay store locks itself and is shared by every guarded route of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http.h"
#include "plugincontract/problem/problem.h"
#include "server/api/project/conventions.h"

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

// Request bodies of the plugin routes are read no further than this.
inline constexpr size_t kPluginBodyCap = 1048576;
// How long a recorded answer is replayed.
inline constexpr base::Duration kPluginIdempotencyLifetime = std::chrono::hours(24);

// --- problems ---

// The status of a problem code on the management routes (the whole code, case-sensitive).
int pluginProblemStatus(std::string_view code);
// The status on the action-invocation route: a timeout 504, a plugin not enabled or a
// lost worker 503, bad input 422, else as pluginProblemStatus.
int pluginInvokeProblemStatus(std::string_view code);
// "application/problem+json; charset=utf-8", the mapped status and the problem body
// with a line feed.
void writePluginProblem(net::ResponseWriter& w, const plugincontract::Problem& p);
void writePluginInvokeProblem(net::ResponseWriter& w, const plugincontract::Problem& p);
// NewProblem(code, detail), written by writePluginProblem.
void writePluginProblemCode(net::ResponseWriter& w, std::string_view code, std::string_view detail);
// The error's plugin problem (an error without a plugin code: "plugin.internal"
// "internal error", so a lower layer's text never reaches the client).
// Called by a route that runs guest code once it has read the request's body: the
// call runs under the plugin runtime's own deadline (120 s an invocation), and the
// server's whole-request limit, which would end the call's context long before, no
// longer holds. The write limit counts from the answer's first byte and stays.
void liftRequestLimitForGuestCall(net::ResponseWriter& w);
void writePluginErr(net::ResponseWriter& w, const Error& err);
void writePluginInvokeErr(net::ResponseWriter& w, const Error& err);

// --- shared operations ---

// The trimmed name of the identity a guard put into r; "" without one (sign-in off).
std::string pluginActor(const net::Request& r);
// True when r came over plain HTTP from a peer that is not a loopback address. The
// server never speaks TLS itself, so every request is plain.
bool pluginRemotePlaintext(const net::Request& r);
// 1 to 256 bytes, each from 0x20 to 0x7E.
bool pluginIdempotencyKeyOK(std::string_view key);
// True only when the trimmed If-Match is non-empty and byte for byte tag.
bool pluginIfMatch(const net::Request& r, std::string_view tag);

// The body (read up to kPluginBodyCap) decoded into out as exactly one JSON value with
// no member the record does not declare; an empty body fails (end of input), anything
// after the first value is ignored, and a body cut at the cap fails to parse.
template <class T>
Status decodePluginJSON(net::Request& r, T& out);
// As decodePluginJSON, but a body that is empty or white space leaves out as it is.
template <class T>
Status decodePluginJSONAllowEmpty(net::Request& r, T& out);

// --- the replay store ---

// One recorded answer.
struct pluginIdemEntry {
  int status = 0;
  std::string contentType;  // "" when the answer had none
  std::string etag;         // "" when the answer had none
  std::string body;
  base::Time exp;
};

// The answers of requests that carried a usable Idempotency-Key, by actor, method,
// path and key, each kept 24 hours after it was stored. In memory only, one per run.
// Safe from any thread; mu is a leaf lock, never held while a handler runs.
class pluginIdempotency {
 public:
  // now gives the current time (tests move it); the default is the wall clock.
  explicit pluginIdempotency(std::function<base::Time()> now = {});

  // The live entry of key after dropping every expired one.
  std::optional<pluginIdemEntry> get(const std::string& key);
  // Stores e under key (expiring 24 hours from now) after dropping every expired
  // entry; an empty key stores nothing.
  void put(const std::string& key, pluginIdemEntry e);
  size_t size();

 private:
  void purgeLocked(base::Time now);

  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, pluginIdemEntry> entries_;  // guarded by mu_
};

// actor, method, path and key joined by line feeds.
std::string pluginIdempotencyCacheKey(std::string_view actor, std::string_view method, std::string_view path,
                                      std::string_view key);

// --- guards ---

// Identity (401 "sign in" with sign-in on and no session), the capability (plugins.manage
// tested as plugins.run on a read-only server), then session renewal, the identity and
// the caller's vector capabilities into the request.
net::Handler pluginProtect(const Server& s, std::string cap, net::Handler next);
// Origin, loopback or TLS transport, identity, read-only mode, plugins.manage, then
// session renewal and the identity into the request.
net::Handler pluginMutate(const Server& s, net::Handler next);
// The origin alone: they stand behind pluginProtect plugins.run.
net::Handler pluginRunMutate(const Server& s, net::Handler next);
net::Handler bridgeMutate(const Server& s, net::Handler next);
// Replays the answer recorded for the same actor, method, path and Idempotency-Key
// without running next; otherwise runs next and records its answer, whatever its
// status. No key (or only blanks) runs next unrecorded; an unusable key is refused.
net::Handler pluginIdempotent(std::shared_ptr<pluginIdempotency> store, net::Handler next);

// --- template definitions ---

template <class T>
Status decodePluginJSON(net::Request& r, T& out) {
  std::string body = project::readBodyPrefix(r, kPluginBodyCap);
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
  return json::Decode(project::firstJSONValue(body), out, json::DecodeOptions{.strict = true});
}

template <class T>
Status decodePluginJSONAllowEmpty(net::Request& r, T& out) {
  std::string body = project::readBodyPrefix(r, kPluginBodyCap);
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  return json::Decode(project::firstJSONValue(body), out, json::DecodeOptions{.strict = true});
}

}  // namespace zar::server::api::plugins
