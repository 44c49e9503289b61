// Meaning search through the engine beside the sqlite3 shell, in one run: a project whose
// index over the whole project holds 50,000 chunks embedded with the built-in model;
// 500 SearchVectors calls (k 20) in one process (each opens the index, resolves its
// model, encodes the query and runs the KNN join), against the same 500 KNN statements
// with the query vectors computed beforehand, typed into one shell session that loads
// vec0 once. Reported in microseconds per query: the engine's whole call, the encoding
// part of it (the same 500 queries encoded alone), and the shell's statement; the ratio
// is the engine's time over the shell's (goal: at most 1.5).
// Printed as `row | label | zar | peer | ratio | goal |`. Needs the sqlite3 shell.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/sqlite.h"
#include "embed/encode.h"
#include "vectors/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;
namespace sq = base::sqlite;

constexpr int kChunks = 50000;
constexpr int kChunksPerFile = 10;
constexpr int kQueries = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_search_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "river", "mountain", "garden", "engine", "letter", "music", "winter", "harbor", "pencil", "kitchen",
      "forest", "window", "doctor", "market", "planet", "silver", "bridge", "candle", "island", "summer",
      "teacher", "camera", "rabbit", "castle", "violin", "desert", "shadow", "butter", "pepper", "ladder"};
  return w;
}

std::string sentence(std::mt19937& rng, int n) {
  std::uniform_int_distribution<size_t> pick(0, words().size() - 1);
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + words()[pick(rng)];
  return s;
}

std::string vec0ForShell() {
  auto ext = sq::VectorExtensionPath();
  if (!ext) die("vec0.so: " + ext.error().Message());
  std::string so = *ext;
  if (so.ends_with(".so")) so.resize(so.size() - 3);
  return so;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  std::mt19937 rng(7);
  const std::string root = *base::MakeTempDir("zar-vectors-search-bench-");
  if (!base::MkdirAll(root + "/.zevarizov")) die("project");
  auto opened = app::Engine::Open(root);
  if (!opened) die("open: " + opened.error().Message());
  app::Engine& e = **opened;
  app::ProjectVectors& v = e.Vectors();
  auto meta = v.CreateVectorIndex(base::Context::Background(), "", "all", "");
  if (!meta) die("create: " + meta.error().Message());
  auto enc = v.resolveEncoder(meta->Model);
  if (!enc) die("encoder: " + enc.error().Message());

  std::fprintf(stderr, "embedding %d chunks\n", kChunks);
  {
    auto st = vectors::Store::Open(root, meta->ID);
    if (!st) die("open index: " + st.error().Message());
    for (int f = 0; f * kChunksPerFile < kChunks; ++f) {
      std::vector<vectors::Chunk> chunks;
      std::vector<std::vector<float>> vecs;
      for (int i = 0; i < kChunksPerFile; ++i) {
        chunks.push_back({i, sentence(rng, 12)});
        vecs.push_back((*enc)->EncodeText(chunks.back().Text).value());
      }
      if (!(*st)->ReplaceSourceWithHash("@home/f" + std::to_string(f) + ".txt", 1, base::Time::FromUnix(1), "h", chunks,
                                        vecs)) {
        die("fill");
      }
    }
    (void)(*st)->Close();
  }

  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) queries.push_back(sentence(rng, 3));
  std::string script = ".load " + vec0ForShell() + " sqlite3_vec_init\n";
  for (const std::string& q : queries) {
    script +=
        "SELECT chunks.text, chunks.ordinal, sources.path, chunk_vectors.distance\n"
        "FROM chunk_vectors\n"
        "JOIN chunks ON chunks.id = chunk_vectors.rowid\n"
        "JOIN sources ON sources.id = chunks.source_id\n"
        "WHERE chunk_vectors.embedding MATCH '" + embed::VectorJSON((*enc)->EncodeText(q).value()) + "'\n"
        "AND chunk_vectors.k = 20\n"
        "ORDER BY distance;\n";
  }
  const std::string scriptPath = root + "/search.sql";
  if (!base::WriteFileAtomic(scriptPath, script)) die("script");

  // One warm-up each, so both sides start with the file in the page cache.
  (void)v.SearchVectors(base::Context::Background(), meta->ID, queries[0], 20, {});
  auto t0 = Clock::now();
  for (const std::string& q : queries) {
    auto hits = v.SearchVectors(base::Context::Background(), meta->ID, q, 20, {});
    if (!hits || hits->size() != 20) die("search: " + (hits ? std::to_string(hits->size()) : hits.error().Message()));
  }
  auto t1 = Clock::now();
  for (const std::string& q : queries) {
    if (!(*enc)->EncodeText(q)) die("encode");
  }
  auto t2 = Clock::now();
  const std::string cmd = "sqlite3 '" + vectors::FilePath(root, meta->ID) + "' < '" + scriptPath + "' > /dev/null";
  auto t3 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("sqlite3");
  auto t4 = Clock::now();
  const double ours = seconds(t1 - t0) / kQueries * 1e6, encoding = seconds(t2 - t1) / kQueries * 1e6,
               peer = seconds(t4 - t3) / kQueries * 1e6;
  std::printf("row | SearchVectors k 20 x%d, %d chunks (encoding %.0f us, search %.0f us) | %.0f us/query | "
              "%.0f us/query (sqlite3) | %.2fx | <= 1.5x |\n",
              kQueries, kChunks, encoding, ours - encoding, ours, peer, ours / peer);
  (void)e.Close();
  (void)base::RemoveAll(root);
  return 0;
}
