// Push and pull of a WebDAV remote through the included WebDAV Sync Plugin (its guest
// run under the WebAssembly interpreter in a `zar plugin-worker` child) to apache2 with
// mod_dav and Basic sign-in on 127.0.0.1, beside a shell loop of curl in the same run:
// `curl --basic -X MKCOL` per folder and `curl --basic -T` per file for the push,
// `curl -o` per file for the pull. Trees: 1,000 files of 4 KiB in 20 folders, and one
// file of 500 MB (its rate printed against the 8.4 MB/s that the client's 60 s limit
// asks of it). Also the time of one plugin invocation (a put plan). Printed as
// `row | label | zar | curl | curl/zar | goal |`, medians of alternating rounds, the MD5
// of the 500 MB file alone (the floor of both its transfers, whose records need that
// digest), and how far the resident set rises during the 500 MB pull.
// One run here (load about 27 on 8 cores, other builds beside it): push of the small
// tree 4.9 s beside 67.7 s for curl (13.9x), pull 10.4 s beside 88.7 s (8.5x); one put
// plan 1.3 ms; 500 MB push 2.18 s beside 1.85 s (0.85x, 229 MB/s), pull 9.25 s beside
// 0.78 s (0.08x, 54 MB/s), while the GET was held whole in memory and copied out.
// Since each put answered without a tag also lists the stored object (one PROPFIND and
// two plugin calls more per file), another run (load about 6): push of the small tree
// 8.8 s beside 40.2 s (4.6x), pull 5.5 s beside 58.9 s (10.8x), one put plan 0.84 ms.
// With the GET streamed into the pull's temporary file (writeback started as it comes),
// at load about 13: small tree push 9.4 s beside 60.4 s (6.5x), pull 10.2 s beside
// 83.9 s (8.2x); one put plan 0.81 ms; 500 MB push 2.71 s beside 2.09 s (0.77, 185
// MB/s), pull 2.53 s beside 1.73 s (0.68, 198 MB/s; single big-only runs 1.5 to 1.7 s
// beside curl's 0.7 to 2.0 s), the resident set rising 0.4 MB during it. What is left
// of the gap is the MD5 of every byte on the transfer's thread and the flush before the
// rename, neither of which curl does.
// Apache took the same time over a 500 MB PUT from either client, its thread busy
// throughout: its 2 KiB file writes, its socket reads, and sending what the client had
// queued in its socket each time its own acknowledgement opened the window. With the
// client holding at most 64 KiB unsent, six alternating runs at load 3 to 6 gave a push
// of 0.92 to 1.17 s beside curl's 0.99 to 1.32 s (1.07 to 1.16), where the build before
// took 1.21 to 1.44 s beside 1.23 to 1.36 s (0.90 to 1.07).
// Needs the build's included set (ZAR_INCLUDED_SET_DIR), apache2 and apache2-utils.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/remotes/apachepeer.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/engine.h"
#include "app/plugins/included.h"
#include "app/plugins/project_plugins.h"
#include "app/sync/project_sync.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "plugins/trust/trust_store.h"
#include "remotes/webdav/webdav.h"
#include "remotes_bench.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;
using remotes::davtest::kPass;
using remotes::davtest::kUser;

struct Bench {
  std::string work;
  std::string beside;  // the included set beside a stand-in executable path
};

void trustBuildKey(const std::string& root) {
  auto der = base::ReadFileLimited(ZAR_INCLUDED_SET_DIR "/test-key.pub.der", 64);
  if (!der || der->size() != 44) die("the build's signing key is missing");
  plugins::TrustStoreFile store;
  plugins::TrustKey key{.KeyID = "zar-tests", .Algorithm = "Ed25519", .PublicKey = base::Base64Encode(der->substr(12)),
                        .DisplayName = "The build", .AllowedPluginIDs = {"zar.*"},
                        .CreatedAt = "2026-12-17T09:00:00Z", .CreatedBy = "operator"};
  store.Keys.push_back(key);
  check(plugins::saveTrustStore(root, store), "trust");
}

std::shared_ptr<app::Engine> openProject(const Bench& b, const std::string& root) {
  check(base::MkdirAll(root + "/.zevarizov"), "project");
  trustBuildKey(root);
  auto e = app::Engine::Open(root);
  if (!e) die(e.error().Message());
  app::IncludedPlugins((*e)->Plugins(), root, [](std::string_view) {}).loadIncludedPluginsFor(b.beside + "/zar");
  return *e;
}

