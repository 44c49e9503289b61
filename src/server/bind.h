// The address rules of the serve run: which hosts the workspace server may bind,
// the listen address it forms, and the address of the profiling listener. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::server {

inline constexpr int64_t kDefaultServePort = 7310;

// The bind rule: a loopback host always; any other host only with allow_remote,
// and then only when sign-in is on, since the whole project would otherwise be
// open to the network.
Status bindRule(std::string_view host, bool allow_remote, bool auth);
// "host:port" with port 0 read as 7310 and an IPv6 host in brackets; an empty host
// is "127.0.0.1".
std::string listenAddr(std::string_view host, int64_t port);
// The profiling listener's address: without allow_remote an empty host becomes
// 127.0.0.1 and any other host that is not loopback is refused.
Result<std::string> profileListenAddr(std::string_view addr, bool allow_remote);

}  // namespace zar::server
