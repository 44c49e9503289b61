// `zar hub serve` as a child of a benchmark: started on a port of its choosing over a
// data folder, its address read from its listening line, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/fsutil.h"

namespace zar::bench {

struct HubChild {
  pid_t pid = -1;
  std::string addr;  // "127.0.0.1:<port>"; empty when the hub did not start

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts zar_bin's hub over dir/data, its standard error in dir/hub-err.txt, and waits
// up to 10 s for its listening line.
inline HubChild StartHub(const std::string& zar_bin, const std::string& dir) {
  HubChild hub;
  const std::string err = dir + "/hub-err.txt";
  hub.pid = ::fork();
  if (hub.pid == 0) {
    FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    ::execl(zar_bin.c_str(), zar_bin.c_str(), "hub", "serve", "--data", (dir + "/data").c_str(), "--listen",
            "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  const std::string marker = "hub: listening on ";
  for (int i = 0; i < 1000 && hub.addr.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = base::ReadFileLimited(err, 1 << 16);
    if (!text) continue;
    const size_t at = text->find(marker);
    if (at == std::string::npos || text->find('\n', at) == std::string::npos) continue;
    hub.addr = text->substr(at + marker.size(), text->find('\n', at) - at - marker.size());
  }
  return hub;
}

}  // namespace zar::bench
