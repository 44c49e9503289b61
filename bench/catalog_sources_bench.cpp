// Catalogue source pages: a volume of FILES indexed files of which one in five is
// eligible (".pdf"), paged 128 at a time through ProjectCatalogs::
// CatalogSourcesPageExtensions (the main lock held only to find the store), beside the
// same keyset queries run by sqlite3 on the same files.sqlite in one process (its
// start-up measured apart and taken off). Prints the time per page of both and the ratio.
//
//   catalog_sources_bench [FILES] [REPS]      FILES defaults to 100000, REPS to 5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/catalogs/project_catalogs.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "files/index/record.h"
#include "files/index/store.h"

namespace {

namespace b = zar::base;
namespace f = zar::files;
using Clock = std::chrono::steady_clock;

constexpr int kPage = 128;

bool fill(f::Store& st, int64_t files, b::Time now) {
  std::vector<f::Record> batch;
  for (int64_t i = 0; i < files; ++i) {
    f::Record r;
    r.Volume = "home";
    const char* ext = i % 5 == 0 ? ".pdf" : ".txt";
    std::string rel = fmt::format("d{}/f{:07}{}", i % 211, i, ext);
    r.Path = "@home/" + rel;
    r.Name = b::Base(rel);
    r.Extension = ext;
    r.Size = 1000 + i % 5000;
    r.Hash = std::string(64, 'a' + static_cast<char>(i % 6));
    r.Modified = now;
    r.FirstSeen = now;
    r.Permissions = "0644";
    r.Kind = "text";
    batch.push_back(std::move(r));
    if (batch.size() == 1000 || i + 1 == files) {
      if (auto ok = st.UpsertBatch(batch); !ok) {
        fmt::print(stderr, "upsert: {}\n", ok.error().Message());
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

double runSeconds(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = argc > 1 ? std::atoll(argv[1]) : 100000;
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  auto tmp = b::MakeTempDir("zar-catalog-sources-bench-");
  if (!tmp) return 1;
  const std::string root = b::Join(*tmp, "proj");
  (void)b::MkdirAll(b::Join(root, ".zevarizov"));
  auto opened = zar::app::Engine::Open(root);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    return 1;
  }
  auto e = *opened;
  std::shared_ptr<f::Store> store;
  {
    auto lk = e->lock();
    store = e->core().ensureStore(true).value();
  }
  if (!fill(*store, files, b::Time::Now())) return 1;

  // Pages through every eligible file; returns the after path of each page.
  auto pass = [&](std::vector<std::string>* afters) {
    std::string after;
    size_t total = 0;
    while (true) {
      if (afters) afters->push_back(after);
      auto page = e->Catalogs().CatalogSourcesPageExtensions(b::Context::Background(), "home", {".pdf"}, kPage, {},
                                                            after);
      if (!page) {
        fmt::print(stderr, "page: {}\n", page.error().Message());
        std::exit(1);
      }
      total += page->size();
      if (page->size() < static_cast<size_t>(kPage)) return total;
      after = page->back().Path;
    }
  };
  std::vector<std::string> afters;
  size_t eligible = pass(&afters);  // also warms the page cache
  std::vector<double> engine;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    (void)pass(nullptr);
    engine.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(afters.size()));
  }

  // The same statements in one sqlite3 process, its start-up and open measured apart.
  const std::string db = b::Join(b::Join(b::Join(root, ".zevarizov"), "db"), "files.sqlite");
  const std::string script = b::Join(*tmp, "pages.sql");
  const std::string empty = b::Join(*tmp, "empty.sql");
  std::string sql;
  for (const auto& a : afters) {
    sql += "SELECT volume,path,extension,hash,size,modified FROM files WHERE volume='home' AND extension IN "
           "('.pdf') AND path>" +
           quote(a) + " ORDER BY path LIMIT " + std::to_string(kPage) + ";\n";
  }
  if (!b::WriteFileAtomic(script, sql) || !b::WriteFileAtomic(empty, "SELECT 1;\n")) return 1;
  (void)e->Close();
  e.reset();
  const std::string run = "sqlite3 " + db + " < ";
  (void)runSeconds(run + script + " > /dev/null");
  std::vector<double> bare;
  for (int r = 0; r < reps; ++r) {
    double all = runSeconds(run + script + " > /dev/null");
    double start = runSeconds(run + empty + " > /dev/null");
    bare.push_back(std::max(all - start, 1e-9) / static_cast<double>(afters.size()));
  }
  std::sort(engine.begin(), engine.end());
  std::sort(bare.begin(), bare.end());
  double me = engine[engine.size() / 2] * 1e3, mb = bare[bare.size() / 2] * 1e3;
  fmt::print("{} files, {} eligible, {} pages of {}\n", files, eligible, afters.size(), kPage);
  fmt::print("engine page   {:8.3f} ms (median of {})\n", me, reps);
  fmt::print("sqlite3 page  {:8.3f} ms\n", mb);
  fmt::print("ratio         {:8.2f}x\n", me / mb);
  (void)b::RemoveAll(*tmp);
  return 0;
}
