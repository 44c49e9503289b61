// What the HTTP client asks before it connects: the classes of an address that a dial
// guard refuses, and the seam through which tests stand a loopback server in for a
// public host. The address rules are pure functions; the seam is read by every request
// and is installed only by the test library `zar_net_testseam`, which the program does
// not link, so the shipped program has no way to change what the guard sees.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::net {

// ip is an IPv4 or IPv6 address in text (an IPv4-mapped IPv6 address counts as its IPv4
// address). Loopback: 127.0.0.0/8 and ::1.
bool IsLoopbackIP(std::string_view ip);
// Public as the one public-only policy judges it (IsPublicOnly of net/ip.h): text that
// is no address is not.
bool IsPublicIP(std::string_view ip);

// Asked for every resolved address of a connection's host before any of them is dialled
// (host as in the URL, ip in text); an error refuses the connection and is the request's.
using DialCheck = std::function<Status(std::string_view host, std::string_view ip)>;

// The test seam: each member, when set, replaces one step of every connection.
struct TestDialSeam {
  // The addresses a host (a name or an address) stands for, in place of the system's lookup.
  std::function<Result<std::vector<std::string>>(std::string_view host)> Resolve;
  // A connected socket for one of those addresses and the port, in place of connecting
  // to it; the client takes the descriptor over.
  std::function<Result<int>(std::string_view ip, std::string_view port)> Dial;
  // PEM certificates an https peer may chain to besides the system's store.
  std::string TrustedPEM;
  // Which addresses a guard with a policy of its own counts as public while the seam
  // stands in for the network; honoured only beside Resolve and Dial (see
  // TestSeamAddressPolicy), so it never judges addresses that reach real hosts.
  std::function<bool(std::string_view ip)> Public;
};

// The installed seam's address policy when that seam replaces the lookup, the dialling
// and the policy together; empty otherwise, and always in the program, which installs
// no seam. A guard that keeps its own policy judges by this one while it is set, so it
// needs no switch of its own for tests. A seam's dial that reaches anything but a
// loopback address fails, so no test traffic leaves the machine.
std::function<bool(std::string_view ip)> TestSeamAddressPolicy();

}  // namespace zar::net
