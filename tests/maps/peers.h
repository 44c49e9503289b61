// The map tests' and benchmark's peers: archives of real map data built by
// make_archive.py from the Natural Earth shapefiles (cached in the build folder), the
// Python range server of range_server.py with its request log, and nginx serving a
// folder as static files with its connections logged. Header-only; each object belongs
// to one test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/free_port.h"

namespace zar::maps::testing {

inline const char* kPython = "/usr/bin/python3";

// Output of a shell command; "" when it fails.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The archive make_archive.py writes with these switches, built once per build folder
// (written under a temporary name and renamed, so parallel tests never see half a file).
// "" when the script fails.
inline std::string Fixture(const std::string& name, const std::string& switches = "") {
  const std::string dir = std::string(ZAR_BINARY_DIR) + "/testdata/maps";
  const std::string path = dir + "/" + name + ".pmtiles";
  const std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/maps/make_archive.py";
  struct stat a{}, s{};
  if (::stat(path.c_str(), &a) == 0 && ::stat(script.c_str(), &s) == 0 && a.st_mtime >= s.st_mtime) return path;
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  std::string cmd = "mkdir -p '" + dir + "' && " + kPython + " '" + script + "' '" + ZAR_BINARY_DIR +
                    "/naturalearth' '" + tmp + "' " + switches + " && mv '" + tmp + "' '" + path + "' && echo ok";
  return Run(cmd) == "ok\n" ? path : std::string();
}

// Lines of the plain Python reader (pmtiles_reader.py) for args.
inline std::string Reader(const std::string& args) {
  return Run(std::string(kPython) + " '" + ZAR_SOURCE_DIR + "/tests/maps/pmtiles_reader.py' " + args);
}

inline int FreePort() { return zar::testing::FreeLoopbackPort(); }

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// A Python script serving on 127.0.0.1 that prints its port on its first line and
// writes a request log, one line per request; stopped when the object goes.
class ScriptPeer {
 public:
  ScriptPeer(const std::string& script, const std::vector<std::string>& args, std::string log)
      : log_(std::move(log)) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::vector<const char*> argv = {kPython, script.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execv(kPython, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[32] = {};
    if (!std::fgets(line, sizeof line, f)) std::abort();
    std::fclose(f);
    port_ = std::string(line, std::strlen(line) - 1);
  }
  ~ScriptPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  const std::string& Port() const { return port_; }
  std::vector<std::string> Log() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::string port_;
};

// The Python range server of range_server.py over one archive file (and, when dir is
// given, the files of dir under /files/), with its request log: one
// "path\trange\tuser-agent" line per request, in order.
class RangeServer : public ScriptPeer {
 public:
  RangeServer(const std::string& file, const std::string& log, const std::string& dir = "")
      : ScriptPeer(std::string(ZAR_SOURCE_DIR) + "/tests/maps/range_server.py", {file, log, dir}, log) {}

  std::string URL(const std::string& path = "/src.pmtiles") const { return "http://127.0.0.1:" + Port() + path; }
};

// nginx serving the files of root (a folder nobody may read) on 127.0.0.1, logging one
// "connection serial<TAB>request<TAB>range<TAB>status" line per request. Run as nobody
// when the test runs as root. Ok() is false when nginx is missing or did not come up.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& work) : work_(work) {
    constexpr const char* kNginx = "/usr/sbin/nginx";
    if (::access(kNginx, X_OK) != 0) return;
    ::mkdir(work.c_str(), 0777);
    ::chmod(work.c_str(), 0777);
    port_ = FreePort();
    std::ofstream(work + "/nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << work << "/nginx.pid;\nerror_log " << work
        << "/error.log;\nevents {}\nhttp {\n  log_format conns '$connection\\t$request\\t$http_range\\t$status';\n"
        << "  access_log " << work << "/access.log conns;\n  client_body_temp_path " << work
        << "/body;\n  proxy_temp_path " << work << "/proxied;\n  fastcgi_temp_path " << work
        << "/fcgi;\n  uwsgi_temp_path " << work << "/uwsgi;\n  scgi_temp_path " << work
        << "/scgi;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root
        << ";\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string conf = work + "/nginx.conf";
      if (::getuid() == 0) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kNginx, "-p",
                work.c_str(), "-c", conf.c_str(), "-e", (work + "/error.log").c_str(), nullptr);
      } else {
        ::execl(kNginx, kNginx, "-p", work.c_str(), "-c", conf.c_str(), "-e", (work + "/error.log").c_str(), nullptr);
      }
      ::_exit(127);
    }
    for (int i = 0; i < 1200 && !ok_; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ok_ = Accepts(port_);
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Ok() const { return ok_; }
  std::string Errors() const { return Slurp(work_ + "/error.log"); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The access log's lines; nginx writes each once its answer is done.
  std::vector<std::string> Log() const {
    std::ifstream in(work_ + "/access.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The distinct connections of the log's lines from the first-th on.
  size_t Connections(size_t first = 0) const {
    auto lines = Log();
    std::set<std::string> seen;
    for (size_t i = first; i < lines.size(); ++i) seen.insert(lines[i].substr(0, lines[i].find('\t')));
    return seen.size();
  }

 private:
  std::string work_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace zar::maps::testing
