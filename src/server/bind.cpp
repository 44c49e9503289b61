#include "server/bind.h"

#include "base/strings.h"
#include "server/origin.h"

namespace zar::server {

Status bindRule(std::string_view host, bool allow_remote, bool auth) {
  std::string h = host.empty() ? std::string("127.0.0.1") : std::string(host);
  if (isLoopbackHost(h)) return {};
  if (!allow_remote) return Fail(Errorf("binding to %s requires --allow-remote", h));
  if (!auth) {
    return Fail(Errorf("binding to %s with sign-in off would open the project to the network; "
                       "create an account first: zar user passwd admin",
                       h));
  }
  return {};
}

std::string listenAddr(std::string_view host, int64_t port) {
  std::string h = host.empty() ? std::string("127.0.0.1") : std::string(host);
  int64_t p = port == 0 ? kDefaultServePort : port;
  if (h.find(':') != std::string::npos) return Sprintf("[%s]:%d", h, p);
  return Sprintf("%s:%d", h, p);
}

Result<std::string> profileListenAddr(std::string_view addr, bool allow_remote) {
  std::string_view host, port;
  if (base::HasPrefix(addr, "[")) {
    size_t end = addr.find("]:");
    if (end == std::string_view::npos) return Fail(Errorf("profile address %q: missing port", addr));
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("profile address %q: missing port", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("profile address %q: too many colons", addr));
  }
  if (port.empty()) return Fail(Errorf("profile address %q: missing port", addr));
  if (host.empty()) return allow_remote ? std::string(addr) : "127.0.0.1:" + std::string(port);
  if (!isLoopbackHost(host) && !allow_remote) {
    return Fail(Errorf("profiling on %s requires --allow-remote", host));
  }
  return std::string(addr);
}

}  // namespace zar::server
