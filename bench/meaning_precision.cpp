// Precision of meaning search beside word search over a real documentation tree: a
// project made by bench/meaning_precision.sh (a copy of the machine's package
// documentation under doc/, one folder a package), a vector index over doc/ built with
// the built-in model in this process, and paraphrase questions whose good answers are
// the files of named packages. Prints one line a question and the mean precision at ten
// of both searches.
//
//   meaning_precision PROJECT QUESTIONS.tsv [--show]
// --show also prints each question's ten meaning hits with their scores.
// QUESTIONS.tsv: a question, a tab, the packages whose files answer it (comma-separated).
// A question none of whose packages the machine has is passed over.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/search/project_search.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/query/listing.h"
#include "files/scan/scanner.h"

namespace {

constexpr int kTop = 10;

// The package folder of a hit: the segment after "doc/".
std::string packageOf(std::string_view path) {
  const size_t at = path.find("doc/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = path.substr(at + 4);
  return std::string(rest.substr(0, rest.find('/')));
}

double precision(const zar::files::Listing& l, const std::set<std::string>& good) {
  int hits = 0;
  for (size_t i = 0; i < l.Files.size() && i < kTop; ++i) hits += good.contains(packageOf(l.Files[i].Path)) ? 1 : 0;
  return static_cast<double>(hits) / kTop;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zar;
  const bool show = argc == 4 && std::string_view(argv[3]) == "--show";
  if (argc != 3 && !show) {
    std::fprintf(stderr, "usage: meaning_precision PROJECT QUESTIONS.tsv [--show]\n");
    return 2;
  }
  const std::string root = argv[1];
  auto opened = app::Engine::Open(root);
  if (!opened) {
    std::fprintf(stderr, "meaning_precision: open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<app::Engine> e = *opened;
  const base::Context ctx = base::Context::Background();
  if (auto scanned = e->Index().ScanVolumeWithOptions(ctx, "home"); !scanned.second) {
    std::fprintf(stderr, "meaning_precision: scan: %s\n", scanned.second.error().Message().c_str());
    return 1;
  }
  auto index = e->Vectors().CreateVectorIndex(ctx, "doc", "doc", "");
  if (!index) {
    std::fprintf(stderr, "meaning_precision: index: %s\n", index.error().Message().c_str());
    return 1;
  }
  auto built = e->Vectors().BuildVectorIndex(ctx, index->ID);
  if (!built) {
    std::fprintf(stderr, "meaning_precision: build: %s\n", built.error().Message().c_str());
    return 1;
  }
  std::set<std::string> present;
  if (auto dirs = base::ReadDir(base::Join(root, "doc"))) {
    for (const base::DirEntry& d : *dirs) present.insert(d.name);
  }
  std::ifstream in(argv[2]);
  std::string line;
  double meaning_sum = 0, words_sum = 0;
  int asked = 0;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    const std::string question = line.substr(0, tab);
    std::set<std::string> good;
    for (const std::string& p : base::Split(line.substr(tab + 1), ",")) {
      if (present.contains(p)) good.insert(p);
    }
    if (good.empty()) continue;
    files::BrowseOpts opts;
    opts.Limit = kTop;
    auto meaning = e->Search().SearchModeOpts(ctx, question, "meaning", "doc", {}, opts);
    auto words = e->Search().SearchModeOpts(ctx, question, "words", "", {}, opts);
    if (!meaning || !words) {
      std::fprintf(stderr, "meaning_precision: search %s: %s\n", question.c_str(),
                   (!meaning ? meaning.error() : words.error()).Message().c_str());
      return 1;
    }
    const double pm = precision(*meaning, good), pw = precision(*words, good);
    std::printf("question %-40s meaning %.1f words %.1f\n", question.c_str(), pm, pw);
    if (show) {
      for (const files::Record& r : meaning->Files) {
        std::printf("  %s %.3f %s\n", good.contains(packageOf(r.Path)) ? "+" : " ", r.Score, r.Path.c_str());
      }
    }
    meaning_sum += pm;
    words_sum += pw;
    ++asked;
  }
  (void)e->Close();
  if (asked == 0) {
    std::fprintf(stderr, "meaning_precision: no question has a package on this machine\n");
    return 1;
  }
  std::printf("precision@10 meaning %.3f words %.3f (%d questions, %lld files)\n", meaning_sum / asked,
              words_sum / asked, asked, static_cast<long long>(built->Sources));
  return 0;
}
