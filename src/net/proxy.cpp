#include "net/proxy.h"

#include <string>

#include "base/strings.h"
#include "net/client.h"
#include "net/dial.h"

namespace zar::net {
namespace {

std::string firstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// True when one NO_PROXY entry covers host:port.
bool excluded(std::string_view entry, const std::string& host, const std::string& port) {
  std::string e = base::ToLowerAscii(base::TrimSpace(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  std::string ePort;
  if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                 e.find(':') == colon) {
    ePort = e.substr(colon + 1);
    e.resize(colon);
  }
  if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
  if (!ePort.empty() && ePort != port) return false;
  if (e.front() == '.') e.erase(0, 1);
  return host == e || hasSuffix(host, "." + e);
}

}  // namespace

Result<std::string> ProxyFor(std::string_view target, const EnvLookup& env) {
  auto u = ParseURL(target);
  if (!u) return Fail(u.error());
  std::string host = base::ToLowerAscii(u->Hostname());
  if (host == "localhost" || hasSuffix(host, ".localhost") || IsLoopbackIP(host)) return std::string();
  std::string proxy = u->Scheme == "https" ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                                           : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::string();
  std::string port = u->Port();
  if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
  for (const auto& entry : base::Split(firstSet(env, "NO_PROXY", "no_proxy"), ","))
    if (excluded(entry, host, port)) return std::string();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto p = ParseURL(proxy);
  if (!p) return Fail(Wrap(p.error(), "invalid proxy address"));
  if (p->Host.empty()) return Fail(Errorf("invalid proxy address %s", proxy));
  return p->String();
}

}  // namespace zar::net
