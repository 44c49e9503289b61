// pyftpdlib on 127.0.0.1 for the FTP transport's suites, serving a folder to one user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/port_peer.h"
#include "../support/tempdir.h"

namespace zar::remotes::synctest {

inline bool havePyftpdlib() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0;
}

// pyftpdlib serving a folder to user "sync" with password "secret".
class PyFTPPeer {
 public:
  // On port, or a free one for 0; with noReplace, renaming onto an existing file is
  // refused, as some servers do.
  bool Start(int port = 0, bool noReplace = false) {
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir(Root().c_str(), 0755);
    testing::GiveToNobody(dir_.Path());
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/net/ftppeer/run.py",
                                  Root(), "sync", "secret", std::to_string(port)};
    if (noReplace) argv.push_back("no-replace");
    return peer_.Start(argv, dir_ / "peer.out");
  }
  void Stop() { peer_.Stop(); }
  int Port() const { return peer_.Port(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(peer_.Port()); }
  std::string Root() const { return dir_ / "root"; }
  std::string Log() const { return testing::ReadFile(dir_ / "peer.out"); }

 private:
  testing::TempDir dir_{"zar-ftp-peer-"};
  testing::PortPeer peer_;
};

}  // namespace zar::remotes::synctest
