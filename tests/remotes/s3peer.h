// The S3 peer of the transport suites: the npm S3 server (signature checks on) run by
// node as nobody on 127.0.0.1 with a fresh data folder, optionally over TLS, stopped by
// its pid. Tests skip when node or the package (installed by scripts/deps.sh) is missing.
// Two habits of this server that real stores do not share: its listings escape the
// XML special characters of a key twice ("&" comes back as "&amp;"), and a PUT cut off
// part-way is kept as a shorter object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/port_peer.h"
#include "../support/tempdir.h"

namespace zar::remotes::s3test {

// The peer's built-in account.
inline constexpr const char* kAccessKey = "S3RVER";
inline constexpr const char* kSecretKey = "S3RVER";

inline std::string s3rverModule() { return std::string(ZAR_BINARY_DIR) + "/npm/node_modules/@20minutes/s3rver"; }

inline bool s3rverAvailable() {
  return ::access("/usr/bin/node", X_OK) == 0 && ::access((s3rverModule() + "/package.json").c_str(), R_OK) == 0;
}

class S3Peer {
 public:
  S3Peer() { ::chmod(data_.Path().c_str(), 0755); }

  // Starts the server, on port when it is not 0 (a restart keeps its port); false when
  // it did not come up. key and cert, when given, switch TLS on.
  bool Start(int port = 0, const std::string& key = "", const std::string& cert = "") {
    const std::string store = data_ / "store";
    ::mkdir(store.c_str(), 0755);
    testing::GiveToNobody(data_.Path());
    // The server's continuation tokens are DES-encrypted, which OpenSSL 3 keeps in its
    // legacy provider.
    std::vector<std::string> argv{"/usr/bin/node", "--openssl-legacy-provider",
                                  std::string(ZAR_SOURCE_DIR) + "/tests/remotes/s3peer/run.js", s3rverModule(),
                                  store, std::to_string(port)};
    if (!key.empty()) {
      argv.push_back(key);
      argv.push_back(cert);
    }
    return peer_.Start(argv, data_ / "peer.out");
  }
  void Stop() { peer_.Stop(); }

  int Port() const { return peer_.Port(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  testing::TempDir data_{"zar-s3peer-"};
  testing::PortPeer peer_;  // after data_: stopped before its folder goes
};

}  // namespace zar::remotes::s3test
