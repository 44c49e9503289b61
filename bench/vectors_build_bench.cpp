// A full vector index build through the engine beside a bare embedding loop, in one run
// on the same scanned tree: a copy of the system's documentation folder (SOURCES
// overrides it), one index over the whole project with the built-in model and the
// default workers. The bare loop takes the same records on the same number of threads,
// reads the same full-text bodies, runs ChunkText and the encoder and writes nothing.
// Rounds alternate (ROUNDS, default 5; each build starts from a fresh index) and the
// best of each side counts. Goal: the build's chunks/s at least 0.5x the loop's. Each
// round's build is followed by a bare vec0 insert of that build's own vectors, read back
// beforehand, in one transaction, and that row gives the medians of both sides and of
// the rounds' ratios, with the ratios' range (goal: within 1.3x). Then an unchanged build
// (every file skipped) beside the sqlite3 shell counting the same rows: the file index's
// records and the index's sources. Goal: within 3x.
// Run it as is (all processors) and under `taskset -c 0,1` (2 processors).
// Printed as `row | label | zar | peer | ratio | goal |`. Needs cp and the sqlite3 shell.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/core/core.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "vectors/chunk.h"
#include "vectors/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_build_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pass {
  double secs = 1e300;
  int64_t files = 0;   // files that gave chunks
  int64_t chunks = 0;
};

// The bare loop: each thread takes the next record, reads its body, chunks and encodes it.
Pass bareLoop(const std::vector<files::Record>& records, files::Store& st, const embed::TextEncoder& enc,
              int threads) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> files{0}, chunks{0};
  auto t0 = Clock::now();
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (size_t at; (at = next.fetch_add(1)) < records.size();) {
        const files::Record& r = records[at];
        auto body = st.FTSBodyVolume(r.Volume, r.Path);
        if (!body) die("body: " + body.error().Message());
        if (!*body || base::TrimUnicodeSpace(**body).empty()) continue;
        std::vector<vectors::Chunk> cs = vectors::ChunkText(r.Path, **body);
        for (const vectors::Chunk& c : cs) {
          if (!enc.EncodeText(c.Text)) die("encode");
        }
        if (!cs.empty()) ++files;
        chunks += static_cast<int64_t>(cs.size());
      }
    });
  }
  pool.clear();
  return Pass{seconds(Clock::now() - t0), files.load(), chunks.load()};
}

// The bare writer: the index's own chunk vectors, read back beforehand, inserted into a
// fresh vec0 table of the same dimension in one transaction, in a file of the index's
// page size in WAL with synchronous=NORMAL and the page cache the build's connection
// has: what a build must write at the least, with no chunking, embedding, chunk texts
// or sources.
double bareVec0Insert(const std::string& index_file, const std::string& scratch, int64_t* rows) {
  namespace sq = base::sqlite;
  sq::OpenOptions opts;
  opts.vectors = true;
  auto src = sq::Conn::Open(index_file, opts);
  if (!src) die("open index: " + src.error().Message());
  std::vector<std::pair<int64_t, std::string>> vecs;
  {
    auto st = src->Prepare("SELECT rowid, embedding FROM chunk_vectors");
    if (!st) die("read vectors: " + st.error().Message());
    while (true) {
      auto row = st->Step();
      if (!row) die("read vectors: " + row.error().Message());
      if (!*row) break;
      auto b = st->BlobView(1);
      vecs.emplace_back(st->Int64(0), std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }
  (void)src->Close();
  if (vecs.empty()) die("the index holds no vectors");
  const size_t dim = vecs[0].second.size() / 4;
  (void)base::RemoveAll(scratch);
  opts.page_size = 32768;
  auto t0 = Clock::now();
  auto db = sq::Conn::Open(scratch, opts);
  if (!db) die("open scratch: " + db.error().Message());
  if (!db->Exec("PRAGMA synchronous=NORMAL") || !db->Exec("PRAGMA cache_size=-32768") ||
      !db->Exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[" + std::to_string(dim) + "])") ||
      !db->Exec("BEGIN")) {
    die("scratch schema");
  }
  {
    auto ins = db->Prepare("INSERT INTO v(rowid, embedding) VALUES(?, ?)");
    if (!ins) die("insert: " + ins.error().Message());
    for (const auto& [id, blob] : vecs) {
      ins->Reset();
      if (!ins->Bind(1, id) || !ins->Bind(2, std::as_bytes(std::span<const char>(blob))) || !ins->Step()) die("insert");
    }
  }
  if (!db->Exec("COMMIT")) die("commit");
  (void)db->Close();
  const double secs = seconds(Clock::now() - t0);
  *rows = static_cast<int64_t>(vecs.size());
  return secs;
}

}  // namespace

