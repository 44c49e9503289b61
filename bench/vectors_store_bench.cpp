// The vector store beside the sqlite3 shell with the same vec0.so, in one run:
//  - Store::Search (k 20) 500 times in one process, against the same 500 KNN statements
//    (join included) typed into one shell session that loads vec0 once, on indexes of
//    10,000 and 200,000 chunks of dimension 256;
//  - ReplaceSourceWithHash of 2,000 files of 5 chunks, against the same inserts run by
//    the shell, one transaction per file, each side on a fresh index;
//  - RewriteZarVolumePrefix (a volume rename) over an index of 100,000 sources, half of
//    them in the renamed volume, against the same rewrite as one UPDATE in the shell,
//    each side on its own copy of the same file, best of 3 rounds.
// With arguments only the named rows run: search, replace, rename.
// Printed as `row | label | zar | peer | ratio | - |`; the ratio is peer time over ours
// (above 1: we are faster). Needs the sqlite3 shell (scripts/deps.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/sqlite.h"
#include "embed/encode.h"
#include "vectors/migrate.h"
#include "vectors/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;
namespace sq = base::sqlite;

constexpr int kDim = 256;
constexpr int kQueries = 500;
constexpr int kFiles = 2000;
constexpr int kChunksPerFile = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_store_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<float> randomVec(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  for (auto& x : v) x = n(rng);
  vectors::Normalize(v);
  return v;
}

std::string vec0ForShell() {
  auto ext = sq::VectorExtensionPath();
  if (!ext) die("vec0.so: " + ext.error().Message());
  std::string so = *ext;
  if (so.ends_with(".so")) so.resize(so.size() - 3);
  return so;
}

// Seconds the shell takes to run script on file, output discarded.
double timeShell(const std::string& file, const std::string& script_path) {
  std::string cmd = "sqlite3 '" + file + "' < '" + script_path + "' > /dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("sqlite3 failed on " + script_path);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) die("write " + path);
}

std::shared_ptr<vectors::Store> create(const std::string& root, const std::string& id) {
  auto s = vectors::Store::Create(root, vectors::Meta{.ID = id, .Dim = kDim});
  if (!s) die("create: " + s.error().Message());
  return *s;
}

// chunks chunks in files of 5, written in one transaction on a connection of its own
// (the rows are what ReplaceSourceWithHash writes; only the filling is batched).
void fill(const std::string& file, int chunks, std::mt19937& rng) {
  sq::OpenOptions opts;
  opts.vectors = true;
  auto c = sq::Conn::Open(file, opts);
  if (!c) die("open: " + c.error().Message());
  auto tx = sq::Tx::Begin(*c);
  if (!tx) die("begin");
  for (int f = 0; f * kChunksPerFile < chunks; ++f) {
    if (!c->Run("INSERT INTO sources(path, size, mtime, chunks, hash) VALUES(?, 1, '2026-01-01T00:00:00Z', ?, '')",
                "@home/f" + std::to_string(f) + ".txt", kChunksPerFile)) {
      die("fill source");
    }
    int64_t sid = c->LastInsertRowid();
    for (int i = 0; i < kChunksPerFile; ++i) {
      if (!c->Run("INSERT INTO chunks(source_id, ordinal, text) VALUES(?, ?, ?)", sid, i, "chunk " + std::to_string(i)) ||
          !c->Run("INSERT INTO chunk_vectors(rowid, embedding) VALUES(?, ?)", c->LastInsertRowid(),
                  embed::VectorJSON(randomVec(rng)))) {
        die("fill chunk");
      }
    }
  }
  if (!tx->Commit()) die("commit");
}

