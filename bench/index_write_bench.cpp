// Index write throughput side by side: 100,000 synthetic records upserted through
// Store::UpsertBatch in batches of 500 (row, full-text and path rows, references, the
// feed and folder-statistics triggers, compaction), against a plain INSERT loop of the
// same rows into a bare `files` table of the same columns without triggers or other
// indexes, also 500 per transaction, on a connection set up as the index writer is
// (16 KiB pages, WAL, synchronous=NORMAL, the same page cache). The two alternate for
// ROUNDS rounds, each into a fresh file, and the medians are compared. Each round
// checks that the folder statistics count every record, so the triggers ran.
//
//   index_write_bench [RECORDS] [BATCH] [ROUNDS]     defaults 100000, 500 and 5
//
// The full write path should stay within 3x of the bare insert.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "files/index/record.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace {

namespace f = zar::files;
namespace b = zar::base;
using Clock = std::chrono::steady_clock;

f::Record synthetic(size_t i) {
  f::Record r;
  r.Volume = "home";
  r.Name = fmt::format("file{}.txt", i);
  r.Path = fmt::format("@home/dir{}/sub{}/{}", i % 100, i % 7, r.Name);
  r.Extension = ".txt";
  r.Size = static_cast<int64_t>(i * 37 % 100000);
  r.Modified = b::Time::FromUnix(1700000000 + static_cast<int64_t>(i), 123456789);
  r.Permissions = "0644";
  r.Kind = "text";
  r.Mime = "text/plain";
  r.Lines = i % 500;
  r.Hash = std::string(64, "0123456789abcdef"[i % 16]);
  r.FirstSeen = r.Modified;
  r.IndexTextOK = true;
  r.IndexText = fmt::format("synthetic body {} with words alpha beta gamma {}", i, i * 7);
  return r;
}

double upsertPath(const std::string& dir, const std::vector<f::Record>& recs, size_t batch) {
  auto store = f::Store::Open(b::Join(dir, "store/files.sqlite"));
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    std::exit(1);
  }
  // The batches are cut before the clock starts: copying records is not index work.
  std::vector<std::vector<f::Record>> chunks;
  for (size_t i = 0; i < recs.size(); i += batch) {
    chunks.emplace_back(recs.begin() + i, recs.begin() + std::min(recs.size(), i + batch));
  }
  auto start = Clock::now();
  for (const auto& chunk : chunks) {
    if (auto st = (*store)->UpsertBatch(chunk); !st) {
      std::fprintf(stderr, "upsert: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*store)->Close();
  // The folder statistics the triggers kept must count every record once.
  auto check = b::sqlite::Conn::Open(b::Join(dir, "store/files.sqlite"));
  if (!check) std::exit(1);
  auto st = check->Prepare("SELECT COALESCE(SUM(files), 0) FROM folder_stats");
  if (!st || !st->Step() || st->Int64(0) != static_cast<int64_t>(recs.size())) {
    std::fprintf(stderr, "folder statistics do not count the %zu records\n", recs.size());
    std::exit(1);
  }
  return secs;
}

double bareInsert(const std::string& dir, const std::vector<f::Record>& recs, size_t batch) {
  (void)b::MkdirAll(b::Join(dir, "bare"));
  b::sqlite::OpenOptions opts;
  opts.page_size = 16384;
  auto conn = b::sqlite::Conn::Open(b::Join(dir, "bare/files.sqlite"), opts);
  if (!conn || !conn->Exec("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY")) {
    std::exit(1);
  }
  // The record columns of the index, with its key, and nothing else.
  auto st = conn->Exec(
      "CREATE TABLE files (volume TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, extension TEXT NOT NULL, "
      "size INTEGER NOT NULL, modified TEXT NOT NULL, created TEXT, permissions TEXT NOT NULL, kind TEXT NOT NULL, "
      "mime TEXT NOT NULL, lines INTEGER NOT NULL, symlink INTEGER NOT NULL, width INTEGER NOT NULL, "
      "height INTEGER NOT NULL, duration REAL NOT NULL, camera TEXT NOT NULL, taken TEXT, gps TEXT NOT NULL, "
      "font_family TEXT NOT NULL, font_style TEXT NOT NULL, hash TEXT NOT NULL, heavy INTEGER NOT NULL, "
      "first_seen TEXT NOT NULL, parent TEXT NOT NULL DEFAULT '', PRIMARY KEY (volume, path))");
  if (!st) std::exit(1);
  std::string sql = "INSERT INTO files (" + std::string(f::kRecordColumns) + ") VALUES (?";
  for (int i = 1; i < f::kRecordColumnCount; ++i) sql += ", ?";
  sql += ")";
  auto start = Clock::now();
  for (size_t i = 0; i < recs.size(); i += batch) {
    auto tx = b::sqlite::Tx::Begin(*conn);
    if (!tx) std::exit(1);
    auto ins = conn->Prepare(sql);
    if (!ins) std::exit(1);
    for (size_t j = i; j < std::min(recs.size(), i + batch); ++j) {
      if (!f::bindRecordArgs(*ins, recs[j]) || !ins->Exec()) std::exit(1);
    }
    *ins = b::sqlite::Stmt();
    if (!tx->Commit()) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t batch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  size_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;
  if (n == 0 || batch == 0 || rounds == 0) return 2;
  std::vector<f::Record> recs;
  recs.reserve(n);
  for (size_t i = 0; i < n; ++i) recs.push_back(synthetic(i));
  std::vector<double> fulls, bares;
  for (size_t r = 0; r < rounds; ++r) {
    auto dir = b::MakeTempDir("zar-index-write-");
    if (!dir) return 1;
    // Alternating which goes first, so neither always meets the other's leftovers.
    if (r % 2 == 0) {
      fulls.push_back(upsertPath(*dir, recs, batch));
      bares.push_back(bareInsert(*dir, recs, batch));
    } else {
      bares.push_back(bareInsert(*dir, recs, batch));
      fulls.push_back(upsertPath(*dir, recs, batch));
    }
    (void)b::RemoveAll(*dir);
    fmt::print("round {}  Store::UpsertBatch {:.3f} s  bare INSERT {:.3f} s  {:.2f}x\n", r + 1, fulls.back(),
               bares.back(), fulls.back() / bares.back());
  }
  const double full = median(fulls), bare = median(bares);
  fmt::print("records {}  batch {}  rounds {} (medians)\n", n, batch, rounds);
  fmt::print("{:<28} {:>10} {:>14}\n", "method", "seconds", "records/s");
  fmt::print("{:<28} {:>10.3f} {:>14.0f}\n", "Store::UpsertBatch", full, n / full);
  fmt::print("{:<28} {:>10.3f} {:>14.0f}\n", "bare INSERT (no triggers)", bare, n / bare);
  fmt::print("row | index write {} records | {:.0f} ms | {:.0f} ms (bare INSERT) | {:.2f}x | <= 3x |\n", n,
             full * 1000, bare * 1000, full / bare);
  return 0;
}
