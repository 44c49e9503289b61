#include "plugins/http/scope.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry.h"
#include "plugins/hostapi/manifest_request.h"

namespace zar::plugins::http {

namespace {

namespace pc = zar::plugincontract;

constexpr std::string_view kCapability = "http.client";

Error scopeDenied(std::string detail) { return pc::IssueError("plugin.capability_denied", std::move(detail)); }

// The non-empty texts of table's array member name; other elements are skipped.
std::vector<std::string> scopeTexts(const json::Value& table, std::string_view name) {
  std::vector<std::string> out;
  const json::Value* list = table.IsObject() ? table.Get(name) : nullptr;
  if (!list || !list->IsArray()) return out;
  for (const json::Value& e : list->Elements()) {
    if (e.IsString() && !e.AsString().empty()) out.push_back(e.AsString());
  }
  return out;
}

const RegistryGrant* httpGrantOf(const RegistryPlugin& p, std::string_view content_digest) {
  if (!p.Grants || p.Grants->ContentDigest != content_digest) return nullptr;
  for (const RegistryGrant& g : p.Grants->Grants) {
    if (g.Capability == kCapability) return &g;
  }
  return nullptr;
}

}  // namespace

Status ensureHttpClientAllowed(HttpClientHost& host, std::string_view plugin_id, std::string_view content_digest) {
  base::MutexLock lock(host.Mutex());
  const RegistryPlugin* p = nullptr;
  for (const RegistryPlugin& e : host.RegistryLocked().Plugins) {
    if (e.ID == plugin_id) {
      p = &e;
      break;
    }
  }
  if (!p) return pc::FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
  if (p->Quarantine) return Fail(scopeDenied("invoke while quarantined"));
  if (!p->Enabled || p->DurableState != "enabled") return Fail(scopeDenied("plugin is not enabled"));
  if (p->ActiveContentDigest.empty() || p->ActiveContentDigest != content_digest) {
    return Fail(scopeDenied("host call digest does not match enabled release"));
  }
  if (!p->Approval || p->Approval->ContentDigest != content_digest) return Fail(scopeDenied("invoke without approval"));
  if (!p->Grants || p->Grants->ContentDigest != content_digest) {
    return Fail(scopeDenied("grants do not match active digest"));
  }
  if (!httpGrantOf(*p, content_digest)) return Fail(scopeDenied("http.client is not granted to this digest"));
  return {};
}

Result<HttpClientScope> lookupEffectiveHttpClientScope(HttpClientHost& host, std::string_view plugin_id,
                                                       std::string_view content_digest) {
  ZAR_CHECK(ensureHttpClientAllowed(host, plugin_id, content_digest));
  std::optional<RegistryPlugin> entry;
  {
    base::MutexLock lock(host.Mutex());
    for (const RegistryPlugin& e : host.RegistryLocked().Plugins) {
      if (e.ID == plugin_id) {
        entry = e;
        break;
      }
    }
  }
  if (!entry) return pc::FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
  std::string archive = ZAR_TRY(host.archivePathFor(content_digest, *entry));
  auto manifest = ZAR_TRY(readInstalledManifest(archive));
  std::optional<json::Value> request = hostapi::manifestRequestScope(manifest, kCapability);
  if (!request) return Fail(scopeDenied("http.client is not requested in manifest"));
  const RegistryGrant* grant = httpGrantOf(*entry, content_digest);
  if (!grant) return Fail(scopeDenied("http.client is not granted to this digest"));
  return EffectiveHttpClientScope(*request, anyMapObject(grant->Scope));
}

Result<HttpClientScope> EffectiveHttpClientScope(const json::Value& request, const json::Value& grant_in) {
  if (!request.IsObject()) return Fail(scopeDenied("http.client is not requested in manifest"));
  json::Value grant = grant_in.IsObject() ? grant_in : json::Value::MakeObject();
  HttpClientScope out;
  out.Hosts = ZAR_TRY(intersectHttpClientHosts(scopeTexts(request, "hosts"), scopeTexts(grant, "hosts")));
  out.Methods = ZAR_TRY(intersectHttpClientMethods(request, grant));

  int64_t requested_bytes = httpClientScopeInt64(request, "max_response_bytes", kDefaultMaxResponseBytes);
  int64_t granted_bytes = httpClientScopeInt64(grant, "max_response_bytes", requested_bytes);
  out.MaxResponseBytes = std::min({requested_bytes, granted_bytes, kDefaultMaxResponseBytes});

  int64_t requested_ms = httpClientScopeInt64(request, "timeout_ms", kDefaultTimeoutMS);
  int64_t granted_ms = httpClientScopeInt64(grant, "timeout_ms", requested_ms);
  out.TimeoutMS = std::min(requested_ms, granted_ms);
  if (out.TimeoutMS > kMaxTimeoutMS) return Fail(scopeDenied("http.client effective timeout_ms is out of range"));
  return out;
}

std::string httpClientHostFold(std::string_view host) { return base::ToLowerAscii(base::TrimSpace(host)); }

std::vector<std::string> normalizeHttpClientHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& h : hosts) {
    std::string folded = httpClientHostFold(h);
    if (folded.empty() || !seen.insert(folded).second) continue;
    out.push_back(std::move(folded));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> intersectHttpClientHosts(const std::vector<std::string>& requested,
                                                          const std::vector<std::string>& granted) {
  if (requested.empty()) return Fail(scopeDenied("http.client manifest hosts are empty"));
  std::vector<std::string> normal = normalizeHttpClientHosts(requested);
  if (granted.empty()) return normal;
  std::vector<std::string> out;
  for (const std::string& g : granted) {
    std::string folded = httpClientHostFold(g);
    if (std::find(normal.begin(), normal.end(), folded) == normal.end()) continue;
    if (std::find(out.begin(), out.end(), folded) != out.end()) continue;
    out.push_back(std::move(folded));
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) return Fail(scopeDenied("http.client effective hosts are empty"));
  return out;
}

Result<std::vector<std::string>> intersectHttpClientMethods(const json::Value& request, const json::Value& grant) {
  std::vector<std::string> requested = scopeTexts(request, "methods");
  if (requested.empty()) requested = {"GET"};
  std::vector<std::string> granted = scopeTexts(grant, "methods");
  std::vector<std::string> out;
  if (granted.empty()) {
    out = std::move(requested);
  } else {
    for (const std::string& m : granted) {
      if (std::find(requested.begin(), requested.end(), m) == requested.end()) continue;
      if (std::find(out.begin(), out.end(), m) != out.end()) continue;
      out.push_back(m);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) return Fail(scopeDenied("http.client effective methods are empty"));
  return out;
}

int64_t httpClientScopeInt64(const json::Value& table, std::string_view name, int64_t def) {
  const json::Value* v = table.IsObject() ? table.Get(name) : nullptr;
  if (!v || !v->IsNumber()) return def;
  if (auto exact = v->AsInt64()) return *exact > 0 ? *exact : def;
  double d = v->AsDouble();
  // A float counts only when whole and within the 64-bit range.
  if (!std::isfinite(d) || std::trunc(d) != d || d <= 0 || d >= 9223372036854775808.0) return def;
  return static_cast<int64_t>(d);
}

Result<std::vector<HttpClientDeclaredService>> HttpClientDeclaredServices(HttpClientHost* host) {
  if (!host) return Fail(PluginsNotLoaded());
  std::vector<RegistryPlugin> plugins;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(host->ReloadRegistryLocked());
    plugins = host->RegistryLocked().Plugins;
  }
  std::vector<HttpClientDeclaredService> out;
  for (const RegistryPlugin& p : plugins) {
    if (!p.Enabled || p.DurableState != "enabled" || p.Quarantine || p.ActiveContentDigest.empty() || !p.Approval ||
        p.Approval->ContentDigest != p.ActiveContentDigest) {
      continue;
    }
    auto scope = lookupEffectiveHttpClientScope(*host, p.ID, p.ActiveContentDigest);
    if (!scope) continue;
    out.push_back({p.ID, std::move(scope->Hosts)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.PluginID < b.PluginID; });
  return out;
}

std::string FormatHttpClientDeclaredEndpoint(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return "";
  if (hosts.size() <= 3) return base::JoinStrings(hosts, ", ");
  return hosts.front() + " +" + std::to_string(hosts.size() - 1) + " more";
}

}  // namespace zar::plugins::http
