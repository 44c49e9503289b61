// The cost of a stale changeset submission (base = current - 1, so the hub rebases it)
// beside a current-base one, in rooms holding 100 and 10,000 revisions, in one run on one
// store. Each revision updates one of 100 files. A third row shows a stale submission
// right after the store opened, when no earlier manifest has been rebuilt yet and the
// whole history is replayed. Printed as `row | label | zar | peer | ratio | - |` with
// microseconds per submission, the median of alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "hub/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100;
constexpr int kPerRound = 200;
constexpr int kRounds = 5;

const std::string kPerson(64, 'a'), kDevice(64, 'b');

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Room {
  std::string id;
  int64_t revision = 0;
  int64_t serial = 0;  // makes every changeset id and content new
};

// One changeset updating the file that the last revision left alone.
bool submit(hub::Store& store, Room& room, int64_t base) {
  const int64_t n = ++room.serial;
  hub::Changeset cs;
  cs.ID = room.id + "-" + std::to_string(n);
  cs.RoomID = room.id;
  cs.BaseRevision = base;
  cs.AuthorPerson = kPerson;
  cs.AuthorDevice = kDevice;
  cs.Operations = {{"update", "f" + std::to_string(n % kFiles) + ".txt", "", base::Sha256Hex(cs.ID)}};
  auto resp = store.SubmitChangeset(base::Context::Background(), cs);
  if (!resp) {
    std::fprintf(stderr, "submit: %s\n", resp.error().Message().c_str());
    return false;
  }
  room.revision = resp->Revision;
  return true;
}

bool fill(hub::Store& store, Room& room, int64_t revisions) {
  while (room.revision < revisions) {
    if (!submit(store, room, room.revision)) return false;
  }
  return true;
}

// Microseconds per submission over kPerRound submissions.
double timed(hub::Store& store, Room& room, bool stale) {
  auto t0 = Clock::now();
  for (int i = 0; i < kPerRound; ++i) {
    if (!submit(store, room, stale ? room.revision - 1 : room.revision)) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
}

}  // namespace

int main() {
  auto dir = base::MakeTempDir("zar-hub-bench-");
  if (!dir) return 1;
  int rc = 0;
  {
    auto opened = hub::OpenStore(*dir);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return 1;
    }
    auto store = *opened;
    for (int64_t size : {int64_t{100}, int64_t{10000}}) {
      auto made = store->CreateRoom(base::Context::Background(), "bench", {hub::Member{kPerson, kDevice}});
      if (!made) return 1;
      Room room{made->ID};
      if (!fill(*store, room, size)) return 1;
      std::vector<double> stale, current;
      for (int r = 0; r < kRounds; ++r) {
        stale.push_back(timed(*store, room, true));
        current.push_back(timed(*store, room, false));
      }
      const double s = median(stale), c = median(current);
      if (s < 0 || c < 0) rc = 1;
      std::printf("row | us per submission, stale vs current base, %lld revisions | %.0f | %.0f | %.2fx | - |\n",
                  static_cast<long long>(size), s, c, s / c);

      if (size == 10000) {
        // A fresh store has rebuilt nothing: its first stale submission replays everything.
        std::vector<double> cold;
        for (int r = 0; r < kRounds; ++r) {
          (void)store->Close();
          auto again = hub::OpenStore(*dir);
          if (!again) return 1;
          store = *again;
          auto t0 = Clock::now();
          if (!submit(*store, room, room.revision - 1)) return 1;
          cold.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        const double k = median(cold);
        std::printf(
            "row | us per submission, first stale after open vs current base, %lld revisions | %.0f | %.0f | "
            "%.2fx | - |\n",
            static_cast<long long>(room.revision), k, c, k / c);
      }
    }
    (void)store->Close();
  }
  (void)base::RemoveAll(*dir);
  return rc;
}