std::string binding(app::Engine& e, const std::string& endpoint, const std::string& bucket, const std::string& path) {
  app::RemoteInput in{.Name = "dav", .Provider = "webdav", .Endpoint = endpoint, .Bucket = bucket,
                      .Username = kUser, .Password = kPass};
  auto r = e.Sync().AddRemote(in);
  if (!r) die(r.error().Message());
  auto bd = e.Sync().AddBinding(r->ID, path, "");
  if (!bd) die(bd.error().Message());
  return bd->ID;
}

// The process's peak resident set (kB) since the last resetPeak.
long peakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Push of docs from a fresh project and pull into another, each timed; pull_peak_kb:
// how far the resident set rose during the pull.
std::pair<double, double> zarRound(const Bench& b, const remotes::davtest::ApachePeer& peer, const std::string& tree,
                                   const std::string& bucket, long* pull_peak_kb = nullptr) {
  auto src = openProject(b, b.work + "/src-" + bucket);
  std::filesystem::rename(tree, b.work + "/src-" + bucket + "/docs");
  const std::string push_id = binding(*src, peer.URL("/basic/"), bucket, "docs");
  auto t0 = Clock::now();
  auto pushed = src->Sync().SyncPush({}, push_id);
  const double push = seconds(t0);
  check(pushed.status, "push");
  std::filesystem::rename(b.work + "/src-" + bucket + "/docs", tree);
  check(src->Close(), "close");

  auto dst = openProject(b, b.work + "/dst-" + bucket);
  check(base::MkdirAll(b.work + "/dst-" + bucket + "/docs"), "mkdir");
  const std::string pull_id = binding(*dst, peer.URL("/basic/"), bucket, "docs");
  resetPeak();  // the peak is now the resident set as it stands
  const long before_kb = peakKB();
  t0 = Clock::now();
  auto pulled = dst->Sync().SyncPull({}, pull_id);
  const double pull = seconds(t0);
  if (pull_peak_kb) *pull_peak_kb = peakKB() - before_kb;
  check(pulled.status, "pull");
  check(dst->Close(), "close");
  check(base::RemoveAll(b.work + "/src-" + bucket), "clean");
  check(base::RemoveAll(b.work + "/dst-" + bucket), "clean");
  return {push, pull};
}

// The same tree through curl: MKCOL of the bucket and each folder, PUT per file, then
// GET per file into a fresh folder.
std::pair<double, double> curlRound(const remotes::davtest::ApachePeer& peer, const std::string& tree,
                                    const std::string& bucket, const std::string& out) {
  const std::string auth = std::string(" --basic -u '") + kUser + ":" + kPass + "' ";
  const std::string url = peer.URL("/basic/" + bucket);
  const std::string push = "cd " + tree + " && curl -sSf -o /dev/null" + auth + "-X MKCOL " + url +
                           "/ && for d in $(find . -mindepth 1 -type d | sed 's|^\\./||'); do curl -sSf -o /dev/null" +
                           auth + "-X MKCOL " + url + "/$d/; done && for f in $(find . -type f | sed 's|^\\./||'); do "
                           "curl -sSf -o /dev/null" + auth + "-T $f " + url + "/$f; done";
  const double p = shell(push);
  const std::string pull = "cd " + tree + " && for f in $(find . -type f | sed 's|^\\./||'); do mkdir -p " + out +
                           "/$(dirname $f) && curl -sSf" + auth + "-o " + out + "/$f " + url + "/$f; done";
  const double g = shell(pull);
  check(base::RemoveAll(out), "clean");
  return {p, g};
}

}  // namespace

// Stopped on every way out, die() included.
static remotes::davtest::ApachePeer* running_peer = nullptr;

