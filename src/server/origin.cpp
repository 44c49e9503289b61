#include "server/origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "config/basemap.h"
#include "executable/package_runtime.h"
#include "executable/player_slot.h"

namespace zar::server {
namespace {

// A loopback IP address in Go's sense: 127.0.0.0/8, ::1, or an IPv4 loopback
// address mapped into IPv6. Zones and leading zeros are not addresses here.
bool loopbackIP(const std::string& s) {
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoop6, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}


}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string_view h = host;
  if (base::HasPrefix(h, "[") && h.find(']') != std::string_view::npos) {
    h = h.substr(1, h.rfind(']') - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.rfind(':'));
  }
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  return loopbackIP(std::string(h));
}

std::string clientHost(std::string_view addr) {
  if (base::HasPrefix(addr, "[")) {
    size_t end = addr.find(']');
    if (end != std::string_view::npos && (end + 1 == addr.size() || addr[end + 1] == ':')) {
      return std::string(addr.substr(1, end - 1));
    }
    return std::string(addr);
  }
  if (std::count(addr.begin(), addr.end(), ':') == 1) return std::string(addr.substr(0, addr.find(':')));
  return std::string(addr);
}

bool extensionDevelopmentLocal(std::string_view remote_addr) {
  // Only an address that splits into host and port counts, and a name never does.
  size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = remote_addr.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return loopbackIP(std::string(host));
}

bool validCSPOrigin(std::string_view text) {
  if (text.find_first_of(" ;,'\"") != std::string_view::npos) return false;
  std::string origin = config::OriginFromURL(text);
  return !origin.empty() && origin == text;
}

std::string adminCSPWithFrames(const std::vector<std::string>& connect, const std::vector<std::string>& frames) {
  std::string img = "img-src 'self' data: blob:";
  std::string conn = "connect-src 'self'";
  std::string frame = "frame-src 'self' blob:";
  for (const std::string& o : connect) {
    if (!validCSPOrigin(o)) continue;
    img += " " + o;
    conn += " " + o;
  }
  for (const std::string& o : frames) {
    if (validCSPOrigin(o)) frame += " " + o;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " + img + "; " + conn +
         "; font-src 'self' blob:; " + frame + "; media-src 'self' blob:; frame-ancestors 'none'";
}

bool sitePlayerPath(std::string_view path) {
  return path == "/api/v1/site" || base::HasPrefix(path, "/api/v1/site/") || base::HasPrefix(path, "/api/v1/live/");
}

bool pluginBootstrapFramePath(std::string_view path) {
  return path == "/runtime/plugin-bootstrap/v1/frame.html" ||
         (base::HasPrefix(path, "/runtime/plugin-bootstrap/v1/") && base::HasSuffix(path, "/frame.html"));
}

bool runtimeFramablePath(std::string_view path) { return base::HasPrefix(path, "/runtime/"); }

bool operatorPlayerRuntimePath(std::string_view path) { return executable::OperatorPlayerRuntimePath(path); }

bool packageRuntimeRuntimePath(std::string_view path) { return executable::ParsePackageRuntimePath(path).OK; }

}  // namespace zar::server
