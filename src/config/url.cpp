#include "config/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace zar::config::internal {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters Go's parseHost lets through a host name (unreserved, sub-delims, '%'
// of an escape, ':' of the port); anything else is a malformed host.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::strchr("-._~%!$&'()*+,;=:", c) != nullptr && c != '\0';
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool validHost(std::string_view host) {
  if (host.empty()) return true;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = host.substr(1, close - 1);
    for (char c : inner)
      if (!(isDigit(c) || isAlpha(c) || c == ':' || c == '.' || c == '%')) return false;
    return validOptionalPort(host.substr(close + 1));
  }
  size_t colon = host.rfind(':');
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return false;
  for (char c : name)
    if (!hostChar(c) || c == ':') return false;
  return true;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  ParsedURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ending in ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // "missing protocol scheme"
      u.Scheme = base::ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds ':' would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return std::nullopt;
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    u.Host = std::string(authority);
  }
  u.Path = std::string(rest);
  return u;
}

std::string hostName(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host.substr(1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

bool isLoopbackIP(std::string_view host) {
  std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, loopback, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, mapped, 12) == 0 && v6[12] == 127;
}

}  // namespace zar::config::internal
