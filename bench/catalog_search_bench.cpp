// Research search latency: CATALOGS catalogues of ITEMS items each (one in ten holds the
// word tax), searched for "tax" at limit 50 through ProjectCatalogs::ResearchSearch,
// beside the bare FTS5 query of one page on each catalogue index in sqlite3, summed; and
// one catalogue's search page beside one bare query. sqlite3 runs each query REPS times
// in one process whose start-up is measured apart and taken off.
//
//   catalog_search_bench [CATALOGS] [ITEMS] [REPS]    defaults 8, 100000, 20
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/catalogs/project_catalogs.h"
#include "app/engine.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "catalog/store.h"

namespace {

namespace b = zar::base;
namespace c = zar::catalog;
using Clock = std::chrono::steady_clock;

constexpr const char* kProvider = "acme.papers/text";
constexpr int kItemsPerSource = 1000;
constexpr const char* kBare = "SELECT rowid FROM item_fts WHERE item_fts MATCH '\"tax\"' ORDER BY rowid LIMIT 51;\n";

[[noreturn]] void die(const std::string& what, const zar::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.Message());
  std::exit(1);
}

void fill(c::Store& store, int items) {
  c::Provider p;
  p.ID = kProvider;
  p.OutputSchema = "zar.catalog/v1";
  p.SchemaVersion = 1;
  p.ProcessorVersion = "1";
  p.MaxSourceBytes = 1 << 20;
  p.EmitsItems = true;
  p.EmitsPassages = true;
  for (int src = 0; src * kItemsPerSource < items; src++) {
    c::Identity id;
    id.Volume = "home";
    id.Path = fmt::format("@home/s{:05}.txt", src);
    id.Hash = fmt::format("{:064x}", src + 1);
    id.Size = 1;
    id.Modified = "2024-01-01T00:00:00Z";
    id.ProviderID = kProvider;
    id.ProviderDigest = "sha256:abc";
    id.ProcessorVersion = "1";
    auto a = store.BeginAttempt(id, p);
    if (!a) die("attempt", a.error());
    c::Page page;
    page.Complete = true;
    for (int i = 0; i < kItemsPerSource && src * kItemsPerSource + i < items; i++) {
      const int n = src * kItemsPerSource + i;
      c::Item it;
      it.Locator = fmt::format("i{}", i);
      it.Title = fmt::format("section {}", n);
      it.Kind = "section";
      it.Ordinal = i;
      page.Items.push_back(it);
      c::Passage ps;
      ps.Locator = it.Locator;
      ps.PassageID = "p";
      ps.Text = n % 10 == 0 ? fmt::format("the tax law of year {}", n) : fmt::format("a budget note numbered {}", n);
      page.Passages.push_back(ps);
    }
    if (auto st = store.StagePage(a->ID, "", p, page); !st) die("stage", st.error());
  }
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double runSeconds(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return seconds(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int catalogs = argc > 1 ? std::atoi(argv[1]) : 8;
  const int items = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 20;
  auto tmp = b::MakeTempDir("zar-catalog-search-bench-");
  if (!tmp) return 1;
  const std::string root = b::Join(*tmp, "proj");
  (void)b::MkdirAll(b::Join(root, ".zevarizov"));
  auto opened = zar::app::Engine::Open(root);
  if (!opened) die("open", opened.error());
  auto e = *opened;
  std::vector<std::string> ids;
  std::string registry = "[";
  for (int i = 0; i < catalogs; i++) {
    ids.push_back(fmt::format("c{}", i));
    registry += fmt::format("{}{{\"id\":\"c{}\",\"provider_id\":\"{}\",\"scopes\":{{}},\"enabled\":true}}",
                            i ? "," : "", i, kProvider);
  }
  if (!b::WriteFileAtomic(b::Join(b::Join(root, ".zevarizov"), "catalog-registry.json"), registry + "]\n")) return 1;
  auto t0 = Clock::now();
  for (const auto& id : ids) {
    auto store = e->Catalogs().catalogStore(id);
    if (!store) die("store", store.error());
    fill(**store, items);
  }
  fmt::print("setup: {} catalogues of {} items in {:.1f}s\n", catalogs, items, seconds(t0));

  auto research = [&] {
    auto t = Clock::now();
    auto page = e->Catalogs().ResearchSearch(ids, "tax", "", 50);
    if (!page) die("research", page.error());
    if (page->Items.size() != 50) fmt::print(stderr, "research page of {}\n", page->Items.size());
    return seconds(t);
  };
  auto single = [&] {
    auto t = Clock::now();
    auto page = e->Catalogs().catalogPage(ids[0], "tax", "", 50, false);
    if (!page) die("search", page.error());
    return seconds(t);
  };
  (void)research();
  (void)single();
  std::vector<double> tr, ts;
  for (int r = 0; r < reps; r++) {
    tr.push_back(research());
    ts.push_back(single());
  }
  (void)e->Close();
  e.reset();

  // The bare page query on every index, reps times in one sqlite3 process each.
  std::string script, empty = "SELECT 1;\n";
  for (int r = 0; r < reps; r++) script += kBare;
  const std::string script_path = b::Join(*tmp, "bare.sql"), empty_path = b::Join(*tmp, "empty.sql");
  if (!b::WriteFileAtomic(script_path, script) || !b::WriteFileAtomic(empty_path, empty)) return 1;
  std::vector<double> per_index;
  for (const auto& id : ids) {
    const std::string db = b::Join(b::Join(b::Join(b::Join(root, ".zevarizov"), "catalogs"), id), "index.sqlite");
    (void)runSeconds("sqlite3 " + db + " < " + script_path + " > /dev/null");
    std::vector<double> runs;
    for (int k = 0; k < 5; k++) {
      double all = runSeconds("sqlite3 " + db + " < " + script_path + " > /dev/null");
      double start = runSeconds("sqlite3 " + db + " < " + empty_path + " > /dev/null");
      runs.push_back(std::max(all - start, 1e-9) / reps);
    }
    per_index.push_back(median(runs));
  }
  double bare_sum = 0;
  for (double v : per_index) bare_sum += v;
  const double mr = median(tr) * 1e3, ms = median(ts) * 1e3;
  fmt::print("research search   {:8.3f} ms   bare queries summed {:8.3f} ms   ratio {:.2f}x\n", mr, bare_sum * 1e3,
             mr / (bare_sum * 1e3));
  fmt::print("one catalogue     {:8.3f} ms   bare query          {:8.3f} ms   ratio {:.2f}x\n", ms,
             per_index[0] * 1e3, ms / (per_index[0] * 1e3));
  (void)b::RemoveAll(*tmp);
  return 0;
}
