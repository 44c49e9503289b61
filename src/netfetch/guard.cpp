#include "netfetch/guard.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "net/dial.h"
#include "net/url.h"
#include "netfetch/fetch.h"
#include "netfetch/fetch.h"

namespace zar::netfetch {

namespace {

// An address of either family; an IPv4 address keeps its 4 bytes in front.
struct addr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};
};

std::optional<addr> parseAddr(std::string_view text) {
  std::string s(text);
  addr a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.b.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.b.data(), &v6, 16);
  return a;
}

struct prefix {
  addr base;
  int bits = 0;
};

// Registry ranges that must never be fetched from: special-purpose IPv4 and IPv6
// blocks, and the IPv6 forms that carry or translate to an IPv4 address (mapped,
// NAT64, 6to4, Teredo, and the deprecated IPv4-compatible block), which a translator
// could carry into a private network.
constexpr const char* kProhibited[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",  "172.16.0.0/12",
    "192.0.0.0/24",    "192.0.2.0/24",    "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/4",     "240.0.0.0/4",     "::/128",          "::1/128",         "::/96",           "::ffff:0:0/96",
    "64:ff9b::/96",    "64:ff9b:1::/48",  "100::/64",        "2001::/32",       "2001:db8::/32",   "2002::/16",
    "fc00::/7",        "fe80::/10",       "ff00::/8",
};

const std::vector<prefix>& prohibited() {
  static const std::vector<prefix> table = [] {
    std::vector<prefix> out;
    for (std::string_view text : kProhibited) {
      size_t slash = text.find('/');
      prefix p;
      p.base = *parseAddr(text.substr(0, slash));
      std::string_view bits = text.substr(slash + 1);
      std::from_chars(bits.data(), bits.data() + bits.size(), p.bits);
      out.push_back(p);
    }
    return out;
  }();
  return table;
}

bool contains(const prefix& p, const addr& a) {
  if (p.base.v4 != a.v4) return false;
  int bits = p.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.b[i] & mask) != (p.base.b[i] & mask)) return false;
  }
  return true;
}

bool allZero(const addr& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool globalUnicast(const addr& a) {
  if (a.v4) {
    if (allZero(a, 0, 4)) return false;                                                  // unspecified
    if (a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255) return false;  // broadcast
    if (a.b[0] == 127) return false;                                                     // loopback
    if (a.b[0] >= 224 && a.b[0] <= 239) return false;                                    // multicast
    if (a.b[0] == 169 && a.b[1] == 254) return false;                                    // link-local
    return true;
  }
  if (allZero(a, 0, 16)) return false;                         // unspecified
  if (allZero(a, 0, 15) && a.b[15] == 1) return false;         // loopback
  if (a.b[0] == 0xff) return false;                            // multicast
  if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

const char* const kCredentialNames[] = {"key",      "auth",      "token",        "apikey",       "secret",
                                        "api_key",  "password",  "signature",    "access_token", "authorization"};

bool isAddressLiteral(std::string_view host) { return parseAddr(host).has_value(); }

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

bool isPublicIP(std::string_view ip) {
  auto parsed = parseAddr(ip);
  if (!parsed) return false;
  addr a = *parsed;
  if (!a.v4 && allZero(a, 0, 10) && a.b[10] == 0xff && a.b[11] == 0xff) {
    addr v4;
    v4.v4 = true;
    std::memcpy(v4.b.data(), a.b.data() + 12, 4);
    a = v4;
  }
  if (!globalUnicast(a)) return false;
  for (const prefix& p : prohibited()) {
    if (contains(p, a)) return false;
  }
  return true;
}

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
