// GeoJSON export of 10,000 located documents beside the bare query, in one run: the
// engine's MapFeatures and the encoding of its collection (what the features route
// answers), median of 20 calls on a warm index, then tests' peer script doing the
// same read with Python's sqlite3 over the same index file (the same rows, order and
// limit) followed by json.dumps of the same collection. Two projects: 10,000 location
// documents (the newest 8000 listed, 4000 returned), and 10,000 GPS photos without
// events (4000 returned). Points are the Natural Earth cities with small offsets.
// Goal: at most 2x the bare side's time. The last lines are rows: label, zar's median
// ms, the peer's, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/maps/peers.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/maps/project_maps.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "doctypes/geometry.h"
#include "doctypes/store.h"
#include "files/index/store.h"

namespace {

using namespace zar;
namespace t = zar::maps::testing;

constexpr int kRounds = 20;
constexpr int kDocs = 10000;

struct city {
  double lon = 0, lat = 0;
};

std::vector<city> cities() {
  std::string out = t::Run(std::string(t::kPython) + " '" + ZAR_SOURCE_DIR + "/tests/app/map_peers.py' cities '" +
                           ZAR_BINARY_DIR + "/naturalearth' 1000");
  std::vector<city> cs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto a = line.find('\t'), b = line.rfind('\t');
    cs.push_back({std::stod(line.substr(a + 1, b - a - 1)), std::stod(line.substr(b + 1))});
  }
  return cs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// zar's median milliseconds of one MapFeatures call and its encoding, and the count.
std::pair<double, size_t> timeEngine(app::Engine& e, app::MapFeatureQuery q) {
  std::vector<double> ms;
  size_t n = 0;
  for (int i = 0; i <= kRounds; i++) {
    auto start = std::chrono::steady_clock::now();
    auto c = e.Maps().MapFeatures(base::Context::Background(), q);
    if (!c) {
      fprintf(stderr, "MapFeatures: %s\n", c.error().Message().c_str());
      exit(1);
    }
    std::string text = json::Encode(*c).value();
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) ms.push_back(took);  // the first call warms the index
    n = c->Features.size();
  }
  return {median(ms), n};
}

std::pair<double, size_t> timePeer(const std::string& mode, const std::string& db) {
  std::string out = t::Run(std::string(t::kPython) + " '" + ZAR_SOURCE_DIR + "/bench/maps_features_peer.py' " + mode +
                           " '" + db + "' " + std::to_string(kRounds));
  std::istringstream in(out);
  double ms = 0;
  size_t n = 0;
  in >> ms >> n;
  return {ms, n};
}

std::shared_ptr<app::Engine> open(const std::string& root) {
  if (!base::MkdirAll(base::Join(root, ".zevarizov"))) exit(1);
  auto e = app::Engine::Open(root);
  if (!e) {
    fprintf(stderr, "open: %s\n", e.error().Message().c_str());
    exit(1);
  }
  return *e;
}

void row(const char* label, std::pair<double, size_t> zar, std::pair<double, size_t> peer) {
  printf("%-28s zar %8.2f ms (%zu)  peer %8.2f ms (%zu)  ratio %.2fx  goal <= 2x\n", label, zar.first, zar.second,
         peer.first, peer.second, zar.first / peer.first);
}

}  // namespace

int main() {
  std::vector<city> cs = cities();
  if (cs.empty()) {
    fprintf(stderr, "no Natural Earth cities (scripts/deps.sh unpacks them)\n");
    return 1;
  }
  char tmpl[] = "/tmp/zar-maps-features-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);

  // Locations.
  auto locs = open(dir + "/locations");
  {
    std::shared_ptr<doctypes::Store> st;
    {
      auto lk = locs->core().lock();
      st = locs->core().ensureTypeStore().value();
    }
    std::vector<doctypes::Row> rows;
    for (int i = 0; i < kDocs; i++) {
      const city& c = cs[static_cast<size_t>(i) % cs.size()];
      double lon = c.lon + 1e-4 * (i / static_cast<int>(cs.size())), lat = c.lat;
      doctypes::Row r;
      r.TypeID = "location";
      r.Path = "Locations/place-" + std::to_string(i) + ".location";
      r.Name = base::Base(r.Path);
      r.Title = "Place " + std::to_string(i);
      r.Modified = base::Time::FromUnix(1700000000 + i);
      std::map<std::string, std::string> props = {
          {"lon", doctypes::formatCoord(lon)}, {"lat", doctypes::formatCoord(lat)}, {"geom_type", "Point"},
          {"west", doctypes::formatCoord(lon)}, {"south", doctypes::formatCoord(lat)},
          {"east", doctypes::formatCoord(lon)}, {"north", doctypes::formatCoord(lat)}};
      int64_t ord = 0;
      for (const auto& [k, v] : props) r.Props.push_back({k, ord++, v});
      r.PropMap = std::move(props);
      rows.push_back(std::move(r));
    }
    if (!st->UpsertBatch(rows)) return 1;
  }

  // Photos.
  auto photos = open(dir + "/photos");
  {
    std::shared_ptr<files::Store> st;
    {
      auto lk = photos->core().lock();
      st = photos->core().ensureStore(true).value();
    }
    std::vector<files::Record> recs;
    for (int i = 0; i < kDocs; i++) {
      const city& c = cs[static_cast<size_t>(i) % cs.size()];
      files::Record r;
      r.Volume = "home";
      r.Path = "@home/Photos/photo-" + std::to_string(i) + ".jpg";
      r.Name = base::Base(r.Path);
      r.Kind = "image";
      r.Permissions = "0644";
      r.Modified = base::Time::FromUnix(1700000000);
      r.FirstSeen = r.Modified;
      char gps[96];
      snprintf(gps, sizeof gps, "%.6f %c, %.6f %c", std::abs(c.lat), c.lat < 0 ? 'S' : 'N', std::abs(c.lon),
               c.lon < 0 ? 'W' : 'E');
      r.GPS = gps;
      recs.push_back(std::move(r));
    }
    if (!st->UpsertBatch(recs)) return 1;
    files::Meta m;
    m.Volume = "home";
    m.ScannedAt = base::Time::FromUnix(1700000000);
    m.Files = kDocs;
    if (!st->WriteMeta(m)) return 1;
  }

  auto zl = timeEngine(*locs, {.Photos = true, .Events = true});
  auto pl = timePeer("locations", dir + "/locations/.zevarizov/db/types.sqlite");
  auto zp = timeEngine(*photos, {.Photos = true});
  auto pp = timePeer("photos", photos->core().storePath());
  (void)locs->Close();
  (void)photos->Close();
  t::Run("rm -rf '" + dir + "'");
  row("10,000 locations", zl, pl);
  row("10,000 GPS photos, no events", zp, pp);
  return 0;
}
