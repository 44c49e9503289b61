// The maps routes through a real server on a loopback port over a temporary project:
// pack installations and their file answers (checked with curl as well), the basemap
// PATCH, the features query, placing and moving, and a read-only server refusing every
// write.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../maps/peers.h"
#include "../net/testclient.h"
#include "../support/tempdir.h"
#include "loopback_server.h"
#include "app/engine.h"
#include "app/maps/project_maps.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "maps/download.h"
#include "server/api/maps/maps.h"

namespace zar::server {
namespace {

using net::testing::Client;
using net::testing::Reply;

class MapsAPI : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
    ::unsetenv("ZAR_MAP_FILE");
    ::zar::maps::internal::writeHook = nullptr;
  }
  void Serve(const std::string& config) {
    zar::testing::WriteFile(base::Join(root_, ".zevarizov/config.toml"), config);
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    ASSERT_TRUE(server_->Start(eng_));
    addr_ = server_->Addr();
  }
  // ZAR_MAP_FILE names a copy of the small real-data archive.
  void UseMapFile() {
    std::string fixture = ::zar::maps::testing::Fixture("small", "--max-zoom 3");
    ASSERT_FALSE(fixture.empty());
    std::string path = temp_.Path("pack.pmtiles");
    zar::testing::WriteFile(path, ::zar::maps::testing::Slurp(fixture));
    ::setenv("ZAR_MAP_FILE", path.c_str(), 1);
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& headers = "") {
    Client c(addr_);
    std::string extra = headers;
    if (method != "GET" && method != "HEAD") {
      extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    c.Send(net::testing::Req(method, target, extra, body));
    auto reply = c.Read(method == "HEAD", std::chrono::seconds(60));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(Reply{});
  }
  std::string Config() { return zar::testing::ReadFile(base::Join(root_, ".zevarizov/config.toml")); }
  std::string URL(const std::string& path) { return "http://" + addr_ + path; }

  zar::testing::TempDir temp_{"zar-maps-api-"};
  std::string root_ = temp_.Path("project");
  std::shared_ptr<app::Engine> eng_;
  std::optional<testing::LoopbackServer> server_{std::in_place};
  std::string addr_;
};

TEST_F(MapsAPI, PackInstallsAndTheirFiles) {
  UseMapFile();
  Serve("");
  EXPECT_NE(Do("GET", "/api/v1/maps").body.find(R"x({"name":"world","label":"World (low zoom)","source":"catalogue")x"),
            std::string::npos);

  // The installation waits in its first write until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  ::zar::maps::internal::writeHook = [&](size_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  };
  Reply started = Do("POST", "/api/v1/maps/world", "ignored");
  Reply running = Do("POST", "/api/v1/maps/europe");
  Reply unknown = Do("POST", "/api/v1/maps/nope");
  Reply place = Do("POST", "/api/v1/maps/place", "{}");
  Reply move = Do("POST", "/api/v1/maps/move", "{}");
  app::MapStatus during = eng_->Maps().MapStatus();
  release();
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(started.body.find(R"("downloading":true,"name":"world")"), std::string::npos) << started.body;
  EXPECT_EQ(running.status, 409);
  EXPECT_NE(running.body.find(R"("downloading":true,"name":"world")"), std::string::npos) << running.body;
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown map\n");
  EXPECT_EQ(place.status, 400);
  EXPECT_EQ(place.body, "lon and lat are required\n");
  EXPECT_EQ(move.status, 400);
  EXPECT_EQ(move.body, "path, lon and lat are required\n");
  EXPECT_EQ(during.Name, "world");
  for (int i = 0; i < 6000 && eng_->Maps().MapStatus().Downloading; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(eng_->Maps().MapStatus().Downloading);
  ASSERT_EQ(eng_->Maps().MapStatus().Error, "");
  EXPECT_NE(Do("GET", "/api/v1/maps/status").body.find(R"("downloading":false,"name":"world")"), std::string::npos);

  const std::string archive = zar::testing::ReadFile(base::Join(root_, ".zevarizov/maps/world/basemap.pmtiles"));
  Reply head = Do("GET", "/api/v1/maps/world/file", "", "Range: bytes=0-126\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, archive.substr(0, 127));
  EXPECT_EQ(head.body.substr(0, 7), "PMTiles");
  EXPECT_EQ(head.Header("content-type"), "application/vnd.pmtiles");
  EXPECT_EQ(head.Header("cache-control"), "no-store");
  EXPECT_EQ(head.Header("accept-ranges"), "bytes");

  Reply two = Do("GET", "/api/v1/maps/world/file", "", "Range: bytes=0-9,20-29\r\n");
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.Header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u) << two.Header("content-type");
  EXPECT_NE(two.body.find("Content-Range: bytes 20-29/" + std::to_string(archive.size())), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/v1/maps/world/file", "", "Range: bytes=99999999-\r\n").status, 416);
  Reply whole = Do("GET", "/api/v1/maps/world/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, archive);
  EXPECT_EQ(Do("GET", "/api/v1/maps/world/file", "", "If-Modified-Since: " + whole.Header("last-modified") + "\r\n")
                .status,
            304);
  EXPECT_EQ(Do("GET", "/api/v1/maps/world/file", "", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n").status,
            412);

  // curl reads the same range.
  const std::string got = temp_.Path("range.bin");
  const std::string heads = ::zar::maps::testing::Run("curl -s -r 0-126 -o '" + got + "' -D - '" +
                                                      URL("/api/v1/maps/world/file") + "'");
  EXPECT_NE(heads.find("206"), std::string::npos) << heads;
  EXPECT_EQ(zar::testing::ReadFile(got), archive.substr(0, 127));

  zar::testing::WriteFile(base::Join(root_, ".zevarizov/maps/world/style.json"), R"({"version":8,"layers":[]})");
  Reply style = Do("GET", "/api/v1/maps/world/style");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.Header("content-type"), "application/json");
  EXPECT_EQ(style.body, R"({"version":8,"layers":[]})");
  for (const char* path : {"/api/v1/maps/europe/style", "/api/v1/maps/nope/file", "/api/v1/maps/%20/file"}) {
    Reply missing = Do("GET", path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "unknown map\n") << path;
  }

  // DELETE of "place" is the pack of that name.
  zar::testing::WriteFile(base::Join(root_, ".zevarizov/maps/place/basemap.pmtiles"), archive);
  Reply removed = Do("DELETE", "/api/v1/maps/place");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/maps/place")));
  EXPECT_EQ(Do("DELETE", "/api/v1/maps/world").status, 204);
  Reply gone = Do("DELETE", "/api/v1/maps/world");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "unknown map\n");
}

TEST_F(MapsAPI, BasemapFeaturesAndPlaces) {
  std::string jpg = base::Join(root_, "Photos/harbour.jpg");
  ASSERT_TRUE(base::MkdirAll(base::Dir(jpg)).has_value());
  ASSERT_EQ(::zar::maps::testing::Run(std::string(::zar::maps::testing::kPython) + " '" + ZAR_SOURCE_DIR +
                                      "/tests/app/map_peers.py' photo '" + jpg + "' 55.5 12.25 && echo ok"),
            "ok\n");
  Serve("");
  EXPECT_EQ(Do("GET", "/api/v1/services").body, "[]\n");

  // The basemap PATCH.
  const std::string before = Config();
  Reply same = Do("PATCH", "/api/v1/maps/basemap", "{}");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, Do("GET", "/api/v1/maps/basemap").body);
  EXPECT_EQ(Config(), before);
  Reply empty = Do("PATCH", "/api/v1/maps/basemap", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Config(), before);
  Reply half = Do("PATCH", "/api/v1/maps/basemap", R"({"mode":"hosted","placeDir":"../out"})");
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(half.body, "maps: placeDir must be a project folder\n");
  EXPECT_NE(Do("GET", "/api/v1/maps/basemap").body.find(R"("mode":"hosted")"), std::string::npos);
  const std::string hosted = Config();
  Reply live = Do("PATCH", "/api/v1/maps/basemap", R"({"mode":"live","live":{"provider":"custom"}})");
  EXPECT_EQ(live.status, 400);
  EXPECT_EQ(live.body, "maps: live needs a style URL and attribution\n");
  EXPECT_EQ(Config(), hosted);
  Reply dir = Do("PATCH", "/api/v1/maps/basemap", R"({"placeDir":"Trips","mode":null})");
  EXPECT_EQ(dir.status, 200);
  EXPECT_NE(dir.body.find(R"("mode":"hosted","live":)"), std::string::npos) << dir.body;
  EXPECT_NE(dir.body.find(R"("placeDir":"Trips")"), std::string::npos) << dir.body;
  EXPECT_NE(Do("GET", "/api/v1/services").body.find(R"("id":"maps","purpose":"basemap tiles","provider":"hosted")"),
            std::string::npos);

  // Placing and moving.
  Reply lon_alone = Do("POST", "/api/v1/maps/place", R"({"lon":12.5})");
  EXPECT_EQ(lon_alone.status, 400);
  EXPECT_EQ(lon_alone.body, "lon and lat are required\n");
  Reply zero = Do("POST", "/api/v1/maps/place", R"({"lon":0,"lat":0})");
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(zero.body, R"({"path":"@home/Trips/untitled-1.location","title":"Untitled-1"})" "\n");
  Reply range = Do("POST", "/api/v1/maps/place", R"({"lon":200,"lat":0})");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.body, "maps: lon/lat out of range\n");
  Reply blank = Do("POST", "/api/v1/maps/move", R"({"path":"  ","lon":1,"lat":2})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "path, lon and lat are required\n");
  Reply moved = Do("POST", "/api/v1/maps/move", R"({"path":"Trips/untitled-1.location","lon":12.5,"lat":55.7})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(zar::testing::ReadFile(base::Join(root_, "Trips/untitled-1.location")).find("55.7"), std::string::npos);

  // The features query.
  for (const char* bad : {"bbox=1,2,3", "bbox=1,%202,3,4", "bbox=a,b,c,d", "bbox=1,2,3,4,5"}) {
    Reply r = Do("GET", std::string("/api/v1/maps/features?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bbox must be west,south,east,north\n") << bad;
  }
  auto kinds = [&](const std::string& query) {
    std::string body = Do("GET", "/api/v1/maps/features" + query).body;
    std::string out;
    for (size_t at = 0; (at = body.find(R"("kind":")", at)) != std::string::npos; at += 8) {
      out += body.substr(at + 8, body.find('"', at + 8) - at - 8) + " ";
    }
    return out;
  };
  EXPECT_EQ(kinds("?bbox=%20"), "location photo ");
  EXPECT_EQ(kinds("?photos=0&events=0"), "location ");
  EXPECT_EQ(kinds("?photos=false"), "location photo ");
  EXPECT_EQ(kinds("?bbox=12,55,13,56"), "location photo ");
  EXPECT_EQ(kinds("?bbox=-1,-1,1,1"), "");
}

TEST_F(MapsAPI, ReadOnlyServerRefusesEveryWrite) {
  Serve("[server]\nreadOnly = true\n");
  const std::string before = Config();
  const std::pair<const char*, const char*> writes[] = {
      {"PATCH", "/api/v1/maps/basemap"}, {"POST", "/api/v1/maps/place"}, {"POST", "/api/v1/maps/move"},
      {"POST", "/api/v1/maps/world"},    {"DELETE", "/api/v1/maps/world"},
  };
  for (const auto& [method, path] : writes) {
    Reply r = Do(method, path, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, "server is read-only\n") << method << " " << path;
  }
  EXPECT_EQ(Config(), before);
  EXPECT_FALSE(eng_->Maps().MapStatus().Downloading);
  EXPECT_EQ(Do("GET", "/api/v1/maps/basemap").status, 200);
}

}  // namespace
}  // namespace zar::server
