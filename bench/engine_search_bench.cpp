// Engine search across stores: a 100,000-file project whose files are split between the
// shared index and two sharded volumes, searched through Engine::SearchModeOpts (the
// k-way merge over one cursor per store), beside the same files in one shared index
// (the single-store page query). Prints the setup time of each layout, then p50 and p95
// per query for both layouts.
//
//   engine_search_bench [FILES] [REPS]      FILES defaults to 100000, REPS to 25
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/search/project_search.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/query/listing.h"
#include "files/index/record.h"
#include "files/index/store.h"

namespace {

namespace b = zar::base;
namespace f = zar::files;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"report", "budget", "summary", "draft", "photo", "invoice", "meeting", "notes",
                              "design", "review", "travel", "recipe", "garden", "music", "letter", "archive"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

f::Record makeRecord(std::string_view volume, int64_t i, b::Time now) {
  const char* w1 = kWords[i % kWordCount];
  const char* w2 = kWords[(i / kWordCount) % kWordCount];
  f::Record r;
  r.Volume = std::string(volume);
  std::string rel = fmt::format("{}/{}/{}-{}-{}.txt", w2, i % 97, w1, w2, i);
  r.Path = fmt::format("@{}/{}", volume, rel);
  r.Name = b::Base(rel);
  r.Extension = ".txt";
  r.Size = (i * 7919) % 100000;
  r.Modified = now;
  r.FirstSeen = now;
  r.Permissions = "0644";
  r.Kind = "text";
  r.IndexText = fmt::format("{} {} {} body text of file {}", w1, w2, kWords[(i * 3) % kWordCount], i);
  r.IndexTextOK = true;
  return r;
}

bool fill(f::Store& st, std::string_view volume, int64_t from, int64_t to, b::Time now) {
  std::vector<f::Record> batch;
  for (int64_t i = from; i < to; ++i) {
    batch.push_back(makeRecord(volume, i, now));
    if (batch.size() == 1000 || i + 1 == to) {
      auto ok = st.UpsertBatch(batch);
      if (!ok) {
        fmt::print(stderr, "upsert: {}\n", ok.error().Message());
        return false;
      }
      batch.clear();
    }
  }
  f::Meta m;
  m.Volume = std::string(volume);
  m.ScannedAt = now;
  m.Files = to - from;
  return st.WriteMeta(m).has_value();
}

struct Query {
  std::string text;
  int offset;
  int limit;
  bool count;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs every query reps times; returns the per-query timings in milliseconds.
std::vector<std::vector<double>> runQueries(zar::app::Engine& e, const std::vector<Query>& queries, int reps) {
  std::vector<std::vector<double>> out(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    f::BrowseOpts o;
    o.Offset = queries[q].offset;
    o.Limit = queries[q].limit;
    o.Count = queries[q].count;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      auto got = e.Search().SearchModeOpts(b::Context::Background(), queries[q].text, "words", "", {}, o);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!got) {
        fmt::print(stderr, "search {:?}: {}\n", queries[q].text, got.error().Message());
        std::exit(1);
      }
      out[q].push_back(ms);
    }
  }
  return out;
}

