// CSS selector matching over real pages: every selector of the selector test table
// over every page of tests/fixtures/html, with the trees built beforehand, and the
// building of those trees measured apart. Run by bench/selectors.sh beside the
// reference engine the tests compare with (soupsieve over html5lib).
//   ZAR_BENCH_HTML  the folder of pages and selectors.txt (default: the fixtures)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zizozaz/html/document.h"
#include "zizozaz/selector/selector.h"

namespace {

using namespace zar::zizozaz;

const char* const kPages[] = {"manual-core.html", "faq.html", "quick-start.html", "libxslt-xsltInternals.html",
                              "APIfiles.html"};

std::string folder() {
  const char* env = std::getenv("ZAR_BENCH_HTML");
  return env ? std::string(env) + "/" : std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/html/";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> pageTexts() {
  std::vector<std::string> out;
  for (const char* p : kPages) out.push_back(readFile(folder() + p));
  return out;
}

std::vector<selector::Matcher> matchers() {
  std::vector<selector::Matcher> out;
  std::istringstream lines(readFile(folder() + "selectors.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto m = selector::compileSelector(line);
    if (!m) std::abort();
    out.push_back(std::move(*m));
  }
  return out;
}

void BM_ParsePages(benchmark::State& state) {
  auto texts = pageTexts();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto doc = html::Parse(t);
      benchmark::DoNotOptimize(doc);
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParsePages)->Unit(benchmark::kMillisecond);

void BM_MatchSelectors(benchmark::State& state) {
  std::vector<html::Document> docs;
  for (const std::string& t : pageTexts()) docs.push_back(std::move(*html::Parse(t)));
  auto ms = matchers();
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const html::Document& d : docs) {
      for (const selector::Matcher& m : ms) matches += m.Select(d.Root()).size();
    }
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["selectors"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_MatchSelectors)->Unit(benchmark::kMillisecond);

}  // namespace
