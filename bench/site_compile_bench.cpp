// Site compile of a generated site side by side with its floor: a project of N articles
// (Markdown text blocks, a date and two tags each), one layout, and a tree with a home
// page and one collection faceted by tags, so the compile writes N item pages, the
// listing, the tag pages and the home page with their fragments, catalogue rows and
// sitemap. Measured: the first compile (no export yet), a second compile with nothing
// changed (everything rebuilt into a fresh stage and swapped in), and a loop that reads
// the same article files and turns their text into HTML with cmark-gfm and nothing
// else, which no compile can beat.
//
//   site_compile_bench [ARTICLES] [REPS]     defaults 2000 and 3
//
// The project is a fresh folder under $TMPDIR (or /tmp). Prints the median of REPS runs.
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "doctypes/markdown.h"
#include "files/docs/article.h"
#include "files/index/paths.h"
#include "site/compile.h"

namespace {

namespace b = zar::base;
namespace s = zar::site;
namespace f = zar::files;
using Clock = std::chrono::steady_clock;

constexpr const char* kTemplate = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title></title>
  <link rel="stylesheet" href="site.css">
</head>
<body>
  <nav><a data-each="menu" href="#">Page</a></nav>
  <header data-slot="hero"></header>
  <main data-slot="body"></main>
  <p data-slot="caption"></p>
</body>
</html>
)";

constexpr const char* kLayout = R"({"title":"Bench","kind":"html",
 "slots":[{"id":"hero","type":"file"},{"id":"body","type":"file"},{"id":"caption","type":"text"}],
 "assets":[{"role":"template","file":"layouts/site.html"},{"role":"stylesheet","file":"layouts/site.css"}],
 "each":[{"id":"menu","source":"nav"}]})";

std::string markdownText(int i) {
  return fmt::format(
      "## Post {0}\n\nThis is *post* number **{0}**, written for the benchmark. It has a "
      "[link](https://example.org/{0})"
      " and some `code`.\n\n- first point of {0}\n- second point\n- third point\n\n> A quote that spans a line.\n\n"
      "| a | b |\n|---|---|\n| {0} | {1} |\n\nA closing paragraph with enough words to look like prose, so that the "
      "converter has real text to walk through on every page of the site.\n",
      i, i * 7);
}

bool write(const std::string& path, std::string_view data) {
  if (!b::MkdirAll(b::Dir(path))) return false;
  return b::WriteFileAtomic(path, data).has_value();
}

bool makeProject(const std::string& root, int articles) {
  if (!write(root + "/.zevarizov/.keep", "")) return false;
  if (!write(root + "/layouts/site.html", kTemplate) || !write(root + "/layouts/site.css", "body{margin:0}") ||
      !write(root + "/layouts/site.layout", kLayout)) {
    return false;
  }
  for (int i = 0; i < articles; ++i) {
    std::string md = markdownText(i);
    std::string quoted;
    zar::json::AppendQuoted(quoted, md);
    std::string doc = fmt::format(
        R"({{"title":"Post {0}","published":"20{1:02}-{2:02}-{3:02}","status":"published","tags":["t{4}","t{5}"],)"
        R"("blocks":[{{"type":"text","text":{6}}}]}})",
        i, 10 + i % 15, 1 + i % 12, 1 + i % 28, i % 10, (i / 10) % 10, quoted);
    if (!write(fmt::format("{}/posts/{:03}/post-{}.article", root, i % 100, i), doc)) return false;
  }
  return write(root + "/site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home","layout":{"file":"layouts/site.layout"},
     "slots":{"caption":{"text":"A generated site"}}},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","layout":{"file":"layouts/site.layout"},
     "collect":{"folder":"posts","facets":["tags"]}}]})");
}

// An article read as the engine's document cache would hand it over: the bytes once,
// parsed. (The shared document reader zero-fills its whole size limit per read, which
// would swamp both sides of the comparison.)
zar::Result<f::Article> readArticle(const std::string& root, std::string_view rel) {
  std::string bytes = ZAR_TRY(b::ReadFileLimited(f::AbsFromRel(root, rel), size_t{4} << 20));
  return f::ParseArticle(bytes);
}

