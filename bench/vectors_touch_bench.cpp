// What the incremental vector updates cost the apply step, in one run: 1,000 saves
// through the engine's save path on a project whose index covers the saved folder,
// beside the same 1,000 saves on a copy of the project without any index. Rounds
// alternate (ROUNDS, default 3, 1,000 saves each) and the best of each side counts.
// Goal: the project with the index within 5% of the one without (queueing is a set
// insertion; the embedding runs in the runner). The saves are timed twice on the indexed
// project: with the runner embedding beside them (on a busy machine it takes processor
// time from them), and with the runner held back until they end, which leaves the apply
// step's own share. Also reported: the time from the last save to the runner's
// "touch-done", which holds the 25 ms an emptied runner waits for more paths.
// Printed as `row | label | zar | peer | ratio | goal |`.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/events/events.h"
#include "app/index/file_index.h"
#include "app/save/project_saves.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "files/scan/scanner.h"
#include "vectors/markers.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50;
constexpr int kSaves = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_touch_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Project {
  std::string root;
  std::shared_ptr<app::Engine> engine;
};

Project makeProject(bool indexed) {
  Project p;
  p.root = *base::MakeTempDir(indexed ? "zar-touch-bench-indexed-" : "zar-touch-bench-plain-");
  if (!base::MkdirAll(p.root + "/.zevarizov") || !base::MkdirAll(p.root + "/notes")) die("project");
  for (int i = 0; i < kFiles; ++i) {
    if (!base::WriteFileAtomic(p.root + "/notes/n" + std::to_string(i) + ".txt", "note " + std::to_string(i))) {
      die("write");
    }
  }
  auto opened = app::Engine::Open(p.root);
  if (!opened) die("open: " + opened.error().Message());
  p.engine = *opened;
  if (auto [totals, st] = p.engine->Index().ScanVolumeWithOptions(base::Context::Background(), "home"); !st) {
    die("scan: " + st.error().Message());
  }
  if (indexed) {
    app::ProjectVectors& v = p.engine->Vectors();
    auto meta = v.CreateVectorIndex(base::Context::Background(), "notes", "", "");
    if (!meta) die("create: " + meta.error().Message());
    if (!v.BuildVectorIndex(base::Context::Background(), meta->ID)) die("build");
  }
  return p;
}

// kSaves saves round the folder's files; the seconds they took.
double saves(Project& p, int round) {
  auto t0 = Clock::now();
  for (int i = 0; i < kSaves; ++i) {
    const std::string path = "notes/n" + std::to_string(i % kFiles) + ".txt";
    const std::string text = "round " + std::to_string(round) + " save " + std::to_string(i) + " of the notes";
    auto saved = p.engine->Saves().Save(base::Context::Background(), path, text, app::Precondition{});
    if (!saved) die("save: " + saved.error().Message());
  }
  return seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  Project indexed = makeProject(true);
  Project plain = makeProject(false);
  app::ProjectVectors& v = indexed.engine->Vectors();
  std::atomic<int64_t> doneAt{0};
  v.observeVectorStatus([&](const app::VectorStatus& s) {
    if (s.Phase == "touch-done") doneAt = Clock::now().time_since_epoch().count();
  });
  double withIndex = 1e300, heldBack = 1e300, without = 1e300, drain = 1e300;
  for (int r = 0; r < rounds; ++r) {
    // Each round waits for the runner before the next saves, so none runs beside a batch.
    const double a = saves(indexed, r);
    const auto last = Clock::now();
    for (auto until = last + std::chrono::minutes(5); Clock::now() < until;) {
      if (v.VectorStatus().Phase == "touch-done" && !vectors::TouchPending(indexed.root).value_or(true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (vectors::TouchPending(indexed.root).value_or(true)) die("the runner did not finish");
    const auto finished = Clock::time_point(Clock::duration(doneAt.load()));
    drain = std::min(drain, finished > last ? seconds(finished - last) : 0.0);
    double held = 0;
    {
      // The runner takes its first batch and then waits for the writer lock.
      std::lock_guard write(v.vectorWriteMu());
      held = saves(indexed, r + rounds);
    }
    for (auto until = Clock::now() + std::chrono::minutes(5); Clock::now() < until;) {
      if (v.VectorStatus().Phase == "touch-done" && !vectors::TouchPending(indexed.root).value_or(true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double b = saves(plain, r);
    heldBack = std::min(heldBack, held);
    withIndex = std::min(withIndex, a);
    without = std::min(without, b);
  }
  std::printf("row | %d saves, index over the saved folder | %.0f saves/s | %.0f saves/s (no index) | %.3fx | "
              ">= 0.95x |\n",
              kSaves, kSaves / withIndex, kSaves / without, without / withIndex);
  std::printf("row | %d saves, index over the saved folder, runner held back | %.0f saves/s | %.0f saves/s (no index) | "
              "%.3fx | >= 0.95x |\n",
              kSaves, kSaves / heldBack, kSaves / without, without / heldBack);
  std::printf("row | last save to touch-done | %.1f ms | - | - | - |\n", drain * 1e3);
  v.observeVectorStatus(nullptr);
  (void)indexed.engine->Close();
  (void)plain.engine->Close();
  (void)base::RemoveAll(indexed.root);
  (void)base::RemoveAll(plain.root);
  return 0;
}