int main() {
  setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  remotes::davtest::ApachePeer peer;
  running_peer = &peer;
  std::atexit([] {
    if (running_peer) running_peer->Stop();
  });
  check(peer.Start(), "apache2");
  auto dir = base::MakeTempDir("zar-webdav-plugin-bench-");
  if (!dir) die(dir.error().Message());
  Bench b{.work = *dir, .beside = *dir + "/beside"};
  std::filesystem::create_directories(b.beside);
  std::filesystem::copy(ZAR_INCLUDED_SET_DIR "/plugins", b.beside + "/plugins");
  check(base::WriteFileAtomic(b.beside + "/zar", ""), "stand-in");

  writeSmallTree(*dir + "/small");
  std::vector<double> zpush, zpull, cpush, cpull;
  // ZAR_BENCH_SKIP_SMALL leaves only the 500 MB rows, which take a tenth of the time.
  const int small_rounds = getenv("ZAR_BENCH_SKIP_SMALL") ? 0 : 3;
  for (int r = 0; r < small_rounds; ++r) {
    auto [zp, zg] = zarRound(b, peer, *dir + "/small/docs", "z" + std::to_string(r));
    auto [cp, cg] = curlRound(peer, *dir + "/small/docs", "c" + std::to_string(r), *dir + "/curl-out");
    zpush.push_back(zp);
    zpull.push_back(zg);
    cpush.push_back(cp);
    cpull.push_back(cg);
  }
  if (small_rounds > 0) {
    print("push 1000 x 4 KiB in 20 folders, Basic", zpush, cpush, ">= 1");
    print("pull 1000 x 4 KiB in 20 folders, Basic", zpull, cpull, ">= 1");
  }
  std::fflush(stdout);

  // One plugin invocation: a put plan, as push asks for each file.
  {
    auto e = openProject(b, *dir + "/invoke");
    auto release = e->core().plugins().pluginRelease(remotes::kWebDAVPluginID);
    if (!release) die(release.error().Message());
    const std::string input =
        R"({"ifMatch":"","ifNoneMatch":"*","key":"d1/f1.bin","operation":"put","root":"bucket"})";
    (void)e->core().plugins().invokePlugin({}, remotes::kWebDAVPluginID, release->ContentDigest,
                                           remotes::kWebDAVPlanOperation, input);
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) {
      auto got = e->core().plugins().invokePlugin({}, remotes::kWebDAVPluginID, release->ContentDigest,
                                                  remotes::kWebDAVPlanOperation, input);
      if (!got) die(got.error().Message());
    }
    std::printf("row | one plugin invocation (put plan) | %.2f ms | | | |\n", seconds(t0) * 1000 / 200);
    check(e->Close(), "close");
  }

  if (!getenv("ZAR_BENCH_SKIP_BIG")) {
    check(base::RemoveAll(*dir + "/small"), "clean");
    writeBigTree(*dir + "/big");
    // Alternating rounds here too: one transfer of this size swings by twice its time
    // on a shared machine.
    long peak_kb = 0;
    std::vector<double> bzpush, bzpull, bcpush, bcpull;
    Floor md5_floor;
    for (int r = 0; r < 3; ++r) {
      long round_kb = 0;
      auto [zp, zg] = zarRound(b, peer, *dir + "/big/docs", "zbig" + std::to_string(r), &round_kb);
      auto [cp, cg] = curlRound(peer, *dir + "/big/docs", "cbig" + std::to_string(r), *dir + "/curl-out");
      peak_kb = std::max(peak_kb, round_kb);
      bzpush.push_back(zp);
      bzpull.push_back(zg);
      bcpush.push_back(cp);
      bcpull.push_back(cg);
      check(base::RemoveAll(peer.Data("basic/zbig" + std::to_string(r))), "clean");
      check(base::RemoveAll(peer.Data("basic/cbig" + std::to_string(r))), "clean");
      md5_floor.Time(*dir + "/big/docs/big.bin");
    }
    print("push 500 MB, Basic", bzpush, bcpush, ">= 1");
    print("pull 500 MB, Basic", bzpull, bcpull, ">= 1");
    md5_floor.Print(bcpush, bcpull);
    std::printf("row | 500 MB rate | push %.1f MB/s, pull %.1f MB/s | | | >= 8.4 MB/s |\n", 500 / median(bzpush),
                500 / median(bzpull));
    std::printf("row | 500 MB pull, peak resident set above the process's before it | %.1f MB | | | bounded |\n",
                static_cast<double>(peak_kb) / 1024);
  }
  check(base::RemoveAll(*dir), "clean");
  std::fflush(stdout);
  running_peer = nullptr;
  return 0;
}
