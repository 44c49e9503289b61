#include "netfetch/guard.h"

#include "base/strings.h"
#include "net/dial.h"
#include "net/ip.h"
#include "net/url.h"
#include "netfetch/fetch.h"

namespace zar::netfetch {

namespace {

const char* const kCredentialNames[] = {"key",      "auth",      "token",        "apikey",       "secret",
                                        "api_key",  "password",  "signature",    "access_token", "authorization"};

bool isAddressLiteral(std::string_view host) { return net::IP::Parse(host).has_value(); }

// Every address of host; an address literal stands for itself.
Result<std::vector<std::string>> resolve(std::string_view host) {
  if (isAddressLiteral(host)) return std::vector<std::string>{std::string(host)};
  auto ips = net::LookupHost(host);
  if (!ips || ips->empty()) return Fail(ErrLookupFailed);
  return std::move(*ips);
}

Result<std::vector<std::string>> resolveAllowed(std::string_view host) {
  std::vector<std::string> ips = ZAR_TRY(resolve(host));
  for (const std::string& ip : ips) {
    if (!allowedAddress(ip)) return Fail(ErrProhibitedAddress);
  }
  return ips;
}

}  // namespace

bool isPublicIP(std::string_view ip) { return net::IsPublicIP(ip); }

bool IsCredentialQueryName(std::string_view name) {
  const std::string lower = base::ToLowerAscii(name);
  for (const char* refused : kCredentialNames) {
    if (lower == refused) return true;
  }
  return false;
}

bool allowedAddress(std::string_view ip) {
  if (auto policy = net::TestSeamAddressPolicy()) return policy(ip);
  return isPublicIP(ip);
}

Status validatePublicURL(const net::URL& u, const base::Context& ctx) {
  if (u.Scheme != "https" || u.Hostname().empty() || u.HasUser || !u.Fragment.empty()) {
    return Fail(ErrNotPublicHTTPS);
  }
  const net::QueryValues query = net::ParseQuery(u.RawQuery);
  for (const auto& [name, value] : query.Items()) {
    if (IsCredentialQueryName(name)) return Fail(ErrCredentialQuery);
  }
  if (!u.Port().empty() && u.Port() != "443") return Fail(ErrNotPort443);
  // The system resolver cannot be interrupted; a fetch whose time is up does not start one.
  if (ctx.Done()) return Fail(ErrLookupFailed);
  ZAR_CHECK(resolveAllowed(u.Hostname()));
  return {};
}

Result<std::string> dialPublic(std::string_view host, std::string_view port) {
  if (port != "443") return Fail("only HTTPS port 443 is allowed");
  std::vector<std::string> ips = ZAR_TRY(resolveAllowed(host));
  const std::string& chosen = ips.front();
  if (!allowedAddress(chosen)) return Fail(ErrProhibitedAddress);
  return chosen;
}

Status validateRedirectOrigin(const net::URL* first, const net::URL* next) {
  static const Sentinel cross{"cross-origin redirects are not allowed; add the destination as a separate source"};
  if (!first || !next) return Fail(cross);
  if (Origin(next->String()) != Origin(first->String())) return Fail(cross);
  return {};
}

}  // namespace zar::netfetch
