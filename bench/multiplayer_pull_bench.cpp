// A pull of 1,000 revisions, each creating one 4 KiB file, through `zar hub serve` on
// loopback into an empty bound folder (conflict checks, echo marks, the baseline, the
// cursor and the hydration pass included), beside the floor for the same files: the
// same 1,000 blobs fetched with DownloadFile in a plain loop. Three rounds, interleaved;
// medians. Goal, printed as a ratio: the pull within 1.3x the plain loop.
// The hub is the program beside this one (or $ZAR_BIN). Rows: `row | label | value |`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_child.h"
#include "zar_bin.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "config/multiplayerfiles.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"
#include "multiplayer/pull.h"
#include "measure.h"

namespace {

using namespace zar;
using bench::median;
using bench::must;
using bench::msSince;
using bench::timed;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRevisions = 1000;
constexpr size_t kFileSize = 4096;
constexpr int kRounds = 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool writeFile(const std::string& path, const std::string& data) {
  return static_cast<bool>(base::WriteFileAtomic(path, data, 0644));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string zar_bin = bench::ZarBinary();
  if (zar_bin.empty()) return 1;
  auto made = base::MakeTempDir("zar-mp-pull-bench-");
  if (!made) return 1;
  const std::string dir = *made;
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);

  bench::HubChild hub = bench::StartHub(zar_bin, dir);
  const std::string addr = hub.addr;
  auto stop = [&](int rc) {
    hub.Stop();
    (void)base::RemoveAll(dir);
    return rc;
  };
  auto fail = [&](const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    return stop(1);
  };
  if (addr.empty()) {
    std::fprintf(stderr, "the hub did not start (%s)\n", zar_bin.c_str());
    return stop(1);
  }
  const base::Context bg = base::Context::Background();
  const std::string root = dir + "/project", host = dir + "/shared", plain = dir + "/plain";
  auto id = multiplayer::LoadOrCreateIdentity(dir + "/identity", root + "/.zevarizov/multiplayer/device.key");
  if (!id) return fail("identity", id.error());
  auto who = std::make_shared<const multiplayer::Identity>(*id);
  multiplayer::Client c = multiplayer::NewClient("http://" + addr).ForRoom("", who);
  auto room = c.CreateRoom(bg, "bench");
  if (!room) return fail("room", room.error());
  c = c.ForRoom(room->ID, who);

  // The room's history: one 4 KiB file per revision.
  std::vector<std::string> hashes;
  auto seed = base::RandomBytes(kFileSize);
  if (!seed) return stop(1);
  for (int i = 0; i < kRevisions; ++i) {
    std::string content = *seed;
    content.replace(0, 16, base::RandomHex(16).value_or("0123456789abcdef"));
    const std::string src = dir + "/upload.bin";
    if (!writeFile(src, content)) return stop(1);
    auto hash = c.UploadFile(bg, room->ID, src);
    if (!hash) return fail("upload", hash.error());
    const std::string path = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
    auto rev = c.SubmitChangeset(bg, base::RandomHex(32).value_or(""), room->ID, i, who->PersonPublic,
                                 who->DevicePublic, {multiplayer::Operation{.Op = "create", .Path = path, .Hash = *hash}});
    if (!rev) return fail("submit", rev.error());
    hashes.push_back(*hash);
  }
  auto reset = [&] {
    (void)base::RemoveAll(host);
    (void)base::RemoveAll(plain);
    (void)base::MkdirAll(host);
    (void)base::MkdirAll(plain);
    (void)config::RemoveMultiplayerBaseline(root, "shared");
    return writeFile(root + "/.zevarizov/config.toml",
                     "[[volumes]]\nid = \"shared\"\npath = \"" + host + "\"\n\n[multiplayer]\nidentity_folder = \"" +
                         dir + "/identity\"\n\n[[multiplayer.bindings]]\nvolume = \"shared\"\nhub = \"http://" + addr +
                         "\"\nroom_id = \"" + room->ID + "\"\n");
  };

  std::vector<double> pulls, loops;
  for (int round = 0; round < kRounds; ++round) {
    if (!reset()) return stop(1);
    auto eng = multiplayer::NewEngine(root);
    if (!eng) return fail("engine", eng.error());
    multiplayer::SyncManager mgr(std::move(*eng));
    multiplayer::syncState st;
    st.role = hub::RoleOwner;
    auto bound = mgr.activeBinding("shared");
    if (!bound || !*bound) return stop(1);
    auto pull = [&]() -> Status { return mgr.pullThrough(bg, c, st, **bound); };
    auto loop = [&]() -> Status {
      for (int i = 0; i < kRevisions; ++i) {
        const std::string dest = plain + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
        ZAR_CHECK(c.DownloadFile(bg, room->ID, hashes[i], dest));
      }
      return {};
    };
    // The two take turns going first, so neither always meets a warmer cache.
    double pull_ms = 0, loop_ms = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool pull_now = (turn == 0) == (round % 2 == 0);
      auto t0 = Clock::now();
      auto done = pull_now ? pull() : loop();
      auto t1 = Clock::now();
      if (!done) return fail(pull_now ? "pull" : "download", done.error());
      (pull_now ? pull_ms : loop_ms) = ms(t1 - t0);
    }
    pulls.push_back(pull_ms);
    loops.push_back(loop_ms);
  }
  const double p = median(pulls), l = median(loops);
  std::printf("row | pull of %d revisions of one 4 KiB file, ms | %.0f |\n", kRevisions, p);
  std::printf("row | DownloadFile of the same %d files in a loop, ms | %.0f |\n", kRevisions, l);
  std::printf("row | pull / loop (goal <= 1.30) | %.2f |\n", p / l);
  return stop(0);
}
