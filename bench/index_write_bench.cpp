// Index write throughput side by side: 100,000 synthetic records upserted through
// Store::UpsertBatch in batches of 500 (row, full-text and path rows, body marks,
// references, the feed and folder statistics, compaction), against two plain INSERT
// loops, also 500 rows per transaction with one prepared statement per table, on a
// connection set up as the index writer is (16 KiB pages, WAL, synchronous=NORMAL, the
// same page cache):
//   - "same rows": the rows the index keeps for each record (the `files` row, its
//     body, its path text and its body marks, made before the clock starts) into a file
//     with the index's own tables and indexes, its triggers dropped;
//   - "files columns only": the record columns alone into a bare `files` table with
//     its key and nothing else, which measures what the index adds over a table.
// The three alternate for ROUNDS rounds, each into a fresh file, and the medians are
// compared. Each round checks that the folder statistics count every record.
//
//   index_write_bench [RECORDS] [BATCH] [ROUNDS]     defaults 100000, 500 and 5
//
// The full write path should stay within 3x of the plain insert of the same rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/fts5tokens.h"
#include "base/sqlite.h"
#include "files/index/paths.h"
#include "files/index/record.h"
#include "files/index/snippet.h"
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

// A connection set up as the index writer is.
b::sqlite::Conn writerLike(const std::string& path) {
  b::sqlite::OpenOptions opts;
  opts.page_size = 16384;
  auto conn = b::sqlite::Conn::Open(path, opts);
  if (!conn || !conn->Exec("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY")) {
    std::exit(1);
  }
  return std::move(*conn);
}

// "INSERT INTO files (" + columns + ") VALUES (?, ...)" with one ? per column.
std::string filesInsertSQL(const std::string& columns, int count) {
  std::string sql = "INSERT INTO files (" + columns + ") VALUES (?";
  for (int i = 1; i < count; ++i) sql += ", ?";
  return sql + ")";
}

