// Source parsing end to end: Parse over feed files (RSS and Atom) and over listing pages
// with their selectors, as a collection run calls it. Run by bench/parse.sh beside
// feedparser and beside bs4 with html5lib and soupsieve on the same files.
//   ZAR_BENCH_FEEDS  a folder of *.rss.xml and *.atom.xml files
//   ZAR_BENCH_HTML   the folder of listing pages (default: the fixtures)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zizozaz/parse.h"

namespace {

using namespace zar::zizozaz;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Source sourceOf(std::string type) {
  Source s;
  s.ID = "bench";
  s.URL = "https://example.com/feed";
  s.Type = std::move(type);
  s.Output = Output{"out/bench.json", "json", false, ""};
  return s;
}

struct input {
  std::string name, body;
  Source source;
};

std::vector<input> feeds() {
  std::vector<input> out;
  const char* dir = std::getenv("ZAR_BENCH_FEEDS");
  if (!dir) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    const char* type = name.ends_with(".rss.xml") ? "rss" : name.ends_with(".atom.xml") ? "atom" : nullptr;
    if (type) out.push_back({name, readFile(e.path()), sourceOf(type)});
  }
  return out;
}

// The listings the peer script selects the same way: page, item, the element of the
// id and title (":scope" for the item), the attribute of the id ("" for its text).
std::vector<input> listings() {
  const char* env = std::getenv("ZAR_BENCH_HTML");
  const std::string dir = env ? std::string(env) + "/" : std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/html/";
  struct listing {
    const char *page, *item, *field, *attr;
  } table[] = {
      {"manual-core.html", "a[name]", ":scope", "name"},
      {"manual-core.html", "div.toc dt", "a", "href"},
      {"faq.html", "tr.toc a", ":scope", "href"},
      {"manual-core.html", "dt", ":scope", ""},
  };
  std::vector<input> out;
  for (const listing& l : table) {
    Source s = sourceOf("html");
    s.Select = Selector{l.item, {{"id", {l.field, l.attr}}, {"title", {l.field, ""}}}};
    if (std::string_view(l.attr) == "href") s.Select->Fields["url"] = {l.field, "href"};
    out.push_back({std::string(l.page) + " " + l.item, readFile(dir + l.page), s});
  }
  return out;
}

void run(benchmark::State& state, const std::vector<input>& inputs) {
  const std::optional<zar::net::URL> base = *zar::net::ParseURL("https://example.com/docs/index.html");
  size_t bytes = 0, records = 0;
  for (const input& in : inputs) bytes += in.body.size();
  for (auto _ : state) {
    records = 0;
    for (const input& in : inputs) {
      auto got = Parse(base, in.body, in.source);
      if (!got) state.SkipWithError((in.name + ": " + got.error().Message()).c_str());
      if (got) records += got->Records.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(records) * state.iterations());
  state.counters["records"] = static_cast<double>(records);
}

void BM_ParseFeeds(benchmark::State& state) {
  static const std::vector<input> in = feeds();
  run(state, in);
}
BENCHMARK(BM_ParseFeeds)->Unit(benchmark::kMillisecond);

void BM_ParseListings(benchmark::State& state) {
  static const std::vector<input> in = listings();
  run(state, in);
}
BENCHMARK(BM_ParseListings)->Unit(benchmark::kMillisecond);

// Hostile listing pages: 100,000 nested divs (refused by the nesting bound before the
// tree is built), and the costliest page the bounds let through, 500 levels deep
// with the rest of the 5 MiB cap in elements at the bottom.
std::string nested(int levels, size_t fill) {
  std::string page = "<html><body>";
  for (int i = 0; i < levels; ++i) page += "<div>";
  while (page.size() + 40 < fill) page += "<span>x</span>";
  return page + "<p class=\"i\" id=\"deep\">x</p>";
}

void parsePage(benchmark::State& state, const std::string& page, bool refused) {
  Source s = sourceOf("html");
  s.Select = Selector{"p.i", {{"id", {":scope", "id"}}}};
  for (auto _ : state) {
    auto got = Parse(std::nullopt, page, s);
    if (static_cast<bool>(got) == refused) state.SkipWithError("unexpected outcome");
  }
  state.SetBytesProcessed(static_cast<int64_t>(page.size()) * state.iterations());
}

void BM_ParseNested100000(benchmark::State& state) {
  static const std::string page = nested(100000, 0);
  parsePage(state, page, true);
}
BENCHMARK(BM_ParseNested100000)->Unit(benchmark::kMillisecond);

void BM_ParseDeepestAllowed(benchmark::State& state) {
  static const std::string page = nested(500, kMaxSourceBytes);
  parsePage(state, page, false);
}
BENCHMARK(BM_ParseDeepestAllowed)->Unit(benchmark::kMillisecond);

}  // namespace