void searchRow(const std::string& dir, int chunks, std::mt19937& rng) {
  const std::string id = "s" + std::to_string(chunks);
  const std::string file = vectors::FilePath(dir, id);
  (void)create(dir, id)->Close();
  std::fprintf(stderr, "filling %d chunks\n", chunks);
  fill(file, chunks, rng);
  std::fprintf(stderr, "searching\n");
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < kQueries; ++i) queries.push_back(randomVec(rng));

  std::string script = ".load " + vec0ForShell() + " sqlite3_vec_init\n";
  for (const auto& q : queries) {
    script +=
        "SELECT chunks.text, chunks.ordinal, sources.path, chunk_vectors.distance\n"
        "FROM chunk_vectors\n"
        "JOIN chunks ON chunks.id = chunk_vectors.rowid\n"
        "JOIN sources ON sources.id = chunks.source_id\n"
        "WHERE chunk_vectors.embedding MATCH '" + embed::VectorJSON(q) + "'\n"
        "AND chunk_vectors.k = 20\n"
        "ORDER BY distance;\n";
  }
  const std::string script_path = dir + "/search-" + id + ".sql";
  writeText(script_path, script);

  auto store = vectors::Store::OpenForUpdate(dir, id);
  if (!store) die("open: " + store.error().Message());
  // One warm-up query each, so both sides start with the file in the page cache.
  (void)(*store)->Search(queries[0], 20);
  auto start = Clock::now();
  for (const auto& q : queries) {
    auto hits = (*store)->Search(q, 20);
    if (!hits || hits->size() != 20) die("search");
  }
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  double peer = timeShell(file, script_path);
  std::printf("row | Search k 20 x%d, %d chunks dim %d | %.0f us/query | %.0f us/query (sqlite3) | %.2fx | - |\n",
              kQueries, chunks, kDim, ours / kQueries * 1e6, peer / kQueries * 1e6, peer / ours);
  (void)(*store)->Close();
}

std::string hexBlob(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out += fmt::format("{:02X}", (bits >> (8 * b)) & 0xff);
  }
  return out;
}

void replaceRow(const std::string& dir, std::mt19937& rng) {
  struct File {
    std::string path;
    std::vector<vectors::Chunk> chunks;
    std::vector<std::vector<float>> vecs;
  };
  std::vector<File> files;
  for (int f = 0; f < kFiles; ++f) {
    File file{"@home/docs/f" + std::to_string(f) + ".txt", {}, {}};
    for (int i = 0; i < kChunksPerFile; ++i) {
      file.chunks.push_back({i, "chunk " + std::to_string(i) + " of file " + std::to_string(f)});
      file.vecs.push_back(randomVec(rng));
    }
    files.push_back(std::move(file));
  }

  std::string script = ".load " + vec0ForShell() + " sqlite3_vec_init\n";
  for (const auto& f : files) {
    auto mean = embed::Mean(f.vecs).value();
    vectors::Normalize(mean);
    script += "BEGIN IMMEDIATE;\n";
    script += "INSERT INTO sources(path, size, mtime, chunks, hash) VALUES('" + f.path +
              "', 100, '2026-01-01T00:00:00Z', 5, 'h');\n";
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      script += "INSERT INTO chunks(source_id, ordinal, text) VALUES((SELECT id FROM sources WHERE path = '" + f.path +
                "'), " + std::to_string(f.chunks[i].Ordinal) + ", '" + f.chunks[i].Text + "');\n";
      script += "INSERT INTO chunk_vectors(rowid, embedding) VALUES(last_insert_rowid(), '" +
                embed::VectorJSON(f.vecs[i]) + "');\n";
    }
    script += "INSERT INTO file_means(path, embedding) VALUES('" + f.path + "', X'" + hexBlob(mean) +
              "') ON CONFLICT(path) DO UPDATE SET embedding = excluded.embedding;\n";
    script += "COMMIT;\n";
  }
  const std::string script_path = dir + "/replace.sql";
  writeText(script_path, script);

  auto ours_store = create(dir, "ours");
  auto mtime = base::Time::FromUnix(1767225600);
  auto start = Clock::now();
  for (const auto& f : files) {
    if (!ours_store->ReplaceSourceWithHash(f.path, 100, mtime, "h", f.chunks, f.vecs)) die("replace");
  }
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  (void)ours_store->Close();
  (void)create(dir, "peer")->Close();
  double peer = timeShell(vectors::FilePath(dir, "peer"), script_path);
  std::printf("row | ReplaceSourceWithHash %d files x %d chunks dim %d | %.0f files/s | %.0f files/s (sqlite3) | %.2fx | - |\n",
              kFiles, kChunksPerFile, kDim, kFiles / ours, kFiles / peer, peer / ours);
}