std::shared_ptr<zar::app::Engine> openProject(const std::string& root, bool sharded, int64_t files, b::Time now) {
  (void)b::MkdirAll(b::Join(root, ".zevarizov"));
  int64_t home_to = sharded ? files / 3 : files;
  if (sharded) {
    for (const char* id : {"vol1", "vol2"}) {
      std::string folder = b::Join(root + "-" + id);
      (void)b::MkdirAll(folder);
      zar::config::Volume v;
      v.ID = id;
      v.Path = folder;
      v.IndexMode = "sharded";
      if (auto ok = zar::config::AppendVolume(root, v); !ok) {
        fmt::print(stderr, "volume: {}\n", ok.error().Message());
        std::exit(1);
      }
    }
  }
  auto opened = zar::app::Engine::Open(root);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    std::exit(1);
  }
  auto e = *opened;
  std::shared_ptr<f::Store> shared, s1, s2;
  {
    auto lk = e->lock();
    shared = e->core().ensureStore(true).value();
    if (sharded) {
      s1 = e->core().ensureVolumeIndexLocked("vol1", true).value();
      s2 = e->core().ensureVolumeIndexLocked("vol2", true).value();
    }
  }
  bool ok = fill(*shared, "home", 0, home_to, now);
  if (sharded) {
    int64_t mid = home_to + (files - home_to) / 2;
    ok = ok && fill(*s1, "vol1", home_to, mid, now) && fill(*s2, "vol2", mid, files, now);
  }
  if (!ok) std::exit(1);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = argc > 1 ? std::atoll(argv[1]) : 100000;
  int reps = argc > 2 ? std::atoi(argv[2]) : 25;
  auto tmp = b::MakeTempDir("zar-engine-search-bench-");
  if (!tmp) {
    fmt::print(stderr, "temp: {}\n", tmp.error().Message());
    return 1;
  }
  b::Time now = b::Time::Now();
  const std::vector<Query> queries = {
      {"report", 0, 100, false},        {"report", 100, 100, false},   {"report budget", 0, 100, false},
      {"sum", 0, 100, false},           {"report", 5000, 100, false},  {"meeting notes", 0, 50, true},
      {"type:txt", 0, 100, false},      {"garden size:..50KB", 0, 100, false},
  };

  fmt::print("building {} files (home + 2 shards, then one shared index)...\n", files);
  std::fflush(stdout);
  auto t0 = Clock::now();
  auto merged = openProject(b::Join(*tmp, "sharded"), true, files, now);
  auto t1 = Clock::now();
  auto single = openProject(b::Join(*tmp, "single"), false, files, now);
  auto t2 = Clock::now();
  fmt::print("setup: 2 shards {:.1f}s, single store {:.1f}s\n", std::chrono::duration<double>(t1 - t0).count(),
             std::chrono::duration<double>(t2 - t1).count());
  std::fflush(stdout);
  // One untimed pass warms the page caches of both layouts alike.
  (void)runQueries(*merged, queries, 1);
  (void)runQueries(*single, queries, 1);
  auto tm = runQueries(*merged, queries, reps);
  auto ts = runQueries(*single, queries, reps);

  fmt::print("{:<34} {:>12} {:>12} {:>12} {:>12}\n", "query (offset/limit)", "2 shards p50", "p95", "single p50",
             "p95");
  std::vector<double> all_m, all_s;
  for (size_t q = 0; q < queries.size(); ++q) {
    std::string label = fmt::format("{} ({}/{}{})", queries[q].text, queries[q].offset, queries[q].limit,
                                    queries[q].count ? " count" : "");
    fmt::print("{:<34} {:>10.2f}ms {:>10.2f}ms {:>10.2f}ms {:>10.2f}ms\n", label, percentile(tm[q], 0.5),
               percentile(tm[q], 0.95), percentile(ts[q], 0.5), percentile(ts[q], 0.95));
    all_m.insert(all_m.end(), tm[q].begin(), tm[q].end());
    all_s.insert(all_s.end(), ts[q].begin(), ts[q].end());
  }
  fmt::print("{:<34} {:>10.2f}ms {:>10.2f}ms {:>10.2f}ms {:>10.2f}ms\n", "all queries", percentile(all_m, 0.5),
             percentile(all_m, 0.95), percentile(all_s, 0.5), percentile(all_s, 0.95));

  (void)merged->Close();
  (void)single->Close();
  merged.reset();
  single.reset();
  for (const char* suffix : {"", "-vol1", "-vol2"}) (void)b::RemoveAll(b::Join(*tmp, "sharded") + suffix);
  (void)b::RemoveAll(*tmp);
  return 0;
}
