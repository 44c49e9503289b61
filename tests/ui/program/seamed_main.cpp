// A test-only build of the program for the browser suites whose server must reach a
// source that the guarded fetcher would refuse. Before the command line runs, the
// client's dial seam stands loopback HTTPS servers in for public host names:
// ZAR_TEST_PUBLIC_HOSTS lists "name=127.0.0.1:port" pairs, separated by commas, and
// ZAR_TEST_CA_FILE names the PEM certificate their certificates chain to. This build is
// never installed; the shipped program links no seam, and no setting a user writes
// reaches one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/cli.h"
#include "net/testseam/testseam.h"

namespace {

bool installSeam() {
  const char* hosts = std::getenv("ZAR_TEST_PUBLIC_HOSTS");
  if (!hosts || !*hosts) return true;
  zar::net::testseam::LoopbackNetwork n;
  int next = 2;
  for (const std::string& pair : zar::base::Split(hosts, ",")) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    // Each name gets an address of its own in 127/8, which the seam alone counts as public.
    const std::string ip = "127.0.0." + std::to_string(next++);
    n.Names[pair.substr(0, eq)] = {ip};
    n.Public.insert(ip);
    n.Routes[ip + ":443"] = pair.substr(eq + 1);
  }
  if (const char* ca = std::getenv("ZAR_TEST_CA_FILE")) {
    std::ifstream in(ca);
    std::stringstream s;
    s << in.rdbuf();
    n.TrustedPEM = s.str();
  }
  auto seam = zar::net::testseam::LoopbackSeam(std::move(n));
  if (!seam) {
    std::fprintf(stderr, "zar-seamed: %s\n", seam.error().Message().c_str());
    return false;
  }
  zar::net::testseam::Install(std::move(*seam));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!installSeam()) return 2;
  std::vector<std::string> args(argv, argv + argc);
  return zar::cli::Run(args);
}
