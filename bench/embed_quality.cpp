// Search quality of the built-in text model on hand-written paraphrase queries: every
// document is the mean of its chunk vectors, every query is encoded alone, documents
// are ranked by cosine, and recall@5 is the share of queries whose document is among
// the first five. bench/embed_quality.sh runs it beside FTS5 and a Word2Vec reference.
// Usage: embed_quality <fixture dir> [<model.zyrvec>]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "base/fsutil.h"
#include "embed/builtin.h"
#include "embed/encode.h"
#include "vectors/chunk.h"

namespace {

std::vector<std::pair<std::string, std::string>> readTSV(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zar;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: embed_quality <fixture dir> [<model.zyrvec>]\n");
    return 2;
  }
  const std::string dir = argv[1];
  Result<embed::ModelPtr> model = argc == 3 ? [&]() -> Result<embed::ModelPtr> {
    auto bytes = ZAR_TRY(base::ReadFileLimited(argv[2], size_t{1} << 30));
    return embed::Load(std::move(bytes), "generated");
  }() : embed::BuiltIn();
  if (!model) {
    std::fprintf(stderr, "embed_quality: %s\n", model.error().Message().c_str());
    return 1;
  }
  const embed::Model* m = model->get();
  auto docs = readTSV(dir + "/docs.tsv");
  auto queries = readTSV(dir + "/queries.tsv");
  if (docs.empty() || queries.empty()) {
    std::fprintf(stderr, "embed_quality: no documents or queries under %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::vector<float>> doc_vecs;
  for (const auto& [id, text] : docs) {
    std::vector<std::vector<float>> chunks;
    for (const auto& c : vectors::ChunkText(id + ".txt", text)) chunks.push_back(embed::Encode(m, c.Text));
    doc_vecs.push_back(embed::Mean(chunks).value_or(std::vector<float>(static_cast<size_t>(m->Dim), 0.0f)));
  }
  int found = 0;
  double reciprocal = 0;
  for (const auto& [want, text] : queries) {
    auto q = embed::Encode(m, text);
    std::vector<std::pair<double, size_t>> ranked;
    for (size_t i = 0; i < docs.size(); ++i) ranked.emplace_back(embed::Cosine(q, doc_vecs[i]), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    size_t rank = 0;
    while (rank < ranked.size() && docs[ranked[rank].second].first != want) ++rank;
    if (rank < ranked.size()) reciprocal += 1.0 / static_cast<double>(rank + 1);
    if (rank < 5) {
      ++found;
    } else {
      std::fprintf(stderr, "missed %s (rank %zu): %s\n", want.c_str(), rank + 1, text.c_str());
    }
  }
  // How far apart unrelated texts lie: the median cosine over all pairs of documents.
  // Near 1 every file looks like every other, and the features that cut at a
  // similarity (tag suggestions, the graph) cannot tell them apart.
  std::vector<double> pairs;
  for (size_t i = 0; i < doc_vecs.size(); ++i) {
    for (size_t j = i + 1; j < doc_vecs.size(); ++j) pairs.push_back(embed::Cosine(doc_vecs[i], doc_vecs[j]));
  }
  std::sort(pairs.begin(), pairs.end());
  // Recall at five is often full; where the document lands inside the five still tells
  // two models apart.
  std::fprintf(stderr, "mean reciprocal rank %.3f\n", reciprocal / static_cast<double>(queries.size()));
  std::fprintf(stderr, "median cosine of document pairs %.3f\n", pairs.empty() ? 0.0 : pairs[pairs.size() / 2]);
  std::printf("recall@5 %.3f (%d of %zu)\n", static_cast<double>(found) / static_cast<double>(queries.size()), found,
              queries.size());
  return 0;
}
