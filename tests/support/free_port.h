// A loopback port for a test server that must be told its port before it listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace zar::testing {

// A port nothing holds right now, taken below the kernel's ephemeral range: a port that
// bind(0) hands out comes from that range, where the suite's own outgoing connections
// (hundreds, in parallel suites) can take it as their local port before the server that
// was told it gets to listen.
inline int FreeLoopbackPort() {
  auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      got = ntohs(a.sin_port);
    }
    ::close(fd);
    return got;
  };
  int ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  constexpr int kLowest = 10000;
  if (ephemeral_low > kLowest + 1000) {
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in(kLowest, ephemeral_low - 1);
    for (int tries = 0; tries < 64; ++tries) {
      if (const int port = bindable(in(pick))) return port;
    }
  }
  return bindable(0);
}

}  // namespace zar::testing
