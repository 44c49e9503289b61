// Offline hub maintenance beside its peers on the same data directory, in one run:
// `zar hub backup` against `tar -czf` of the folder, and `zar hub gc --dry-run` against
// a `find blobs -type f -mtime +30` walk. The hub holds `blobs` files (random bytes, of
// `bytes` each) in `rooms` rooms of `revisions` revisions each, every revision naming
// one blob. Printed as `label | zar s | peer s | ratio`, the median of alternating
// rounds.
//   hub_maintenance_bench [blobs=10000] [bytes=107374] [rooms=50] [revisions=1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "hub/store.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::string& command) {
  auto t0 = Clock::now();
  int rc = std::system(command.c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return s;
}

bool fill(const std::string& data, int blobs, int bytes, int rooms, int revisions) {
  auto store = hub::OpenStore(data);
  if (!store) return false;
  std::vector<std::string> ids;
  for (int r = 0; r < rooms; ++r) {
    auto room = (*store)->CreateRoom(base::Context::Background(), "room " + std::to_string(r), {});
    if (!room) return false;
    ids.push_back(room->ID);
  }
  std::mt19937_64 rng(7);
  std::vector<std::string> hashes;
  std::string content(static_cast<size_t>(bytes), '\0');
  for (int b = 0; b < blobs; ++b) {
    for (auto& c : content) c = static_cast<char>(rng());
    const std::string h = base::Sha256Hex(content);
    const std::string path = (*store)->blobPath(h);
    if (!base::MkdirAll(base::Dir(path)) || !base::WriteFileAtomic(path, content)) return false;
    hashes.push_back(h);
  }
  (void)(*store)->Close();
  auto db = base::sqlite::Conn::Open(data + "/hub.sqlite");
  if (!db || !db->Exec("BEGIN")) return false;
  int n = 0;
  for (int r = 0; r < rooms; ++r) {
    for (int i = 1; i <= revisions; ++i, ++n) {
      const std::string id = ids[r] + "-" + std::to_string(i);
      const std::string ops = R"([{"op":"create","path":"f)" + std::to_string(i) + R"(","hash":"sha256:)" +
                              hashes[static_cast<size_t>(n) % hashes.size()] + R"("}])";
      if (!db->Run("INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, "
                   "submitted_at) VALUES(?, ?, ?, 'p', 'd', ?, 1)",
                   id, ids[r], i - 1, ops) ||
          !db->Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", ids[r], i, id)) {
        return false;
      }
    }
    if (!db->Run("UPDATE room_manifest SET revision = ? WHERE room_id = ?", revisions, ids[r])) return false;
  }
  return db->Exec("COMMIT").has_value();
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  const int blobs = arg(1, 10000), bytes = arg(2, 107374), rooms = arg(3, 50), revisions = arg(4, 1000);
  const std::string zar_bin = bench::ZarBinary();
  auto tmp = base::MakeTempDir("hub-maintenance-bench-");
  if (zar_bin.empty() || !tmp) return 1;
  const std::string data = *tmp + "/data";
  if (!fill(data, blobs, bytes, rooms, revisions)) {
    std::fprintf(stderr, "could not fill %s\n", data.c_str());
    return 1;
  }
  std::printf("hub of %d blobs of %d bytes, %d rooms of %d revisions\n", blobs, bytes, rooms, revisions);
  std::vector<double> backup, tar, gc, find;
  for (int round = 0; round < kRounds; ++round) {
    backup.push_back(timed("'" + zar_bin + "' hub backup --data '" + data + "' -o '" + *tmp + "/b.tgz' 2>/dev/null"));
    tar.push_back(timed("tar -czf '" + *tmp + "/t.tgz' -C '" + data + "' hub.sqlite blobs"));
    gc.push_back(timed("'" + zar_bin + "' hub gc --dry-run --data '" + data + "' 2>/dev/null"));
    find.push_back(timed("find '" + data + "/blobs' -type f -mtime +30 | wc -l > /dev/null"));
  }
  std::printf("backup | %.3f | %.3f | %.2f\n", median(backup), median(tar), median(backup) / median(tar));
  std::printf("gc --dry-run | %.3f | %.3f | %.2f\n", median(gc), median(find), median(gc) / median(find));
  (void)base::RemoveAll(*tmp);
  return 0;
}