// The callbacks the engine gives a compile, over the project's files.
s::CompileOpts options(const std::string& root) {
  s::CompileOpts o;
  o.ResolvePath = [root](std::string_view path) -> zar::Result<std::string> {
    auto parsed = f::ParseZarPath(path);
    if (!parsed || parsed->Volume != "home") return std::string();
    return f::AbsFromRel(root, parsed->Rel);
  };
  o.RenderDoc = [root](std::string_view path) -> zar::Result<std::string> {
    auto parsed = ZAR_TRY(f::ParseZarPath(path));
    f::Article a = ZAR_TRY(readArticle(root, parsed.Rel));
    std::string html = "<article>";
    if (a.Blocks) {
      for (const f::ArticleBlock& blk : *a.Blocks) html += zar::doctypes::ConvertMarkdown(blk.Text).value_or("");
    }
    return html + "</article>";
  };
  o.ListDocs = [root](const s::CollectQuery& q) -> zar::Result<std::vector<s::CollectDoc>> {
    std::vector<s::CollectDoc> docs;
    b::Walk(root + "/" + q.Folder, [&](const std::string& abs, const b::DirEntry& e, const zar::Error*) {
      if (e.IsDir()) return b::WalkAction::Continue;
      auto rel = f::RelSlash(root, abs);
      if (!rel || !f::IsArticle(*rel)) return b::WalkAction::Continue;
      auto a = readArticle(root, *rel);
      if (!a) return b::WalkAction::Continue;
      s::CollectDoc d;
      d.Path = f::FormatZarPath("home", *rel);
      d.Title = a->Title;
      d.Values["published"] = zar::json::Value(a->Published);
      zar::json::Value::Array tags;
      if (a->Tags) {
        for (const std::string& t : *a->Tags) tags.emplace_back(t);
      }
      d.Values["tags"] = zar::json::Value(std::move(tags));
      docs.push_back(std::move(d));
      return b::WalkAction::Continue;
    });
    return docs;
  };
  return o;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// User and system time of this process so far: on a shared machine the wall time of a
// file-heavy run mostly measures the disk's other users.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads every article and converts its text with cmark-gfm; returns the bytes made.
size_t markdownFloor(const std::string& root) {
  size_t bytes = 0;
  b::Walk(root + "/posts", [&](const std::string& abs, const b::DirEntry& e, const zar::Error*) {
    if (e.IsDir()) return b::WalkAction::Continue;
    auto rel = f::RelSlash(root, abs);
    if (!rel) return b::WalkAction::Continue;
    auto a = readArticle(root, *rel);
    if (!a || !a->Blocks) return b::WalkAction::Continue;
    for (const f::ArticleBlock& blk : *a->Blocks) {
      char* html = cmark_markdown_to_html(blk.Text.data(), blk.Text.size(), CMARK_OPT_DEFAULT);
      bytes += std::char_traits<char>::length(html);
      std::free(html);
    }
    return b::WalkAction::Continue;
  });
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 2000;
  int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (articles < 1 || reps < 1) {
    std::fprintf(stderr, "usage: site_compile_bench [ARTICLES>=1] [REPS>=1]\n");
    return 2;
  }
  std::vector<double> cold, warm, floor, cold_cpu, warm_cpu, floor_cpu;
  size_t pages = 0;
  for (int r = 0; r < reps; ++r) {
    auto dir = b::MakeTempDir("zar-site-bench-");
    if (!dir || !makeProject(*dir, articles)) {
      std::fprintf(stderr, "could not generate the project\n");
      return 1;
    }
    s::CompileOpts opts = options(*dir);
    auto t0 = Clock::now();
    double c0 = cpuSeconds();
    auto first = s::Compile(*dir, opts);
    cold.push_back(seconds(t0));
    cold_cpu.push_back(cpuSeconds() - c0);
    if (!first) {
      std::fprintf(stderr, "compile: %s\n", first.error().Message().c_str());
      return 1;
    }
    pages = first->Pages.size();
    t0 = Clock::now();
    c0 = cpuSeconds();
    auto second = s::Compile(*dir, opts);
    warm.push_back(seconds(t0));
    warm_cpu.push_back(cpuSeconds() - c0);
    if (!second) {
      std::fprintf(stderr, "compile: %s\n", second.error().Message().c_str());
      return 1;
    }
    t0 = Clock::now();
    c0 = cpuSeconds();
    size_t made = markdownFloor(*dir);
    floor.push_back(seconds(t0));
    floor_cpu.push_back(cpuSeconds() - c0);
    if (made == 0) return 1;
    (void)b::RemoveAll(*dir);
  }
  double fl = median(floor), fl_cpu = median(floor_cpu);
  std::printf("site of %d articles, %zu pages written (median of %d)\n", articles, pages, reps);
  std::printf("%-30s %9s %9s %9s %11s\n", "", "wall s", "cpu s", "pages/s", "cpu / floor");
  auto row = [&](const char* name, double wall, double cpu) {
    std::printf("%-30s %9.3f %9.3f %9.0f %10.1fx\n", name, wall, cpu, pages / wall, cpu / fl_cpu);
  };
  row("compile, cold", median(cold), median(cold_cpu));
  row("compile, nothing changed", median(warm), median(warm_cpu));
  std::printf("%-30s %9.3f %9.3f %9.0f %10s\n", "cmark-gfm over the articles", fl, fl_cpu, articles / fl, "1.0x");
  return 0;
}
