// What a plugin release may reach over http.client: the intersection of the scope its
// manifest requests and the scope the operator granted to exactly that release (methods,
// hosts, the response size limit and the time limit), whether the capability is usable
// at all, and the hosts of every enabled plugin for the inventory of outbound services.
// Nothing is cached: each call reads the host's registry (under its lock, briefly) and
// the release's stored manifest (outside it). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/host/http_client_host.h"

namespace zar::plugins::http {

inline constexpr int64_t kDefaultMaxResponseBytes = 8388608;
inline constexpr int64_t kDefaultTimeoutMS = 30000;
inline constexpr int64_t kMaxTimeoutMS = 86400000;

// The effective scope of one release.
struct HttpClientScope {
  std::vector<std::string> Methods;  // sorted
  std::vector<std::string> Hosts;    // sorted, lower case
  int64_t MaxResponseBytes = kDefaultMaxResponseBytes;
  int64_t TimeoutMS = kDefaultTimeoutMS;
};

// One plugin of the declared outbound services and the hosts its active release reaches.
struct HttpClientDeclaredService {
  std::string PluginID;
  std::vector<std::string> Hosts;
};

// No error when the release (plugin id, content digest) may use http.client at all:
// known, not quarantined, enabled, active at that digest, approved and granted
// http.client for it. Reads the host's registry copy under its lock.
Status ensureHttpClientAllowed(HttpClientHost& host, std::string_view plugin_id, std::string_view content_digest);

// The effective scope of the release: ensureHttpClientAllowed, then the manifest's
// request against the grant.
Result<HttpClientScope> lookupEffectiveHttpClientScope(HttpClientHost& host, std::string_view plugin_id,
                                                       std::string_view content_digest);

// The intersection of a request scope (null or not an object: no request scope) and a
// grant scope (null: an empty one).
Result<HttpClientScope> EffectiveHttpClientScope(const json::Value& request, const json::Value& grant);

// The requested hosts the grant lets through (every requested one when the grant lists
// none), normalised and sorted.
Result<std::vector<std::string>> intersectHttpClientHosts(const std::vector<std::string>& requested,
                                                          const std::vector<std::string>& granted);
// Trimmed, empty ones and later case-insensitive repeats dropped, lower-cased, sorted.
std::vector<std::string> normalizeHttpClientHosts(const std::vector<std::string>& hosts);
// The comparison form of a host: trimmed and lower-cased.
std::string httpClientHostFold(std::string_view host);
// The requested methods (GET alone when none) the grant lets through, compared exactly.
Result<std::vector<std::string>> intersectHttpClientMethods(const json::Value& request, const json::Value& grant);
// The member as a whole number above 0, else def.
int64_t httpClientScopeInt64(const json::Value& table, std::string_view name, int64_t def);

// Every enabled, approved, unquarantined plugin whose active release has a usable
// effective scope, with its hosts, sorted by plugin id; the others are left out. The
// registry is reloaded from its file first. host null: "plugins not loaded".
Result<std::vector<HttpClientDeclaredService>> HttpClientDeclaredServices(HttpClientHost* host);

// "" for none; up to three hosts joined by ", "; else the first and "+N more".
std::string FormatHttpClientDeclaredEndpoint(const std::vector<std::string>& hosts);

}  // namespace zar::plugins::http
