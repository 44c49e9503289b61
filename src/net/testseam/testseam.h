// Test-only: installs the dial seam of net/dial.h for every request of the process.
// Built as its own library, linked into test binaries and never into the program.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/dial.h"

namespace zar::net::testseam {

// Replaces the seam until Reset; requests already connecting keep the one they read.
void Install(TestDialSeam seam);
void Reset();

// Loopback servers standing in for public hosts: the lookup, the address policy and the
// dialling, replaced together.
struct LoopbackNetwork {
  // The addresses each name answers; an address literal answers itself, any other name
  // fails to resolve.
  std::map<std::string, std::vector<std::string>> Names;
  // The addresses a guard with a policy of its own counts as public; no other is.
  std::set<std::string> Public;
  // Where a dial of "address:port" goes instead, as "loopback-address:port"; a dial
  // without a route fails.
  std::map<std::string, std::string> Routes;
  // PEM certificates the loopback servers' certificates chain to.
  std::string TrustedPEM;
};

// The seam for network, refused when a route leads anywhere but a loopback address:
// whatever a test names, its traffic stays on this machine.
Result<TestDialSeam> LoopbackSeam(LoopbackNetwork network);

}  // namespace zar::net::testseam