int main() {
  const char* sources = std::getenv("SOURCES");
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  const std::string root = *base::MakeTempDir("zar-vectors-build-bench-");
  if (!base::MkdirAll(root + "/.zevarizov")) die("project");
  const std::string copy = "cp -r '" + std::string(sources ? sources : "/usr/share/doc") + "' '" + root + "/doc'";
  if (std::system(copy.c_str()) != 0) std::fprintf(stderr, "cp reported errors; going on with what was copied\n");
  auto opened = app::Engine::Open(root);
  if (!opened) die("open: " + opened.error().Message());
  app::Engine& e = **opened;
  if (auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home"); !st) {
    die("scan: " + st.error().Message());
  }
  app::ProjectVectors& v = e.Vectors();
  std::vector<files::Record> records;
  std::shared_ptr<files::Store> shared;
  {
    auto lk = e.lock();
    records = v.memberRecordsLocked().value().value();
    shared = e.core().ensureStore(false).value();
  }
  auto enc = v.resolveEncoder("potion-base-8M");
  if (!enc) die("encoder: " + enc.error().Message());
  const int workers = v.vectorWorkers();
  std::fprintf(stderr, "%zu records, %d workers\n", records.size(), workers);

  Pass build, bare;
  std::string id;
  std::vector<double> builds, inserts, ratios;
  int64_t inserted = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!id.empty() && !v.DeleteVectorIndex(base::Context::Background(), id)) die("delete");
    auto meta = v.CreateVectorIndex(base::Context::Background(), "", "all", "");
    if (!meta) die("create: " + meta.error().Message());
    id = meta->ID;
    auto t0 = Clock::now();
    auto built = v.BuildVectorIndex(base::Context::Background(), id);
    const double secs = seconds(Clock::now() - t0);
    if (!built) die("build: " + built.error().Message());
    if (secs < build.secs) build = Pass{secs, v.VectorStatus().Embedded, built->Chunks};
    const double insert = bareVec0Insert(vectors::FilePath(root, id), root + "/bare-vec0.sqlite", &inserted);
    builds.push_back(secs);
    inserts.push_back(insert);
    ratios.push_back(secs / insert);
    Pass b = bareLoop(records, *shared, **enc, workers);
    if (b.secs < bare.secs) bare = b;
  }
  (void)base::RemoveAll(root + "/bare-vec0.sqlite");
  if (build.chunks != bare.chunks) {
    std::fprintf(stderr, "chunks differ: build %lld, loop %lld\n", static_cast<long long>(build.chunks),
                 static_cast<long long>(bare.chunks));
  }
  const double buildRate = build.chunks / build.secs, bareRate = bare.chunks / bare.secs;
  std::printf("row | full build, %d workers: %lld files, %lld chunks | %.0f files/s, %.0f chunks/s | "
              "%.0f files/s, %.0f chunks/s (bare loop) | %.2fx | >= 0.5x |\n",
              workers, static_cast<long long>(build.files), static_cast<long long>(build.chunks),
              build.files / build.secs, buildRate, bare.files / bare.secs, bareRate, buildRate / bareRate);
  // Beside the bare vec0 writer, the medians of the rounds' pairs.
  const double lo = *std::min_element(ratios.begin(), ratios.end());
  const double hi = *std::max_element(ratios.begin(), ratios.end());
  std::printf("row | full build beside a bare vec0 insert of its %lld vectors, median of %d pairs | %.2f s | %.2f s "
              "(one transaction, vectors given) | %.2fx (%.2f-%.2fx) | <= 1.3x |\n",
              static_cast<long long>(inserted), rounds, median(builds), median(inserts), median(ratios), lo, hi);

  // The unchanged build, against the shell counting the rows it compares.
  double unchanged = 1e300, peer = 1e300;
  const std::string count = "sqlite3 '" + root + "/.zevarizov/db/files.sqlite' 'select count(*) from files' >/dev/null"
                            " && sqlite3 '" + vectors::FilePath(root, id) +
                            "' 'select count(*), sum(chunks) from sources' >/dev/null";
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    if (!v.BuildVectorIndex(base::Context::Background(), id)) die("unchanged build");
    unchanged = std::min(unchanged, seconds(Clock::now() - t0));
    if (v.VectorStatus().Embedded != 0) die("the unchanged build embedded files");
    auto t1 = Clock::now();
    if (std::system(count.c_str()) != 0) die("sqlite3");
    peer = std::min(peer, seconds(Clock::now() - t1));
  }
  std::printf("row | unchanged build, %zu records skipped | %.1f ms | %.1f ms (sqlite3 counting) | %.2fx | <= 3x |\n",
              records.size(), unchanged * 1e3, peer * 1e3, unchanged / peer);
  (void)e.Close();
  (void)base::RemoveAll(root);
  return 0;
}
