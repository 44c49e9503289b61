// Map pack extraction throughput beside a plain Python reader, in one run against nginx
// on 127.0.0.1 serving the zoom-7 Natural Earth archive of the map tests
// (tests/maps/make_archive.py): extractFrom at maximum zoom 7 without a box, then with
// the "europe" box, and the Python reader of tests/maps/pmtiles_reader.py doing the same
// walk (http.client, one kept-alive connection, one request per distinct content). Both
// sides alternate in every round. nginx logs each request's connection, so the run also
// reports how many connections each side opened. Goal: at least 2x the reader's tiles/s,
// with one connection for the whole extraction. The last lines are rows: label, zar's
// median tiles/s, the reader's, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../tests/maps/peers.h"
#include "maps/archive.h"
#include "maps/extract.h"

namespace {

using namespace zar;
namespace t = zar::maps::testing;

constexpr int kRounds = 5;

// The access log's length once nginx has written the lines of the answers it sent
// (each is written just after its answer).
size_t settled(const t::Nginx& nginx) {
  size_t n = nginx.Log().size();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t m = nginx.Log().size();
    if (m == n) return n;
    n = m;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string world = t::Fixture("world7");
  if (world.empty()) {
    fprintf(stderr, "make_archive.py failed (scripts/deps.sh unpacks the Natural Earth data)\n");
    return 1;
  }
  char tmpl[] = "/tmp/zar-maps-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/www").c_str(), 0755);
  if (std::system(("cp '" + world + "' '" + dir + "/www/world.pmtiles' && chmod 0644 '" + dir + "/www/world.pmtiles'")
                      .c_str()) != 0)
    return 1;
  int rc = 0;
  {
    t::Nginx nginx(dir + "/www", dir + "/nginx");
    if (!nginx.Ok()) {
      fprintf(stderr, "nginx did not start: %s\n", nginx.Errors().c_str());
      return 1;
    }
    const std::string url = nginx.URL("/world.pmtiles");
    struct Load {
      const char* label;
      const char* box;
    } loads[] = {{"zoom 7, whole world", ""}, {"zoom 7, europe box", "-25,34.5,45,72"}};
    printf("medians of %d rounds, archive %s\n", kRounds, world.c_str());
    std::vector<std::string> rows;
    for (const auto& l : loads) {
      std::vector<double> ours, theirs;
      size_t tiles = 0, ourConns = 0, theirConns = 0, requests = 0;
      for (int r = 0; r < kRounds; ++r) {
        size_t before = settled(nginx);
        auto t0 = std::chrono::steady_clock::now();
        auto out = maps::extractFrom(url, 7, l.box, "", nullptr);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!out) {
          fprintf(stderr, "extractFrom: %s\n", out.error().Message().c_str());
          return 1;
        }
        tiles = maps::parseHeader(*out).value().AddressedTilesCount;
        ours.push_back(double(tiles) / secs);
        size_t mid = settled(nginx);
        // Our client keeps its connection between rounds; a new one per round would show.
        ourConns = std::max(ourConns, nginx.Connections(before));
        requests = mid - before;

        std::string line = t::Reader("extract '" + url + "' 7 '" + l.box + "'");
        size_t theirTiles = 0, contents = 0, reqs = 0;
        double theirSecs = 0;
        if (sscanf(line.c_str(), "%zu\t%zu\t%zu\t%lf", &theirTiles, &contents, &reqs, &theirSecs) != 4 ||
            theirTiles != tiles) {
          fprintf(stderr, "python reader: %s (tiles %zu, want %zu)\n", line.c_str(), theirTiles, tiles);
          return 1;
        }
        theirs.push_back(double(theirTiles) / theirSecs);
        settled(nginx);
        theirConns = std::max(theirConns, nginx.Connections(mid));
      }
      double a = median(ours), b = median(theirs);
      printf("%s: %zu tiles, %zu requests; zar %.0f tiles/s over %zu connection(s), python %.0f tiles/s over %zu\n",
             l.label, tiles, requests, a, ourConns, b, theirConns);
      char row[256];
      snprintf(row, sizeof row, "row | extraction, %s, tiles/s | %.0f | %.0f | %.2fx | 2x |", l.label, a, b, a / b);
      rows.push_back(row);
      if (a < 2 * b || ourConns != 1) rc = 1;
    }
    for (const auto& r : rows) printf("%s\n", r.c_str());
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return rc;
}
