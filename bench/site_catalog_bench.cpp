// Catalogue writes of one site compile side by side: the same synthetic site (a home
// page, a blog listing, items with three facets each and the facet pages of one key)
// written once in one transaction per tree and once with every statement committing by
// itself, each into a fresh catalogue in the same folder. Both runs issue the same
// statements: the compile's put per page, then setMeta and the facet rows per item
// and the noindex flag per facet page.
//
//   site_catalog_bench [PAGES] [REPS]     defaults 2000 and 3
//
// The folder is a fresh one under $TMPDIR (or /tmp): point TMPDIR at the disk that
// exports live on, since the per-statement run pays two syncs per statement there.
// Prints the median of REPS runs of each and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "site/catalog.h"

namespace {

namespace b = zar::base;
namespace s = zar::site;
using Clock = std::chrono::steady_clock;

struct synthPage {
  s::CatalogPage page;
  std::string text;
  std::vector<s::CatalogFacet> facets;  // written after the row, as the collection compile does
};

std::vector<synthPage> synthSite(int pages) {
  const int facet_pages = std::max(1, pages / 20);
  const int items = std::max(1, pages - 2 - facet_pages);
  std::vector<synthPage> out;
  auto add = [&](std::string id, std::string kind, std::string title) {
    synthPage p;
    p.page.ID = id;
    p.page.Path = s::canonURL(id);
    p.page.Title = std::move(title);
    p.page.Kind = std::move(kind);
    p.page.Collection = p.page.Kind == "page" ? "" : "blog";
    p.page.Fragment = "_bundle/fragments/" + id + ".json";
    p.page.Chrome = "_bundle/chrome/default.html";
    p.page.Menu = p.page.Kind == "page" || p.page.Kind == "listing";
    out.push_back(std::move(p));
    return &out.back();
  };
  out.reserve(static_cast<size_t>(pages));
  add("", "page", "Home")->text = "Welcome to the synthetic site.";
  for (int i = 0; i < items; ++i) {
    synthPage* p = add(fmt::format("blog/post-{}", i), "item", fmt::format("Post number {}", i));
    p->page.Source = fmt::format("posts/{}/post-{}.article", i % 40, i);
    p->text = fmt::format(
        "Post {} tells of a journey through the valley, the café by the river and the long road "
        "home; words alpha beta gamma delta {} epsilon {}.",
        i, i * 7, i % 13);
    p->facets = {{"tags", fmt::format("tag{}", i % facet_pages)}, {"published", fmt::format("{}", 2000 + i % 25)},
                 {"authors", fmt::format("author{}", i % 9)}};
  }
  for (int i = 0; i < facet_pages; ++i) {
    add(fmt::format("blog/tags/tag{}", i), "facet", fmt::format("Blog · tag{}", i));
  }
  add("blog", "listing", "Blog")->text = "All posts.";
  return out;
}

double writeOnce(const std::string& dir, const std::vector<synthPage>& site, s::catalogCommits commits) {
  auto start = Clock::now();
  auto cat = s::openCatalogWrite(dir, commits);
  if (!cat) {
    std::fprintf(stderr, "open: %s\n", cat.error().Message().c_str());
    std::exit(1);
  }
  auto check = [](const zar::Status& st) {
    if (!st) {
      std::fprintf(stderr, "write: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
  };
  int ord = 0;
  for (const synthPage& p : site) {
    check((*cat)->put(p.text, p.page));
    if (p.page.Kind == "item") {
      check((*cat)->setMeta(p.page.ID, "2024-05-01", "", ++ord));
      check((*cat)->replaceItemFacets(p.page.ID, p.facets));
    } else if (p.page.Kind == "facet") {
      check((*cat)->markNoIndex(p.page.ID, false));
    }
  }
  check((*cat)->Close());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (pages < 4 || reps < 1) {
    std::fprintf(stderr, "usage: site_catalog_bench [PAGES>=4] [REPS>=1]\n");
    return 2;
  }
  auto dir = b::MakeTempDir("zar-catalog-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().Message().c_str());
    return 1;
  }
  std::vector<synthPage> site = synthSite(pages);
  std::vector<double> tree, statement;
  for (int r = 0; r < reps; ++r) {
    tree.push_back(writeOnce(*dir, site, s::catalogCommits::perTree));
    statement.push_back(writeOnce(*dir, site, s::catalogCommits::perStatement));
  }
  double t = median(tree);
  double st = median(statement);
  std::printf("catalogue writes of %zu pages in %s (median of %d)\n", site.size(), dir->c_str(), reps);
  std::printf("%-28s %10.3f s  %8.0f pages/s\n", "one transaction per tree", t, site.size() / t);
  std::printf("%-28s %10.3f s  %8.0f pages/s\n", "commit per statement", st, site.size() / st);
  std::printf("ratio (per statement / per tree): %.1fx\n", st / t);
  (void)b::RemoveAll(*dir);
  return 0;
}
