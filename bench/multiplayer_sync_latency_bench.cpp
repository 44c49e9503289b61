// Edit-to-peer latency through `zar hub serve` on loopback: project A writes a 1 KiB
// file into its bound folder and the time runs until project B's folder holds it with
// the same hash, both kept in step by a running sync (watcher, batching, changeset,
// room event socket, pull). Beside it, in the same run and interleaved, the direct path
// for the same kind of file in a room of its own, made by the client library without a
// watcher: A uploads and submits the changeset, B pulls on the socket's announcement.
// 50 samples each; p50 and p99. Goal: the sync's p50 at most the direct p50 + 500 ms
// (the watcher's quiet period and the batching).
// The hub is the program beside this one (or $ZAR_BIN). Rows: `row | label | value |`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/hash.h"
#include "hub_child.h"
#include "measure.h"
#include "multiplayer/client.h"
#include "multiplayer/events.h"
#include "multiplayer/identity.h"
#include "multiplayer/pull.h"
#include "multiplayer/sync.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using bench::must;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSamples = 50;
constexpr size_t kFileSize = 1024;

std::string slurp(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20);
  return text ? *text : std::string();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

// Waits (up to 30 s) until path holds bytes whose hash is want; the milliseconds since t0.
double arrival(const std::string& path, const std::string& want, Clock::time_point t0) {
  const auto give_up = t0 + 30s;
  while (Clock::now() < give_up) {
    if (base::Sha256Hex(slurp(path)) == want) return bench::msSince(t0);
    std::this_thread::sleep_for(1ms);
  }
  must(false, "the file did not arrive: " + path);
  return 0;
}

