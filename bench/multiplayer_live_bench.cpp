// A live keystroke's round trip: two projects A and B served by `zar serve`, sharing a
// note through one `zar hub serve` and both joined to it live; a one-character splice
// on A's route until B's event stream carries the "livedoc" sync event with the new
// body, 200 times (p50, p99). Beside it, in the same run, the hub's relay latency for
// two sockets, measured by the hub benchmark beside this one (`hub_bench relay`).
// Goal: the end-to-end p50 at most the relay p50 plus 20 ms. Rows:
// `row | label | zar | peer | difference | goal |`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/ports.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "net/client.h"
#include "hub_child.h"
#include "measure.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kSplices = 200;

std::string memberText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  return json.substr(at + marker.size(), json.find('"', at + marker.size()) - at - marker.size());
}

struct reply {
  int status = 0;
  std::string body;
};

reply http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  auto got = net::Do(base::Context::Background(), method, "http://127.0.0.1:" + std::to_string(port) + path, body, {});
  if (!got) return {};
  return {got->Status, got->Body};
}

// A connection to the server's event stream.
int openEvents(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

// A served project <dir>/<name> with the volume photos at <dir>/<name>-photos.
int serveProject(const std::string& zar_bin, const std::string& dir, const std::string& name) {
  const std::string root = dir + "/" + name;
  if (!base::MkdirAll(root, 0755) || !base::MkdirAll(dir + "/" + name + "-photos", 0755)) return 0;
  if (bench::RunZar(zar_bin, root, {"init"}) != 0) return 0;
  auto cfg = base::ReadFileLimited(root + "/.zevarizov/config.toml", 1 << 20);
  if (!cfg) return 0;
  const std::string text = *cfg + "\n[[volumes]]\nid = \"photos\"\npath = \"" + dir + "/" + name +
                           "-photos\"\n\n[multiplayer]\nidentity_folder = \"" + dir + "/id" + name + "\"\n";
  if (!base::WriteFileAtomic(root + "/.zevarizov/config.toml", text, 0644)) return 0;
  const int port = e2e::FreePort();
  if (bench::RunZar(zar_bin, root, {"serve", "-d", "--port", std::to_string(port)}) != 0) return 0;
  return port;
}

// The hub benchmark's relay p50 for two sockets, in milliseconds; negative when it
// could not be read.
double relayP50(const std::string& zar_bin) {
  const std::string hub_bench = zar_bin.substr(0, zar_bin.rfind('/')) + "/hub_bench";
  FILE* p = ::popen((hub_bench + " relay 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(live relay, 2 sockets[^|]*\| p50 ([0-9.]+) ms)"))) return -1;
  return std::stod(m[1]);
}

}  // namespace

int main() {
  const std::string zar_bin = bench::ZarBinary();
  auto tmp = base::MakeTempDir("zar-mp-live-bench-");
  if (!tmp || zar_bin.empty()) return 1;
  const std::string dir = *tmp;
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
  bench::HubChild hub = bench::StartHub(zar_bin, dir);
  if (hub.addr.empty()) return 1;
  int rc = 1;
  const int a = serveProject(zar_bin, dir, "A");
  const int b = serveProject(zar_bin, dir, "B");
  auto stop = [&] {
    (void)bench::RunZar(zar_bin, dir + "/A", {"serve", "stop"});
    (void)bench::RunZar(zar_bin, dir + "/B", {"serve", "stop"});
    hub.Stop();
  };
  if (!a || !b) {
    std::fprintf(stderr, "the servers did not start\n");
    stop();
    return 1;
  }
  (void)base::WriteFileAtomic(dir + "/A-photos/trip.note", R"({"title":"Trip","body":"Hello"})", 0644);
  const std::string hub_url = "http://" + hub.addr;
  reply created = http(a, "POST", "/api/v1/multiplayer/create",
                                 R"({"hub":")" + hub_url + R"(","bind":"@photos","name":"Trip"})");
  reply invite = http(a, "POST", "/api/v1/multiplayer/invite", R"({"volumeId":"photos"})");
  reply joined = http(b, "POST", "/api/v1/multiplayer/join",
                                R"({"bind":"@photos","invite":")" + memberText(invite.body, "invite") + R"("})");
  const std::string note = "/api/v1/multiplayer/live/notes/";
  auto joinLive = [&](int port) {
    return waitFor([&] { return http(port, "POST", note + "join/@photos/trip.note").status == 200; });
  };
  if (created.status != 200 || joined.status != 200 ||
      !waitFor([&] { return base::Exists(dir + "/B-photos/trip.note"); }) || !joinLive(a) || !joinLive(b)) {
    std::fprintf(stderr, "the note was not shared: %s %s\n", created.body.c_str(), joined.body.c_str());
    stop();
    return 1;
  }

  // B's event stream, read as the browser reads it.
  const int fd = openEvents(b);
  std::string stream;
  auto arrived = [&](const std::string& body) {
    const std::string want = "\"body\":\"" + body + "\"";
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (stream.find(want) == std::string::npos) {
      if (Clock::now() > until) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      stream.append(buf, static_cast<size_t>(n));
    }
    stream.erase(0, stream.find(want) + want.size());
    return true;
  };
  std::vector<double> rounds;
  std::string body = "Hello";
  for (int i = 0; i < kSplices; ++i) {
    body = "x" + body;
    const auto t0 = Clock::now();
    reply r = http(a, "POST", note + "splice/@photos/trip.note", R"({"index":0,"del":0,"insert":"x"})");
    if (r.status != 200 || !arrived(body)) {
      std::fprintf(stderr, "splice %d did not arrive: %d %s\n", i, r.status, r.body.c_str());
      rounds.clear();
      break;
    }
    rounds.push_back(bench::msSince(t0));
  }
  ::close(fd);
  stop();
  if (!rounds.empty()) {
    std::vector<double> sorted = rounds;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = sorted[sorted.size() / 2], p99 = sorted[sorted.size() * 99 / 100];
    const double relay = relayP50(zar_bin);
    std::printf("row | live keystroke A to B, p99 %.2f ms | p50 %.2f ms | relay p50 %.2f ms | %.2f ms | <= 20 ms |\n",
                p99, p50, relay, p50 - relay);
    rc = relay < 0 ? 1 : 0;
  }
  (void)base::RemoveAll(dir);
  return rc;
}
