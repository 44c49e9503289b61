// The sharing report of a project with 10 bound folders on one `zar hub serve` beside
// the same hub calls made in a plain loop: per binding, in sequence, the room, its
// members, presence, open invitations, capabilities and the recent revisions, plus the
// walk for conflict copies of its folder. Each folder holds 50 files, 5 of them pushed.
// Goal: the report at most 1.5x the loop. Milliseconds per report, median of
// alternating rounds. Rows: `row | label | zar | peer | ratio | goal |`.
// The hub is the program beside this one (or $ZAR_BIN).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "hub_child.h"
#include "multiplayer/status.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kBindings = 10;
constexpr int kFiles = 50;
constexpr int kPushed = 5;
constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool writeFile(const std::string& path, const std::string& text) {
  return base::MkdirAll(base::Dir(path), 0755) && base::WriteFileAtomic(path, text, 0644);
}

// The report's hub calls and folder walks, one after the other, without the report.
bool plainLoop(const config::Config& cfg, const std::string& root, std::shared_ptr<const multiplayer::Identity> id) {
  const auto ctx = base::Context::Background();
  for (const config::MultiplayerBinding& row : cfg.Multiplayer.Bindings) {
    auto host = multiplayer::ResolveStoredBinding(root, cfg, row);
    if (!host) return false;
    if (!multiplayer::ScanConflictPaths(host->HostPath)) return false;
    const multiplayer::Client c = multiplayer::NewClient(row.Hub).ForRoom(row.RoomID, id);
    if (!c.GetRoom(ctx, row.RoomID)) return false;
    auto members = c.ListMembers(ctx, row.RoomID);
    if (!members) return false;
    (void)c.ListPresence(ctx, row.RoomID);
    (void)c.ListInvites(ctx, row.RoomID);
    (void)c.GetCapabilities(ctx);
    (void)c.ListRevisions(ctx, row.RoomID, std::max<int64_t>(0, row.Cursor - 20));
  }
  return true;
}

}  // namespace

int main() {
  const std::string zar_bin = bench::ZarBinary();
  auto dir = base::MakeTempDir("zar-mp-status-bench-");
  if (!dir || zar_bin.empty()) return 1;
  bench::HubChild hub = bench::StartHub(zar_bin, *dir);
  if (hub.addr.empty()) {
    std::fprintf(stderr, "hub did not start\n");
    return 1;
  }
  const std::string url = "http://" + hub.addr;
  const std::string root = *dir + "/project";
  std::string cfg_text;
  for (int v = 0; v < kBindings; ++v) {
    const std::string folder = *dir + "/v" + std::to_string(v);
    for (int f = 0; f < kFiles; ++f) {
      if (!writeFile(folder + "/f" + std::to_string(f) + ".txt", "file " + std::to_string(v * 100 + f))) return 1;
    }
    cfg_text += "[[volumes]]\nid = \"v" + std::to_string(v) + "\"\npath = \"" + folder + "\"\n\n";
  }
  cfg_text += "[multiplayer]\nidentity_folder = \"" + *dir + "/identity\"\n";
  if (!writeFile(root + "/.zevarizov/config.toml", cfg_text)) return 1;

  int rc = 0;
  {
    auto eng = multiplayer::NewEngine(root);
    if (!eng) return 1;
    const auto ctx = base::Context::Background();
    for (int v = 0; v < kBindings; ++v) {
      const std::string vol = "v" + std::to_string(v);
      auto b = multiplayer::CreateRoom(*eng, ctx, url, "@" + vol, vol);
      if (!b) {
        std::fprintf(stderr, "create: %s\n", b.error().Message().c_str());
        hub.Stop();
        return 1;
      }
      for (int f = 0; f < kPushed; ++f) {
        if (!multiplayer::PushFile(*eng, ctx, vol, "f" + std::to_string(f) + ".txt")) rc = 1;
      }
    }
    auto identity = eng->LoadIdentity();
    auto cfg = config::Load(root);
    if (!identity || !cfg || rc) {
      hub.Stop();
      return 1;
    }
    auto id = std::make_shared<const multiplayer::Identity>(*identity);
    std::vector<double> ours, peer;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      auto report = multiplayer::Status(*eng, ctx);
      auto t1 = Clock::now();
      const bool looped = plainLoop(*cfg, root, id);
      auto t2 = Clock::now();
      if (!report || report->Bindings.size() != kBindings || report->Bindings[0].State != "connected" || !looped) {
        std::fprintf(stderr, "round %d failed\n", r);
        rc = 1;
        break;
      }
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    if (!rc) {
      const double a = median(ours), b = median(peer);
      std::printf("row | status of %d bindings (ms) | %.2f | %.2f | %.2f | <= 1.5 |\n", kBindings, a, b, a / b);
    }
  }
  hub.Stop();
  (void)base::RemoveAll(*dir);
  return rc;
}