std::string configText(const std::string& host, const std::string& identity, const std::string& hub,
                       const std::string& room) {
  return "[[volumes]]\nid = \"shared\"\npath = \"" + host + "\"\n\n[multiplayer]\nidentity_folder = \"" + identity +
         "\"\n\n[[multiplayer.bindings]]\nvolume = \"shared\"\nhub = \"" + hub + "\"\nroom_id = \"" + room +
         "\"\ncursor = 0\n";
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string zar_bin = bench::ZarBinary();
  auto made = base::MakeTempDir("zar-mp-latency-bench-");
  must(made && !zar_bin.empty(), "temporary folder and hub program");
  const std::string dir = *made;
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  bench::HubChild hub = bench::StartHub(zar_bin, dir);
  must(!hub.addr.empty(), "the hub started");
  const std::string url = "http://" + hub.addr;
  const base::Context bg = base::Context::Background();

  auto identity = [&](const std::string& name, const std::string& project) {
    auto id = multiplayer::LoadOrCreateIdentity(dir + "/" + name + "-identity",
                                                project + "/.zevarizov/multiplayer/device.key");
    must(static_cast<bool>(id), "identity " + name);
    return std::make_shared<const multiplayer::Identity>(*id);
  };
  const std::string proj_a = dir + "/A", proj_b = dir + "/B", proj_d = dir + "/D";
  auto a = identity("a", proj_a);
  auto b = identity("b", proj_b);
  // The direct path's receiver is B itself, pulling into a project of its own.
  auto d = b;

  // Two rooms with A and B in each: one for the running sync, one for the direct path.
  auto room = [&](const std::string& name) {
    auto created = multiplayer::NewClient(url).ForRoom("", a).CreateRoom(bg, name);
    must(static_cast<bool>(created), "room " + name);
    auto invite = multiplayer::NewClient(url).ForRoom(created->ID, a).CreateInvite(bg, created->ID, "editor", 3600);
    must(static_cast<bool>(invite), "invite");
    must(static_cast<bool>(multiplayer::NewClient(url).ForRoom("", b).AcceptInvite(bg, invite->Token, b)), "join");
    return created->ID;
  };
  const std::string synced = room("synced"), direct = room("direct");

  const std::string host_a = dir + "/A-shared", host_b = dir + "/B-shared", host_d = dir + "/D-shared";
  for (const std::string& h : {host_a, host_b, host_d, proj_d + "/.zevarizov"}) must(static_cast<bool>(base::MkdirAll(h)), h);
  must(static_cast<bool>(base::WriteFileAtomic(proj_a + "/.zevarizov/config.toml",
                                               configText(host_a, dir + "/a-identity", url, synced), 0644)),
       "config A");
  must(static_cast<bool>(base::WriteFileAtomic(proj_b + "/.zevarizov/config.toml",
                                               configText(host_b, dir + "/b-identity", url, synced), 0644)),
       "config B");
  must(static_cast<bool>(base::WriteFileAtomic(proj_d + "/.zevarizov/config.toml",
                                               configText(host_d, dir + "/b-identity", url, direct), 0644)),
       "config D");

  // The running syncs of A and B.
  base::CancelableContext run = base::WithCancel(bg);
  std::vector<std::jthread> runs;
  for (const std::string& p : {proj_a, proj_b}) {
    runs.emplace_back([&run, p] {
      auto eng = multiplayer::NewEngine(p);
      must(static_cast<bool>(eng), "engine " + p);
      (void)multiplayer::StartSyncWithApplied(run.ctx, *eng, nullptr);
    });
  }

  // The direct path's receiver: B's pull on every announcement of the direct room.
  auto d_eng = multiplayer::NewEngine(proj_d);
  must(static_cast<bool>(d_eng), "engine D");
  multiplayer::SyncManager d_mgr(std::move(*d_eng));
  multiplayer::syncState d_st;
  d_st.role = hub::RoleEditor;
  const multiplayer::Client d_client = multiplayer::NewClient(url).ForRoom(direct, d);
  auto dialed = d_client.DialRoomEvents(bg, direct, 0);
  must(static_cast<bool>(dialed), "the direct path's socket");
  std::unique_ptr<multiplayer::RoomEventsSession> session = std::move(*dialed);
  std::jthread listener([&] {
    multiplayer::RoomEventsCallbacks cb;
    cb.OnRevision = [&](int64_t rev) {
      auto bound = d_mgr.activeBinding("shared");
      if (bound && *bound) (void)d_mgr.pullFrom(run.ctx, d_client, d_st, rev, **bound);
    };
    (void)session->Run(run.ctx, "", 0, cb);
  });
  const multiplayer::Client a_client = multiplayer::NewClient(url).ForRoom(direct, a);
  int64_t direct_rev = 0;

  // Both syncs are up when a first file has made the trip.
  {
    const std::string body = "warm up";
    const auto t0 = Clock::now();
    must(static_cast<bool>(base::WriteFileAtomic(host_a + "/warm.txt", body, 0644)), "warm-up file");
    std::fprintf(stderr, "warm-up trip: %.0f ms\n", arrival(host_b + "/warm.txt", base::Sha256Hex(body), t0));
  }

  std::vector<double> via_sync, via_client;
  for (int i = 0; i < kSamples; ++i) {
    auto content = base::RandomBytes(kFileSize);
    must(static_cast<bool>(content), "random bytes");
    const std::string want = base::Sha256Hex(*content);
    const std::string name = "f" + std::to_string(i) + ".bin";
    {
      const auto t0 = Clock::now();
      must(static_cast<bool>(base::WriteFileAtomic(host_a + "/" + name, *content, 0644)), "write");
      via_sync.push_back(arrival(host_b + "/" + name, want, t0));
    }
    {
      const std::string src = dir + "/direct-upload.bin";
      must(static_cast<bool>(base::WriteFileAtomic(src, *content, 0644)), "direct source");
      const auto t0 = Clock::now();
      auto hash = a_client.UploadFile(bg, direct, src);
      must(static_cast<bool>(hash), "upload");
      auto rev = a_client.SubmitChangeset(bg, base::RandomHex(32).value_or(""), direct, direct_rev, a->PersonPublic,
                                          a->DevicePublic,
                                          {multiplayer::Operation{.Op = "create", .Path = name, .Hash = *hash}});
      must(static_cast<bool>(rev), "submit");
      direct_rev = *rev;
      via_client.push_back(arrival(host_d + "/" + name, want, t0));
    }
    if (i % 10 == 9) std::fprintf(stderr, "%d samples\n", i + 1);
  }
  run.cancel();
  listener.join();
  runs.clear();
  hub.Stop();

  const double s50 = percentile(via_sync, 0.5), s99 = percentile(via_sync, 0.99);
  const double c50 = percentile(via_client, 0.5), c99 = percentile(via_client, 0.99);
  std::printf("row | sync: A writes 1 KiB, B holds it, p50 ms | %.1f |\n", s50);
  std::printf("row | sync: p99 ms | %.1f |\n", s99);
  std::printf("row | direct (upload, changeset, pull on announcement), p50 ms | %.1f |\n", c50);
  std::printf("row | direct: p99 ms | %.1f |\n", c99);
  std::printf("row | sync p50 - direct p50, ms (goal <= 500) | %.1f |\n", s50 - c50);
  (void)base::RemoveAll(dir);
  return 0;
}
