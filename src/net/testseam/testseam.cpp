#include "net/testseam/testseam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <utility>

#include "net/dial_internal.h"

namespace zar::net::testseam {

namespace {

struct route {
  std::string ip;
  uint16_t port = 0;
};

Result<route> parseRoute(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return Fail(Sprintf("test route %q has no port", target));
  route r;
  r.ip = target.substr(0, colon);
  if (!r.ip.empty() && r.ip.front() == '[' && r.ip.back() == ']') r.ip = r.ip.substr(1, r.ip.size() - 2);
  if (!IsLoopbackIP(r.ip)) return Fail(Sprintf("test route %q leaves this machine", target));
  int port = 0;
  const std::string digits = target.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return Fail(Sprintf("test route %q has no valid port", target));
  r.port = static_cast<uint16_t>(port);
  return r;
}

Result<int> connectTo(const route& r) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET, r.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(r.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, r.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(r.port);
    len = sizeof *v6;
  } else {
    return Fail("bad test route address");
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket failed");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return Fail(Sprintf("connect to the test server %s:%d failed", r.ip, int(r.port)));
  }
  return fd;
}

}  // namespace

void Install(TestDialSeam seam) {
  std::atomic_store(&internal::testDialSeamSlot(), std::make_shared<const TestDialSeam>(std::move(seam)));
}

void Reset() { std::atomic_store(&internal::testDialSeamSlot(), std::shared_ptr<const TestDialSeam>()); }

Result<TestDialSeam> LoopbackSeam(LoopbackNetwork network) {
  auto routes = std::make_shared<std::map<std::string, route>>();
  for (const auto& [from, to] : network.Routes) (*routes)[from] = ZAR_TRY(parseRoute(to));
  auto names = std::make_shared<const std::map<std::string, std::vector<std::string>>>(std::move(network.Names));
  auto allowed = std::make_shared<const std::set<std::string>>(std::move(network.Public));
  TestDialSeam seam;
  seam.Resolve = [names](std::string_view host) -> Result<std::vector<std::string>> {
    auto it = names->find(std::string(host));
    if (it != names->end()) return it->second;
    std::string text(host);
    in6_addr any{};
    if (inet_pton(AF_INET, text.c_str(), &any) == 1 || inet_pton(AF_INET6, text.c_str(), &any) == 1) {
      return std::vector<std::string>{text};
    }
    return Fail(Sprintf("lookup %s: no such host", text));
  };
  seam.Public = [allowed](std::string_view ip) { return allowed->count(std::string(ip)) > 0; };
  seam.Dial = [routes = std::shared_ptr<const std::map<std::string, route>>(routes)](
                  std::string_view ip, std::string_view port) -> Result<int> {
    auto it = routes->find(std::string(ip) + ":" + std::string(port));
    if (it == routes->end()) return Fail(Sprintf("no test route to %s:%s", std::string(ip), std::string(port)));
    return connectTo(it->second);
  };
  seam.TrustedPEM = std::move(network.TrustedPEM);
  return seam;
}

}  // namespace zar::net::testseam