constexpr int kRenameSources = 100000;
constexpr int kRenameRounds = 3;

// An index of kRenameSources sources, every other one in the volume photos.
void fillRename(const std::string& root) {
  (void)create(root, "rename")->Close();
  auto c = sq::Conn::Open(vectors::FilePath(root, "rename"));
  if (!c) die("open: " + c.error().Message());
  auto tx = sq::Tx::Begin(*c);
  if (!tx) die("begin");
  for (int i = 0; i < kRenameSources; ++i) {
    std::string path = i % 2 ? fmt::format("@photos/{}/img{}.jpg", i % 97, i) : fmt::format("@home/docs/f{}.txt", i);
    if (!c->Run("INSERT INTO sources(path, size, mtime, chunks, hash) VALUES(?, 1, '2026-01-01T00:00:00Z', 1, '')",
                path)) {
      die("fill source");
    }
  }
  if (!tx->Commit()) die("commit");
  if (!c->Close()) die("close");
}

int64_t countPics(const std::string& file) {
  auto c = sq::Conn::Open(file);
  if (!c) die("open: " + c.error().Message());
  auto st = c->Prepare("SELECT COUNT(*) FROM sources WHERE path LIKE '@pics/%'");
  if (!st || !st->Step().value_or(false)) die("count");
  return st->Int64(0);
}

void renameRow(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string seed = dir + "/rename-seed";
  std::fprintf(stderr, "filling %d sources\n", kRenameSources);
  fillRename(seed);
  const std::string script_path = dir + "/rename.sql";
  writeText(script_path,
            "UPDATE sources SET path = '@pics' || substr(path, 8) "
            "WHERE path = '@photos' OR path LIKE '@photos/%' ESCAPE '\\';\n");
  double ours = 1e9, peer = 1e9;
  for (int round = 0; round < kRenameRounds; ++round) {
    for (const char* side : {"ours", "peer"}) {
      const std::string root = dir + "/rename-" + side;
      fs::remove_all(root);
      fs::create_directories(vectors::Dir(root));
      fs::copy_file(vectors::FilePath(seed, "rename"), vectors::FilePath(root, "rename"));
      double took = 0;
      if (std::string(side) == "ours") {
        auto start = Clock::now();
        auto r = vectors::RewriteZarVolumePrefix(root, "photos", "pics");
        took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!r.status || r.Count != kRenameSources / 2) die("rename");
        ours = std::min(ours, took);
      } else {
        took = timeShell(vectors::FilePath(root, "rename"), script_path);
        peer = std::min(peer, took);
      }
      if (countPics(vectors::FilePath(root, "rename")) != kRenameSources / 2) die(std::string("rename result ") + side);
    }
  }
  std::printf("row | RewriteZarVolumePrefix %d sources, %d moved, best of %d | %.1f ms | %.1f ms (sqlite3) | %.2fx | - |\n",
              kRenameSources, kRenameSources / 2, kRenameRounds, ours * 1e3, peer * 1e3, peer / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / ("zar-vectors-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937 rng(1);
  auto wanted = [&](std::string_view row) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (row == argv[i]) return true;
    }
    return false;
  };
  if (wanted("search")) {
    searchRow(dir.string(), 10000, rng);
    searchRow(dir.string(), 200000, rng);
  }
  if (wanted("replace")) replaceRow(dir.string(), rng);
  if (wanted("rename")) renameRow(dir.string());
  std::filesystem::remove_all(dir);
  return 0;
}
