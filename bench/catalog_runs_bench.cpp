// Run progress over one run of 100,000 queue rows in mixed states (beside 20,000 rows of
// an older run in the same table): ReadRunStatus, which counts the queue on every call,
// beside the bare grouping query run by the sqlite3 command on the same file, timed by
// its own .timer. Then the claim rate of two workers claiming and settling a fresh run
// of 20,000 rows. Printed as `row | label | zar | peer | ratio | - |`: milliseconds per
// status read (the median of alternating rounds) with the ratio zar over sqlite3, so
// 1.2 means 20% slower than the bare query; then claims per second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/sqlite.h"
#include "catalog/runs.h"
#include "catalog/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int kOlderRows = 20000;
constexpr int kClaimRows = 20000;
constexpr int kCalls = 30;
constexpr int kRounds = 5;
constexpr const char* kBare = "SELECT state, count(*), sum(item_count) FROM queue WHERE run_id='bench' GROUP BY state;";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
}

void fill(catalog::Store& s, const std::string& run, int rows, bool done) {
  must(s.CreateRun(run, 1), "create run");
  std::vector<catalog::Source> page;
  for (int i = 0; i < rows; i++) {
    char path[48];
    std::snprintf(path, sizeof path, "@home/d%03d/f%06d.pdf", i % 997, i);
    page.push_back({"home", path, "h" + std::to_string(i), 1000 + i, "2026-01-01T00:00:00Z"});
    if (page.size() == catalog::kMaxQueuePage || i == rows - 1) {
      must(s.EnqueueSourcePage(run, page, "home", page.back().Path, done && i == rows - 1), "enqueue");
      page.clear();
    }
  }
}

// Seconds per bare query, summed from the sqlite3 command's own timer over kCalls runs.
double bareQuery(const std::string& db, const std::string& dir) {
  const std::string script = dir + "/bare.sql";
  std::string text = ".timer on\n";
  for (int i = 0; i < kCalls; i++) text += std::string(kBare) + "\n";
  must(base::WriteFileAtomic(script, text, 0644), "write script");
  const std::string cmd = "sqlite3 '" + db + "' < '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) die("popen sqlite3");
  char line[512];
  double total = 0;
  int timed = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
      total += real;
      timed++;
    }
  }
  if (pclose(p) != 0 || timed != kCalls) die("sqlite3 failed");
  return total / kCalls;
}

}  // namespace

int main() {
  auto tmp = base::MakeTempDir("zar-catalog-runs-bench-");
  if (!tmp) return 1;
  auto opened = catalog::Store::Open(*tmp, "bench");
  must(opened, "open");
  catalog::Store& s = **opened;

  fill(s, "older", kOlderRows, true);
  fill(s, "bench", kRows, false);
  {
    // Mixed states: half complete, then unchanged, failed, removed, leased and pending.
    auto w = s.db().Write();
    must(w, "writer");
    must((*w)->Exec("UPDATE queue SET state = CASE rowid % 10 WHEN 5 THEN 'unchanged' WHEN 6 THEN 'failed' "
                    "WHEN 7 THEN 'removed' WHEN 8 THEN 'processing' WHEN 9 THEN 'pending' ELSE 'complete' END, "
                    "item_count = CASE WHEN rowid % 10 < 5 THEN rowid % 7 ELSE 0 END, "
                    "error = CASE WHEN rowid % 10 = 6 THEN 'extract failed for row ' || rowid ELSE '' END "
                    "WHERE run_id = 'bench'"),
         "states");
    must((*w)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  const std::string db = *catalog::Path(*tmp, "bench");

  std::vector<double> zar_t, peer_t;
  catalog::RunStatus last;
  for (int r = 0; r < kRounds; r++) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      auto st = s.ReadRunStatus("bench");
      must(st, "status");
      last = *st;
    }
    zar_t.push_back(seconds(start) / kCalls);
    peer_t.push_back(bareQuery(db, *tmp));
  }
  if (last.Eligible != kRows) die("unexpected eligible count");
  const double z = median(zar_t), p = median(peer_t);
  std::printf("row | ms per run status over %d queue rows | %.2f | %.2f | %.2fx | - |\n", kRows, z * 1000, p * 1000,
              z / p);

  fill(s, "claims", kClaimRows, true);
  std::atomic<int> claimed{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 2; w++) {
      workers.emplace_back([&] {
        for (;;) {
          auto c = s.ClaimNextSource("claims");
          must(c, "claim");
          if (!c->has_value()) return;
          must(s.FinishQueueSource("claims", "complete", 1, "", **c), "finish");
          claimed++;
        }
      });
    }
  }
  const double took = seconds(start);
  if (claimed != kClaimRows) die("not every row was claimed");
  must(s.CompleteRun("claims"), "complete");
  std::printf("row | claims per second, two workers claiming and settling %d rows | %.0f | - | - | - |\n",
              kClaimRows, kClaimRows / took);
  (void)s.Close();
  (void)base::RemoveAll(*tmp);
  return 0;
}