double bareInsert(const std::string& dir, const std::vector<f::Record>& recs, size_t batch) {
  (void)b::MkdirAll(b::Join(dir, "bare"));
  auto conn = std::optional<b::sqlite::Conn>(writerLike(b::Join(dir, "bare/files.sqlite")));
  // The record columns of the index, with its key, and nothing else.
  auto st = conn->Exec(
      "CREATE TABLE files (volume TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, extension TEXT NOT NULL, "
      "size INTEGER NOT NULL, modified TEXT NOT NULL, created TEXT, permissions TEXT NOT NULL, kind TEXT NOT NULL, "
      "mime TEXT NOT NULL, lines INTEGER NOT NULL, symlink INTEGER NOT NULL, width INTEGER NOT NULL, "
      "height INTEGER NOT NULL, duration REAL NOT NULL, camera TEXT NOT NULL, taken TEXT, gps TEXT NOT NULL, "
      "font_family TEXT NOT NULL, font_style TEXT NOT NULL, hash TEXT NOT NULL, heavy INTEGER NOT NULL, "
      "first_seen TEXT NOT NULL, parent TEXT NOT NULL DEFAULT '', PRIMARY KEY (volume, path))");
  if (!st) std::exit(1);
  const std::string sql = filesInsertSQL(std::string(f::kRecordColumns), f::kRecordColumnCount);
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

// The rows the index keeps for one record beside its columns.
struct SameRow {
  std::string parent;
  std::string body;
  std::string path_text;
  std::string marks;
};

double sameRowsInsert(const std::string& dir, const std::vector<f::Record>& recs, const std::vector<SameRow>& rows,
                      size_t batch) {
  const std::string path = b::Join(dir, "same/files.sqlite");
  {
    // The index's own schema, then its triggers dropped: plain inserts keep neither feed
    // nor statistics.
    auto store = f::Store::Open(path);
    if (!store) std::exit(1);
    (void)(*store)->Close();
  }
  auto conn = std::optional<b::sqlite::Conn>(writerLike(path));
  for (const char* t : {"files_catalog_insert", "files_catalog_update", "files_catalog_delete",
                        "folder_stats_file_insert", "folder_stats_file_update", "folder_stats_file_delete"}) {
    if (!conn->Exec(std::string("DROP TRIGGER ") + t)) std::exit(1);
  }
  const std::string sql =
      filesInsertSQL("rowid, parent, " + std::string(f::kRecordColumns), f::kRecordColumnCount + 2);
  auto start = Clock::now();
  for (size_t i = 0; i < recs.size(); i += batch) {
    auto tx = b::sqlite::Tx::Begin(*conn);
    if (!tx) std::exit(1);
    auto ins = conn->Prepare(sql);
    auto body = conn->Prepare("INSERT INTO files_fts(rowid, body) VALUES (?, ?)");
    auto text = conn->Prepare("INSERT INTO files_path_fts(rowid, text) VALUES (?, ?)");
    auto marks = conn->Prepare("INSERT INTO files_body_marks(id, marks) VALUES (?, ?)");
    if (!ins || !body || !text || !marks) std::exit(1);
    for (size_t j = i; j < std::min(recs.size(), i + batch); ++j) {
      const auto id = static_cast<int64_t>(j + 1);
      const SameRow& row = rows[j];
      std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(row.marks.data()), row.marks.size());
      if (!ins->Bind(1, id) || !ins->Bind(2, row.parent) || !f::bindRecordArgs(*ins, recs[j], 3) || !ins->Exec() ||
          !body->BindAll(id, row.body) || !body->Exec() || !text->BindAll(id, row.path_text) || !text->Exec() ||
          !marks->BindAll(id, blob) || !marks->Exec()) {
        std::exit(1);
      }
    }
    *ins = b::sqlite::Stmt();
    *body = b::sqlite::Stmt();
    *text = b::sqlite::Stmt();
    *marks = b::sqlite::Stmt();
    if (!tx->Commit()) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<SameRow> sameRows(const std::vector<f::Record>& recs) {
  auto conn = b::sqlite::Conn::Open(":memory:");
  if (!conn) std::exit(1);
  auto tok = b::sqlite::FtsTokenizer::Open(*conn, f::bodyTokenizerSpec());
  std::vector<SameRow> out;
  out.reserve(recs.size());
  for (const f::Record& r : recs) {
    SameRow row{f::IndexParent(r.Path), f::ftsBody(r), f::pathFTSText(r), ""};
    if (auto m = f::BodyMarks(tok ? &*tok : nullptr, row.body)) row.marks = std::move(*m);
    out.push_back(std::move(row));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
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
  const std::vector<SameRow> same = sameRows(recs);
  std::vector<double> fulls, sames, bares;
  const double load_before = loadAverage();
  for (size_t r = 0; r < rounds; ++r) {
    auto dir = b::MakeTempDir("zar-index-write-");
    if (!dir) return 1;
    // The order turns each round, so that none always meets another's leftovers.
    for (size_t k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: fulls.push_back(upsertPath(*dir, recs, batch)); break;
        case 1: sames.push_back(sameRowsInsert(*dir, recs, same, batch)); break;
        default: bares.push_back(bareInsert(*dir, recs, batch)); break;
      }
    }
    (void)b::RemoveAll(*dir);
    fmt::print("round {}  Store::UpsertBatch {:.3f} s  same rows {:.3f} s ({:.2f}x)  files columns only {:.3f} s ({:.2f}x)\n",
               r + 1, fulls.back(), sames.back(), fulls.back() / sames.back(), bares.back(),
               fulls.back() / bares.back());
  }
  const double full = median(fulls), plain = median(sames), bare = median(bares);
  fmt::print("records {}  batch {}  rounds {} (medians)  load average {:.2f} before, {:.2f} after\n", n, batch,
             rounds, load_before, loadAverage());
  fmt::print("{:<34} {:>10} {:>14}\n", "method", "seconds", "records/s");
  fmt::print("{:<34} {:>10.3f} {:>14.0f}\n", "Store::UpsertBatch", full, n / full);
  fmt::print("{:<34} {:>10.3f} {:>14.0f}\n", "plain INSERT, same rows", plain, n / plain);
  fmt::print("{:<34} {:>10.3f} {:>14.0f}\n", "plain INSERT, files columns only", bare, n / bare);
  fmt::print("row | index write {} records | {:.0f} ms | {:.0f} ms (plain INSERT, same rows) | {:.2f}x | <= 3x |\n", n,
             full * 1000, plain * 1000, full / plain);
  fmt::print("row | index write {} records, files columns only | {:.0f} ms | {:.0f} ms (bare INSERT) | {:.2f}x | - |\n",
             n, full * 1000, bare * 1000, full / bare);
  return 0;
}
