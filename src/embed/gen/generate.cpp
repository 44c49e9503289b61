// Build-time generator of the built-in text model: reads the English lexical
// database (one document per synonym set: its words, definition and examples, and
// the words of its broader and similar sets), tokenizes it with the encoder's own
// tokenizer, weights word-by-document counts by positive PMI and reduces them to
// 256 dimensions with a randomised truncated SVD; the rows are then centred and the
// directions every text shares are taken out, so that unrelated texts score low.
// Single-threaded, seeded and in a fixed order, so every run makes the same bytes.
// Usage: generate <database dir> <out.zyrvec> [<corpus.txt>]
// The corpus file, when named, receives the documents one a line: the quality
// benchmark trains its reference model on exactly this text.
//        generate --index <model.zyrvec> <out.index>
// writes the image's token index (Model::Index, native 32-bit integers), which the
// executable carries beside the image.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "embed/encode.h"
#include "embed/model.h"

namespace {

constexpr int kDim = 256;
constexpr size_t kVocab = 30000;
// The weight left to tokens of little meaning (shapeWeight).
constexpr double kShapeWeight = 0.05;
// Directions every text shares, besides the mean, taken out of the rows.
constexpr int kCommonDirections = 2;

struct Synset {
  std::vector<std::string> words;
  std::vector<std::pair<char, std::string>> related;  // (pos, offset)
  std::string gloss;
};

std::string clean(std::string w) {
  if (auto p = w.find('('); p != std::string::npos) w.resize(p);  // adjective markers
  std::replace(w.begin(), w.end(), '_', ' ');
  return w;
}

std::map<std::string, Synset> readAll(const std::string& dir, std::vector<std::string>& order) {
  std::map<std::string, Synset> sets;
  for (const char* name : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(dir + "/data." + name);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // the licence header
      auto bar = line.find(" | ");
      std::istringstream ss(line.substr(0, bar));
      std::string off, lex, type, cnt;
      ss >> off >> lex >> type >> cnt;
      char pos = type == "s" ? 'a' : type[0];
      Synset s;
      int n = std::stoi(cnt, nullptr, 16);
      for (int i = 0; i < n; ++i) {
        std::string w, id;
        ss >> w >> id;
        s.words.push_back(clean(w));
      }
      int p;
      ss >> p;
      for (int i = 0; i < p; ++i) {
        std::string sym, o, ps, st;
        ss >> sym >> o >> ps >> st;
        if (sym == "@" || sym == "@i" || sym == "&") s.related.emplace_back(ps == "s" ? 'a' : ps[0], o);
      }
      if (bar != std::string::npos) s.gloss = line.substr(bar + 3);
      std::string key = std::string(1, pos) + off;
      order.push_back(key);
      sets[key] = std::move(s);
    }
  }
  return sets;
}

// splitmix64, then Box-Muller: the same numbers with every standard library.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
  double gauss() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

// Tokens that say little of a text's subject on their own: digits (versions, dates,
// counts) and words or pieces of one or two letters. They are rare in the database, so
// its counts do not damp them, yet real files are full of them, and undamped they
// pull every file's mean the same way.
double shapeWeight(const std::string& token) {
  std::string_view t(token);
  if (t.starts_with("##")) t.remove_prefix(2);
  if (std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return kShapeWeight;
  if (t.size() <= 2) return kShapeWeight;
  return 1.0;
}

}  // namespace

