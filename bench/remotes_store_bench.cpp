// The per-file lookups of the sync store, GetObject (by binding and path) and PublicURL
// (by path), over 10,000 object rows of one binding: with the objects_path index the
// store creates, beside the same file without it, in the same run. Both sides run the
// store's own statements on a connection of their own, since opening the store would
// give the second file its index back. Printed as `row | label | zar | peer | ratio |
// - |`, the median of alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/fsutil.h"
#include "base/sqlite.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
constexpr int kCalls = 10000;
constexpr int kRounds = 3;

constexpr std::string_view kGetObject =
    "SELECT id, binding_id, path, remote_key, etag, content_hash, size, last_push FROM objects "
    "WHERE binding_id = ? AND path = ?";
constexpr std::string_view kPublicURL =
    "SELECT o.remote_key, r.public_base FROM objects o JOIN bindings b ON o.binding_id = b.id "
    "JOIN remotes r ON b.remote_id = r.id WHERE o.path = ? ORDER BY o.last_push DESC, o.id ASC LIMIT 1";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string pathOf(int i) { return "docs/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt"; }

bool fill(const std::string& path) {
  auto store = remotes::Store::Open(path);
  if (!store) return false;
  remotes::Remote r{.ID = "r1", .Name = "r", .Provider = "s3", .Bucket = "b", .PublicBase = "https://cdn.test"};
  remotes::Binding b{.ID = "b1", .RemoteID = "r1", .Kind = "folder", .Path = "@home/docs"};
  if (!(*store)->InsertRemote(r) || !(*store)->InsertBinding(b) || !(*store)->Close()) return false;
  auto conn = base::sqlite::Conn::Open(path);
  if (!conn) return false;
  auto tx = base::sqlite::Tx::Begin(*conn);
  if (!tx) return false;
  for (int i = 0; i < kRows; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    if (!conn->Run("INSERT INTO objects (id, binding_id, path, remote_key, etag, content_hash, size, last_push) "
                   "VALUES (?, 'b1', ?, ?, 'e', 'h', 1, '2026-01-01T00:00:00Z')",
                   std::string(id), pathOf(i), pathOf(i).substr(5))) {
      return false;
    }
  }
  return tx->Commit().has_value();
}

// Seconds for kCalls lookups of query, each with its arguments for the i-th path.
template <class Bind>
double timeCalls(base::sqlite::Conn& conn, std::string_view query, Bind bind) {
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto st = conn.Prepare(query);
    if (!st || !bind(*st, pathOf((i * 7919) % kRows)) || !st->Step().value_or(false)) {
      std::fprintf(stderr, "lookup failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("zar-remotes-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string indexed = (dir / "indexed.sqlite").string();
  const std::string plain = (dir / "plain.sqlite").string();
  if (!fill(indexed) || !fill(plain)) {
    std::fprintf(stderr, "fill failed\n");
    return 1;
  }
  {
    auto conn = base::sqlite::Conn::Open(plain);
    if (!conn || !conn->Exec("DROP INDEX objects_path")) return 1;
  }
  auto with = base::sqlite::Conn::Open(indexed);
  auto without = base::sqlite::Conn::Open(plain);
  if (!with || !without) return 1;

  auto byBinding = [](base::sqlite::Stmt& st, const std::string& p) { return st.BindAll("b1", p).has_value(); };
  auto byPath = [](base::sqlite::Stmt& st, const std::string& p) { return st.BindAll(p).has_value(); };
  struct Row {
    const char* label;
    std::string_view query;
    bool by_binding;
  };
  for (const Row& row : {Row{"GetObject x10000, 10000 rows", kGetObject, true},
                         Row{"PublicURL x10000, 10000 rows", kPublicURL, false}}) {
    std::vector<double> zar_s, peer_s;
    for (int round = 0; round < kRounds; ++round) {
      if (row.by_binding) {
        zar_s.push_back(timeCalls(*with, row.query, byBinding));
        peer_s.push_back(timeCalls(*without, row.query, byBinding));
      } else {
        zar_s.push_back(timeCalls(*with, row.query, byPath));
        peer_s.push_back(timeCalls(*without, row.query, byPath));
      }
    }
    const double z = median(zar_s) * 1000, p = median(peer_s) * 1000;
    std::printf("row | %s | %.1f ms (objects_path) | %.1f ms (no path index) | %.1fx | - |\n", row.label, z, p,
                p / z);
  }
  (void)with->Close();
  (void)without->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
