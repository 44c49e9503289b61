// Live site pages beside the compiled page served by the player, through the engine as
// the live server and the player server call it (no HTTP): the same site as
// bench/player.sh (a home page, an about page and a collection of N articles), asked
// for the about page and one article. Measured per request: the live render with the
// cache emptied before every request (uncached), the live answer from the cache
// (cached), and the player composing the compiled page from the export's bundle.
//
//   site_live_bench [ARTICLES] [REQUESTS]     defaults 50 and 2000
//
// The project is a fresh folder under $TMPDIR (or /tmp). Prints p50 and p95 per kind.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "project/init.h"

namespace {

namespace b = zar::base;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void write(const std::string& path, const std::string& data) {
  (void)b::MkdirAll(b::Dir(path));
  if (auto ok = b::WriteFileAtomic(path, data); !ok) {
    fmt::print(stderr, "write {}: {}\n", path, ok.error().Message());
    std::exit(1);
  }
}

std::vector<double> measure(int requests, const std::function<void()>& before, const std::function<bool()>& ask) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    if (before) before();
    auto t0 = Clock::now();
    if (!ask()) std::exit(1);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 50;
  int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  auto tmp = b::MakeTempDir("zar-site-live-bench-");
  if (!tmp) return 1;
  const std::string root = *tmp;
  zar::project::InitResult init = zar::project::InitWith(root, zar::project::DefaultInitOptions(root));
  if (!init.Err) {
    fmt::print(stderr, "init: {}\n", init.Err.error().Message());
    return 1;
  }
  for (int i = 1; i <= articles; ++i) {
    write(b::Join(root, fmt::format("posts/p{}.article", i)),
          fmt::format(R"({{"title":"Post {0}","published":"2024-01-{1:02d}","status":"published",)"
                      R"("blocks":[{{"type":"text","text":"Words of post {0}."}}]}})",
                      i, (i % 28) + 1));
  }
  write(b::Join(root, "site.sitetree"), R"({"root":"home","nodes":[
 {"id":"home","type":"page","title":"Home"},
 {"id":"about","type":"page","parent":"home","title":"About"},
 {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"type":"article"}}]})");

  auto opened = zar::app::Engine::Open(root);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    return 1;
  }
  auto engine = *opened;
  zar::app::ProjectSite& site = engine->Site();
  zar::app::CompileOutcome compiled = site.Compile("site.sitetree", "");
  if (!compiled.status) {
    fmt::print(stderr, "compile: {}\n", compiled.status.error().Message());
    return 1;
  }

  fmt::print("{} articles, {} requests per row\n", articles, requests);
  fmt::print("{:<28} {:>10} {:>10}\n", "page", "p50", "p95");
  for (const char* path : {"/about/", "/blog/p7/"}) {
    zar::app::LiveRequest req;
    req.Tree = "site.sitetree";
    req.Path = path;
    auto live = [&] {
      zar::site::LiveAnswer a = site.Live(req);
      if (a.result.Status != 200) fmt::print(stderr, "live {}: {}\n", path, a.result.Status);
      return a.result.Status == 200;
    };
    auto play = [&] {
      auto a = site.Play("site", path, "");
      if (!a) fmt::print(stderr, "play {}: {}\n", path, a.error().Message());
      return a.has_value() && (a->Status == 0 || a->Status == 200);
    };
    (void)live();
    (void)play();
    auto uncached = measure(requests, [&] { zar::site::Cache::Drop(&site.liveCache()); }, live);
    (void)live();
    auto cached = measure(requests, nullptr, live);
    auto player = measure(requests, nullptr, play);
    for (auto& [kind, v] : {std::pair{"live uncached", &uncached}, std::pair{"live cached", &cached},
                            std::pair{"player (compiled)", &player}}) {
      fmt::print("{:<28} {:>8.1f}us {:>8.1f}us\n", fmt::format("{} {}", path, kind), percentile(*v, 0.5),
                 percentile(*v, 0.95));
    }
  }
  (void)engine->Close();
  (void)b::RemoveAll(root);
  return 0;
}
