// Sharing and joining a large folder through `zar hub serve` on loopback, beside
// `rsync -a` of the same tree through an rsync daemon on 127.0.0.1, in the same run: a
// folder of 1,000 files of 4-10 KiB in 20 folders. Sharing is the first upload into a
// new room, timed from the start of `zar multiplayer watch` to the hub's manifest
// holding every file, beside rsync sending the tree to the daemon; joining is a new
// member's `zar multiplayer pull` of the room into an empty folder, beside rsync
// fetching the tree from the daemon. The program is the one beside this benchmark (or
// $ZAR_BIN). Printed as `row | label | zar | rsync | rsync/zar | goal |`, the median of
// three rounds (the goal is within 3x of rsync). Needs rsync (scripts/deps.sh --bench).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_child.h"
#include "multiplayer_members.h"
#include "remotes_bench.h"
#include "zar_bin.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "config/config.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;
using namespace std::chrono_literals;

constexpr int kFiles = 1000;
constexpr int kRounds = 3;

struct RsyncDaemon {
  pid_t pid = -1;
  std::string url;  // "rsync://127.0.0.1:<port>/m/"
  ~RsyncDaemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void startRsync(RsyncDaemon& d, const std::string& work) {
  check(base::MkdirAll(work + "/daemon"), "mkdir");
  check(base::WriteFileAtomic(work + "/rsyncd.conf", "use chroot = false\nuid = root\ngid = root\n[m]\npath = " +
                                                        work + "/daemon\nread only = false\n"),
        "rsyncd.conf");
  for (int attempt = 0; attempt < 20 && d.pid < 0; ++attempt) {
    const int port = 20000 + static_cast<int>(::getpid() % 20000) + attempt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string conf = "--config=" + work + "/rsyncd.conf", at = "--port=" + std::to_string(port);
      ::execl("/usr/bin/rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", conf.c_str(), at.c_str(),
              nullptr);
      ::_exit(127);
    }
    const std::string url = "rsync://127.0.0.1:" + std::to_string(port) + "/m/";
    for (int i = 0; i < 500; ++i) {
      if (std::system(("rsync " + url + " >/dev/null 2>&1").c_str()) == 0) {
        d.pid = pid;
        d.url = url;
        break;
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      std::this_thread::sleep_for(10ms);
    }
    if (d.pid < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (d.pid < 0) die("the rsync daemon did not start (scripts/deps.sh --bench)");
}

}  // namespace

int main() {
  const auto [zar, work] = startMembersBench("zar-mp-share-bench-");
  {
    bench::HubChild hub = bench::StartHub(zar, work);
    if (hub.addr.empty()) die("the hub did not start");
    const std::string hubURL = "http://" + hub.addr;
    RsyncDaemon daemon;
    startRsync(daemon, work);

    const base::Context bg = base::Context::Background();
    std::vector<double> share, join, rsyncOut, rsyncBack;
    for (int r = 0; r < kRounds; ++r) {
      const std::string n = std::to_string(r);
      const std::string a = work + "/A" + n, b = work + "/B" + n;
      // Each round shares bytes of its own into a new room: a hub that already held
      // a round's blobs would store none of them again, and every round after the
      // first would time less than a first share costs.
      const std::string tree = work + "/tree" + n;
      for (int i = 0; i < kFiles; ++i) {
        const std::string folder = tree + "/d" + std::to_string(i % 20);
        check(base::MkdirAll(folder), "mkdir");
        check(base::WriteFileAtomic(folder + "/f" + std::to_string(i) + ".bin",
                                    noise(4096 + (i * 37) % 6144, i + r * kFiles)),
              "write");
      }
      const std::string shared = work + "/shared" + n;
      settle();
      if (std::system(("cp -a " + tree + " " + shared).c_str()) != 0) die("cp");
      writeProject(a, shared, work + "/idA");
      writeProject(b, work + "/joined" + n, work + "/idB");
      if (runZar(zar, a, {"multiplayer", "create", "--bind", "@photos", "--hub", hubURL}) != 0) die("create");
      auto cfg = config::Load(a);
      if (!cfg || cfg->Multiplayer.Bindings.empty()) die("no binding");
      const std::string room = cfg->Multiplayer.Bindings[0].RoomID;
      auto id = multiplayer::LoadOrCreateIdentity(work + "/idA", a + "/.zevarizov/multiplayer/device.key");
      if (!id) die(id.error().Message());
      const multiplayer::Client client =
          multiplayer::NewClient(hubURL).ForRoom(room, std::make_shared<const multiplayer::Identity>(*id));

      settle();
      auto t0 = Clock::now();
      const pid_t watch = startWatch(zar, a);
      for (;;) {
        auto m = client.GetManifest(bg, room);
        if (m && m->Entries.size() >= static_cast<size_t>(kFiles)) break;
        if (seconds(t0) > 600) die("the room never held the folder");
        std::this_thread::sleep_for(2ms);
      }
      share.push_back(seconds(t0));
      ::kill(watch, SIGINT);
      ::waitpid(watch, nullptr, 0);

      std::string invite;
      if (runZar(zar, a, {"multiplayer", "invite", "create", "--bind", "@photos"}, &invite) != 0) die("invite");
      while (!invite.empty() && invite.back() == '\n') invite.pop_back();
      if (runZar(zar, b, {"multiplayer", "join", invite, "--bind", "@photos"}) != 0) die("join");
      settle();
      t0 = Clock::now();
      if (runZar(zar, b, {"multiplayer", "pull", "--volume", "photos"}) != 0) die("pull");
      join.push_back(seconds(t0));

      settle();
      rsyncOut.push_back(shell("rsync -a " + tree + "/ " + daemon.url + "up" + n + "/"));
      settle();
      rsyncBack.push_back(shell("rsync -a " + daemon.url + "up" + n + "/ " + work + "/fetched" + n + "/"));
    }
    print("share 1,000 files (watch start to full manifest)", share, rsyncOut, ">= 0.33");
    print("join 1,000 files (multiplayer pull into an empty folder)", join, rsyncBack, ">= 0.33");
    hub.Stop();
  }
  check(base::RemoveAll(work), "clean");
  return 0;
}
