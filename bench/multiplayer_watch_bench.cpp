// Changes between members that each run `zar multiplayer watch` against `zar hub serve`
// on loopback, all children of this benchmark. Fan-out: one 1 KiB file written into A's
// folder, timed until B holds the same bytes while only B watches beside A, then until
// both B and C hold them once C watches too (p50 of 20 changes each, in the same run).
// A large change: 1,000 files of 4-10 KiB in 20 folders copied into A's folder, timed
// until B's folder holds every file with the same bytes, beside `rsync -a` of the same
// tree into a local folder, interleaved over three rounds (C stopped, so only A and B
// move). The program is the one beside this benchmark (or $ZAR_BIN). Rows:
// `row | label | zar | peer | peer/zar | goal |`. Needs rsync (scripts/deps.sh --bench).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "hub_child.h"
#include "multiplayer_members.h"
#include "remotes_bench.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;
using namespace std::chrono_literals;

constexpr int kChanges = 20;
constexpr int kFiles = 1000;
constexpr int kRounds = 3;

bool holds(const std::string& path, const std::string& want) {
  auto got = base::ReadFileLimited(path, want.size() + 1);
  return got && *got == want;
}

// Waits until every folder in folders holds name with the bytes want; the seconds since t0.
double arrival(const std::vector<std::string>& folders, const std::string& name, const std::string& want,
               Clock::time_point t0) {
  size_t done = 0;
  while (done < folders.size()) {
    if (holds(folders[done] + "/" + name, want)) {
      ++done;
      continue;
    }
    if (seconds(t0) > 60) die("the change did not arrive: " + folders[done] + "/" + name);
    std::this_thread::sleep_for(1ms);
  }
  return seconds(t0);
}

// Waits until root holds every (path, bytes) of files; files that arrived are not read again.
double treeArrival(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files,
                   Clock::time_point t0) {
  size_t done = 0;
  while (done < files.size()) {
    while (done < files.size() && holds(root + "/" + files[done].first, files[done].second)) ++done;
    if (done == files.size()) break;
    if (seconds(t0) > 600) die("the tree did not arrive: " + std::to_string(done) + " files of " +
                               std::to_string(files.size()));
    std::this_thread::sleep_for(2ms);
  }
  return seconds(t0);
}

void stop(pid_t pid) {
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
}

std::string invite(const std::string& zar, const std::string& project) {
  std::string token;
  if (runZar(zar, project, {"multiplayer", "invite", "create", "--bind", "@photos"}, &token) != 0) die("invite");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

}  // namespace

int main() {
  const auto [zar, work] = startMembersBench("zar-mp-watch-bench-");
  {
    bench::HubChild hub = bench::StartHub(zar, work);
    if (hub.addr.empty()) die("the hub did not start");
    const std::string hubURL = "http://" + hub.addr;

    const std::string a = work + "/A", b = work + "/B", c = work + "/C";
    const std::string folderA = work + "/A-photos", folderB = work + "/B-photos", folderC = work + "/C-photos";
    writeProject(a, folderA, work + "/idA");
    writeProject(b, folderB, work + "/idB");
    writeProject(c, folderC, work + "/idC");
    if (runZar(zar, a, {"multiplayer", "create", "--bind", "@photos", "--hub", hubURL}) != 0) die("create");
    for (const std::string& member : {b, c}) {
      if (runZar(zar, member, {"multiplayer", "join", invite(zar, a), "--bind", "@photos"}) != 0) die("join");
    }

    const pid_t watchA = startWatch(zar, a), watchB = startWatch(zar, b);
    // Both watches are up when a first file has made the trip.
    auto warm = Clock::now();
    check(base::WriteFileAtomic(folderA + "/warm.txt", "warm up"), "warm-up file");
    std::fprintf(stderr, "warm-up trip to B: %.0f ms\n", arrival({folderB}, "warm.txt", "warm up", warm) * 1000);

    auto changes = [&](const std::string& round, const std::vector<std::string>& to) {
      std::vector<double> took;
      for (int i = 0; i < kChanges; ++i) {
        const std::string name = round + std::to_string(i) + ".bin";
        const std::string body = noise(1024, (round == "one" ? 1000 : 2000) + i);
        const auto t0 = Clock::now();
        check(base::WriteFileAtomic(folderA + "/" + name, body), "write");
        took.push_back(arrival(to, name, body, t0));
      }
      return took;
    };
    const std::vector<double> toOne = changes("one", {folderB});

    const pid_t watchC = startWatch(zar, c);
    warm = Clock::now();
    check(base::WriteFileAtomic(folderA + "/warm2.txt", "warm up again"), "warm-up file");
    std::fprintf(stderr, "warm-up trip to B and C: %.0f ms\n",
                 arrival({folderB, folderC}, "warm2.txt", "warm up again", warm) * 1000);
    const std::vector<double> toTwo = changes("two", {folderB, folderC});
    stop(watchC);
    print("1 KiB change from A reaching both B and C, all watching (p50 of 20)", toTwo, toOne, "p50 <= 340 ms");

    std::vector<std::pair<std::string, std::string>> files;
    const std::string tree = work + "/tree";
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
      files.emplace_back(rel, noise(4096 + (i * 37) % 6144, i));
      check(base::MkdirAll(tree + "/d" + std::to_string(i % 20)), "mkdir");
      check(base::WriteFileAtomic(tree + "/" + rel, files.back().second), "write");
    }
    std::vector<double> watched, rsynced;
    for (int r = 0; r < kRounds; ++r) {
      const std::string batch = "batch" + std::to_string(r);
      settle();
      const auto t0 = Clock::now();
      if (std::system(("cp -a " + tree + " " + folderA + "/" + batch).c_str()) != 0) die("cp");
      watched.push_back(treeArrival(folderB + "/" + batch, files, t0));
      settle();
      rsynced.push_back(shell("rsync -a " + tree + "/ " + work + "/rsynced" + std::to_string(r) + "/"));
      std::fprintf(stderr, "round %d: %.0f ms, rsync %.0f ms\n", r + 1, watched.back() * 1000, rsynced.back() * 1000);
    }
    print("1,000 files of 4-10 KiB written into A until B's tree is identical, both watching", watched, rsynced,
          "-");
    stop(watchA);
    stop(watchB);
    hub.Stop();
  }
  check(base::RemoveAll(work), "clean");
  return 0;
}