int writeIndex(const char* image_path, const char* out_path) {
  std::ifstream in(image_path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = zar::embed::Load(std::move(image), "index");
  if (!m) {
    std::fprintf(stderr, "generate: %s: %s\n", image_path, m.error().Message().c_str());
    return 1;
  }
  const std::span<const int32_t> index = (*m)->Index();
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size_bytes()));
  if (!out) {
    std::fprintf(stderr, "generate: write %s failed\n", out_path);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  using namespace zar::embed;
  if (argc == 4 && std::string_view(argv[1]) == "--index") return writeIndex(argv[2], argv[3]);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: generate <database dir> <out.zyrvec> [<corpus.txt>]\n");
    return 2;
  }
  std::vector<std::string> order;
  auto sets = readAll(argv[1], order);
  if (sets.empty()) {
    std::fprintf(stderr, "generate: no synonym sets under %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> docs;
  docs.reserve(order.size());
  for (const auto& key : order) {
    const auto& s = sets[key];
    std::string d;
    for (const auto& w : s.words) d += w + " ";
    d += s.gloss;
    for (const auto& [pos, off] : s.related) {
      if (auto it = sets.find(std::string(1, pos) + off); it != sets.end()) {
        for (const auto& w : it->second.words) d += " " + w;
      }
    }
    docs.push_back(std::move(d));
  }
  if (argc == 4) {
    std::ofstream corpus(argv[3], std::ios::binary);
    for (const auto& d : docs) corpus << d << '\n';
    if (!corpus.flush()) {
      std::fprintf(stderr, "generate: write %s failed\n", argv[3]);
      return 1;
    }
  }

  // Vocabulary: special tokens, frequent whole words, then continuation pieces.
  std::unordered_map<std::string, uint64_t> freq;
  std::vector<std::vector<std::string>> words(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    words[i] = pretokenize(normalize(docs[i]));
    for (const auto& w : words[i]) ++freq[w];
  }
  std::vector<std::string> tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  std::vector<std::string> pieces;
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789")) {
    tokens.emplace_back(1, c);
    pieces.push_back(std::string("##") + c);
  }
  std::unordered_map<std::string, uint64_t> endings;
  for (const auto& [w, n] : freq) {
    for (size_t k = 2; k <= 6 && k < w.size(); ++k) endings["##" + w.substr(w.size() - k)] += n;
  }
  auto byCount = [](auto& m) {
    std::vector<std::pair<std::string, uint64_t>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return v;
  };
  for (const auto& [p, n] : byCount(endings)) {
    if (pieces.size() >= 6000) break;
    pieces.push_back(p);
  }
  std::unordered_map<std::string, bool> seen;
  for (const auto& t : tokens) seen[t] = true;
  for (const auto& [w, n] : byCount(freq)) {
    if (tokens.size() + pieces.size() >= kVocab) break;
    if (!seen[w]) {
      seen[w] = true;
      tokens.push_back(w);
    }
  }
  tokens.insert(tokens.end(), pieces.begin(), pieces.end());
  Model vm;
  vm.Tokens.assign(tokens.begin(), tokens.end());
  vm.IndexTokens();
  vm.unk = 1;

  // Token-by-document counts.
  const size_t V = tokens.size(), D = docs.size();
  std::vector<Eigen::Triplet<double>> trip;
  std::vector<double> rowSum(V, 0), colSum(D, 0);
  for (size_t d = 0; d < D; ++d) {
    std::map<int, double> c;
    for (const auto& w : words[d]) {
      for (int id : wordpiece(vm, w)) if (id >= 5) c[id] += 1;
    }
    for (const auto& [id, n] : c) {
      trip.emplace_back(id, static_cast<int>(d), n);
      rowSum[id] += n;
      colSum[d] += n;
    }
  }
  double total = 0;
  for (double x : rowSum) total += x;
  for (auto& t : trip) {
    double pmi = std::log(t.value() * total / (rowSum[t.row()] * colSum[t.col()]));
    t = Eigen::Triplet<double>(t.row(), t.col(), pmi > 0 ? pmi : 0);
  }
  Eigen::SparseMatrix<double> A(static_cast<Eigen::Index>(V), static_cast<Eigen::Index>(D));
  A.setFromTriplets(trip.begin(), trip.end());
  A.prune(0.0);

  // Randomised truncated SVD with two power iterations.
  const int k = kDim + 16;
  Rng rng{20240601};
  Eigen::MatrixXd omega(static_cast<Eigen::Index>(D), k);
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = 0; i < omega.rows(); ++i) omega(i, j) = rng.gauss();
  Eigen::MatrixXd Y = A * omega;
  for (int it = 0; it < 2; ++it) {
    Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(Y).householderQ() * Eigen::MatrixXd::Identity(Y.rows(), k);
    Eigen::MatrixXd Z = A.transpose() * Q;
    Y = A * Z;
  }
  Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(Y).householderQ() * Eigen::MatrixXd::Identity(Y.rows(), k);
  Eigen::MatrixXd B = Q.transpose() * A;  // k x D
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(B * B.transpose(), Eigen::ComputeFullU);
  Eigen::MatrixXd U = Q * svd.matrixU().leftCols(kDim);
  Eigen::VectorXd sv = svd.singularValues().head(kDim).cwiseSqrt();

  // Rows: U scaled by sqrt of the singular values, unit length, then damped for very
  // frequent tokens so that function words weigh little in a mean.
  std::vector<double> weight(V, 0.0);
  Eigen::MatrixXd R = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(V), kDim);
  for (size_t t = 5; t < V; ++t) {
    Eigen::VectorXd r = U.row(static_cast<Eigen::Index>(t)).transpose().cwiseProduct(sv);
    double n = r.norm();
    if (n == 0) continue;
    double p = rowSum[t] / total;
    weight[t] = 1e-4 / (1e-4 + p) * shapeWeight(tokens[t]);
    R.row(static_cast<Eigen::Index>(t)) = r.transpose() / n;
  }
  // A text's vector is the mean of its tokens' rows, so a long text's mean drifts
  // towards the rows' common direction and every two files look alike. That direction,
  // and the few next ones every text shares, are taken out: the mean and the top
  // principal directions of the rows as texts weigh them (how often each token occurs,
  // times its damping).
  {
    double wsum = 0;
    Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(kDim);
    for (size_t t = 5; t < V; ++t) {
      const double w = weight[t] * rowSum[t] / total;
      mean += w * R.row(static_cast<Eigen::Index>(t));
      wsum += w;
    }
    if (wsum > 0) mean /= wsum;
    Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(kDim, kDim);
    for (size_t t = 5; t < V; ++t) {
      if (weight[t] == 0) continue;
      R.row(static_cast<Eigen::Index>(t)) -= mean;
      const double w = weight[t] * rowSum[t] / total;
      cov += w * R.row(static_cast<Eigen::Index>(t)).transpose() * R.row(static_cast<Eigen::Index>(t));
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
    // Eigenvalues come in increasing order: the last columns are the top directions.
    const Eigen::MatrixXd top = eig.eigenvectors().rightCols(kCommonDirections);
    for (size_t t = 5; t < V; ++t) {
      if (weight[t] == 0) continue;
      auto row = R.row(static_cast<Eigen::Index>(t));
      row -= (row * top) * top.transpose();
    }
  }
  std::vector<float> matrix(V * kDim, 0.0f);
  for (size_t t = 5; t < V; ++t) {
    Eigen::RowVectorXd r = R.row(static_cast<Eigen::Index>(t));
    double n = r.norm();
    if (n == 0 || weight[t] == 0) continue;
    for (int j = 0; j < kDim; ++j) {
      matrix[t * kDim + j] = static_cast<float>(r(j) / n * weight[t]);
    }
  }
  std::ofstream out(argv[2], std::ios::binary);
  auto r = WriteZyrvec([&out](std::string_view b) -> zar::Result<void> {
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out) return zar::Fail("generate: write failed");
    return {};
  }, tokens, matrix, kDim);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
