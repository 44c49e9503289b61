#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../maps/peers.h"
#include "app/engine.h"
#include "app/events/hub.h"
#include "app/maps/project_maps.h"
#include "app/shell/project_shell.h"
#include "app/sync/project_sync.h"
#include "applog/log.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "base/json.h"
#include "maps/download.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class MapsTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ::unsetenv("ZAR_MAP_FILE");
    ::unsetenv("ZAR_MAP_SOURCE");
  }
  void TearDown() override {
    ::unsetenv("ZAR_MAP_FILE");
    maps::internal::writeHook = nullptr;
    ProjectTest::TearDown();
  }
  std::string configText() { return zar::testing::ReadFile(base::Join(root_, ".zevarizov", "config.toml")); }
  // ZAR_MAP_FILE names a copy of the small real-data archive (version byte as given).
  std::string useMapFile(char version = 3) {
    std::string bytes = maps::testing::Slurp(maps::testing::Fixture("small", "--max-zoom 3"));
    EXPECT_FALSE(bytes.empty());
    bytes[7] = version;
    std::string path = Outside("local") + "/pack.pmtiles";
    zar::testing::WriteFile(path, bytes);
    ::setenv("ZAR_MAP_FILE", path.c_str(), 1);
    return bytes;
  }
};

TEST_F(MapsTest, EffectiveBasemapAndItsSetters) {
  Engine& e = Open();
  MapsBasemap b = e.Maps().MapsBasemap();
  EXPECT_EQ(b.Mode, "packs");
  EXPECT_EQ(b.Live.Provider, "openstreetmap");
  EXPECT_EQ(b.PlaceDir, "Locations");
  EXPECT_FALSE(b.Fallback);
  EXPECT_EQ(b.Banner, "");

  const std::string before = configText();
  for (auto [mode, provider, want] : {std::tuple{"live", "custom", "maps: live needs a style URL and attribution"},
                                      std::tuple{"offline", "", "maps: mode must be packs, live, or hosted"}}) {
    auto r = e.Maps().SetMapsBasemap(mode, provider, "", "");
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(configText(), before);
  }

  auto live = e.Maps().SetMapsBasemap("live", "", "", "");
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(live->Banner, "This project sends map tiles to openstreetmap. Offline is a blank Mercator.");

  auto hosted = e.Maps().SetMapsBasemap("hosted", "custom", "", "");
  ASSERT_TRUE(hosted) << hosted.error().Message();
  EXPECT_EQ(hosted->Mode, "hosted");
  EXPECT_EQ(hosted->Live.Provider, "openstreetmap");
  const std::string text = configText();
  EXPECT_NE(text.find("mode = \"hosted\""), std::string::npos) << text;
  EXPECT_NE(text.find("provider = \"openstreetmap\""), std::string::npos) << text;
  EXPECT_NE(text.find("style = \"" + std::string(config::kOpenStreetMapStyle) + "\""), std::string::npos) << text;
  EXPECT_EQ(e.ConfigSnapshot().Maps.Mode, "hosted");

  // Any folder in the pack folder counts for the offline fallback.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov/maps/old-city")));
  EXPECT_EQ(e.Maps().MapsBasemap().Banner,
            "This project loads pack URLs in the browser. zar does not serve those tiles. "
            "Offline uses local packs if present.");
  EXPECT_TRUE(e.Maps().MapsBasemap().Fallback);

  auto dir = e.Maps().SetMapsPlaceDir("Trips\\2024\\");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->PlaceDir, "Trips/2024");
  EXPECT_NE(configText().find("placeDir = \"Trips/2024\""), std::string::npos);
  EXPECT_FALSE(e.Maps().SetMapsPlaceDir("../out"));
}

TEST(ParsePlaceDir, Cases) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "Locations", ""},
      {".", "Locations", ""},
      {" / ", "", "maps: placeDir must be a project folder"},
      {"/abs", "", "maps: placeDir must be a project folder"},
      {"C:\\Users", "", "maps: placeDir must be a project folder"},
      {"a/../b", "", "maps: placeDir must be a project folder"},
      {"@photos/x", "", "maps: placeDir must be a project folder"},
      {"Trips\\2024\\", "Trips/2024", ""},
      {"a//./b", "a/b", ""},
      {"./.", "Locations", ""},
      {"x/@in-a-folder", "x/@in-a-folder", ""},
  };
  for (const auto& c : cases) {
    auto r = parsePlaceDir(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
  auto colon = parsePlaceDir("Trips/a:b");
  ASSERT_FALSE(colon);
  EXPECT_TRUE(colon.error().Message().starts_with("maps: placeDir: ")) << colon.error().Message();
  EXPECT_GT(colon.error().Message().size(), std::string("maps: placeDir: ").size());
}

TEST_F(MapsTest, InstallationsOneAtATimeWithTheirEvents) {
  const std::string bytes = useMapFile();
  Engine& e = Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  e.SetLog(*log);
  auto sub = e.Events().SubscribeMaps();

  // The first installation waits inside its write until told to go on.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  maps::internal::writeHook = [&](size_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  EXPECT_TRUE(e.Maps().StartAddMap(" world "));
  EXPECT_FALSE(e.Maps().StartAddMap("europe"));
  MapStatus running = e.Maps().MapStatus();
  EXPECT_TRUE(running.Downloading);
  EXPECT_EQ(running.Name, "world");
  EXPECT_TRUE(running.StartedAt);

  // No ASSERT before the installation is let go: the engine would wait for it.
  auto errorOf = [](const Result<maps::Info>& r) { return r ? std::string() : r.error().Message(); };
  EXPECT_EQ(errorOf(e.Maps().AddMap("europe")), "map download already running");
  EXPECT_EQ(errorOf(e.Maps().AddMap("nope")), "unknown map");
  EXPECT_EQ(e.Maps().MapStatus(), running);
  EXPECT_FALSE(e.Maps().StartAddMap("nope"));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();

  auto ctx = base::WithDeadline(base::Context::Background(), base::Context::Clock::now() + std::chrono::minutes(2));
  std::vector<MapStatus> events;
  while (events.empty() || !events.back().FinishedAt) {
    auto ev = sub.Events->Receive(ctx.ctx);
    ASSERT_TRUE(ev) << "no end event";
    events.push_back(*ev);
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events.front().Downloading);
  EXPECT_EQ(events.front().Name, "world");
  EXPECT_EQ(events[1].Bytes, int64_t(bytes.size()));
  EXPECT_EQ(events[1].Total, int64_t(bytes.size()));
  EXPECT_FALSE(events.back().Downloading);
  EXPECT_EQ(events.back().Error, "");
  EXPECT_EQ(e.Maps().MapStatus(), events.back());
  EXPECT_EQ(e.Shell().ShellStatus().Map, events.back());

  auto file = e.Maps().MapFile("world");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(maps::testing::Slurp(*file), bytes);
  EXPECT_FALSE(e.Maps().MapStyle("world"));
  EXPECT_TRUE(e.Maps().MapsBasemap().Fallback);

  // A failed installation: the status and its end event carry the error.
  useMapFile(2);
  auto failed = e.Maps().AddMap("europe");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "not a PMTiles archive");
  EXPECT_EQ(e.Maps().MapStatus().Error, "not a PMTiles archive");
  MapStatus last;
  while (auto ev = sub.Events->TryReceive()) last = *ev;
  EXPECT_EQ(last.Error, "not a PMTiles archive");
  ASSERT_TRUE(last.FinishedAt);

  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value();
  EXPECT_NE(text.find("done"), std::string::npos) << text;
  EXPECT_NE(text.find("not a PMTiles archive"), std::string::npos) << text;
  sub.Cancel();
}

// A pack cut from a source archive over HTTP ranges reports running sums, as a download
// does: the bytes never go back and the status ends at its total, and its events stay
// a few a second however many range reads the extraction makes.
TEST_F(MapsTest, AnExtractionCountsUpToItsTotal) {
  const std::string archive = maps::testing::Fixture("small", "--max-zoom 3");
  ASSERT_FALSE(archive.empty());
  const std::string logs = Outside("range");
  maps::testing::RangeServer server(archive, logs + "/requests.log");
  ::setenv("ZAR_MAP_SOURCE", server.URL().c_str(), 1);
  Engine& e = Open();
  auto sub = e.Events().SubscribeMaps();
  const auto started = std::chrono::steady_clock::now();
  auto added = e.Maps().AddMap("world");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ::unsetenv("ZAR_MAP_SOURCE");
  ASSERT_TRUE(added) << added.error().Message();
  std::vector<MapStatus> events;
  while (auto ev = sub.Events->TryReceive()) events.push_back(*ev);
  sub.Cancel();
  ASSERT_GE(events.size(), 2u);
  ASSERT_TRUE(events.back().FinishedAt);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].Bytes, events[i - 1].Bytes) << i;
  const MapStatus done = e.Maps().MapStatus();
  EXPECT_GT(done.Total, 0);
  EXPECT_EQ(done.Bytes, done.Total);
  const size_t reads = server.Log().size();
  EXPECT_GT(reads, 3u);
  // The start, a report at most every 250 ms, the last report and the end.
  const auto quarters = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 250;
  EXPECT_LE(events.size(), size_t(4 + quarters)) << reads << " range reads";
}

TEST_F(MapsTest, FilesStylesAndRemoval) {
  Engine& e = Open();
  zar::testing::WriteFile(base::Join(root_, ".zevarizov/maps/styled/style.json"), "{}");
  auto style = e.Maps().MapStyle("styled");
  ASSERT_TRUE(style);
  EXPECT_EQ(*style, base::Join(root_, ".zevarizov/maps/styled/style.json"));
  for (const char* name : {"styled", "gone", "../x"}) {
    auto st = e.Maps().RemoveMap(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "unknown map");
    EXPECT_FALSE(e.Maps().MapFile(name));
  }
  zar::testing::WriteFile(base::Join(root_, ".zevarizov/maps/styled/basemap.pmtiles"), "x");
  ASSERT_TRUE(e.Maps().RemoveMap(" styled "));
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/maps/styled")));
}

// The declared services of the project's own settings, in the list's order.
TEST_F(MapsTest, DeclaredServicesOfTheSettings) {
  Engine& fresh = Open();
  EXPECT_TRUE(fresh.Maps().DeclaredServices().empty());
  EXPECT_EQ(json::Encode(fresh.Maps().DeclaredServices()).value(), "[]");
  ASSERT_TRUE(fresh.Close());
  engine_.reset();

  WriteFile(base::Join(root_, ".zevarizov/config.toml"),
            "[maps]\nmode = \"hosted\"\n\n[maps.geocode]\nprovider = \" dawa \"\nurl = \" http://127.0.0.1:9/rev \"\n\n"
            "[[multiplayer.bindings]]\nvolume = \"home\"\nhub = \" https://hub.example \"\nroom_id = \"r1\"\n\n"
            "[[multiplayer.bindings]]\nvolume = \"home\"\nhub = \"https://hub2.example\"\nroom_id = \"r2\"\n"
            "closed = true\n\n"
            "[[multiplayer.bindings]]\nvolume = \"other\"\nhub = \"  \"\nroom_id = \"r3\"\n");
  useMapFile();
  Engine& e = Open();
  auto list = e.Maps().DeclaredServices();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (DeclaredService{"maps", "basemap tiles", "hosted", "", "© OpenStreetMap contributors © Protomaps",
                                      "the browser fetches PMTiles from each pack URL; zar does not Range-serve those "
                                      "tiles",
                                      "a blank Mercator"}));
  EXPECT_EQ(list[1], (DeclaredService{"geocode", "reverse geocode on pin or drag", "dawa", "http://127.0.0.1:9/rev", "",
                                      "zar looks up an address when you drop or move a pin",
                                      "the nearest street and house number already on the tiles"}));
  EXPECT_EQ(list[2].ID, "multiplayer-home");
  EXPECT_EQ(list[2].Endpoint, "https://hub.example");
  EXPECT_EQ(list[2].Consequence,
            "zar talks to this hub on create, join, push, and pull; listing config or services does not dial it");
  EXPECT_EQ(list[3].ID, "multiplayer-home");
  EXPECT_EQ(list[3].Endpoint, "https://hub2.example");

  ASSERT_TRUE(e.Maps().AddMap("world"));
  EXPECT_EQ(e.Maps().DeclaredServices()[0].Offline, "local PMTiles packs if present, otherwise a blank Mercator");

  // Live: the resolved provider, its style without the credentials it was typed with.
  ASSERT_TRUE(e.Maps().SetMapsBasemap("live", "custom", "https://me:secret@tiles.example/style.json?key=k1",
                                      "© Example"));
  DeclaredService live = e.Maps().DeclaredServices()[0];
  EXPECT_EQ(live.Provider, "custom");
  EXPECT_EQ(live.Endpoint, "https://tiles.example/style.json");
  EXPECT_EQ(live.Attribution, "© Example");
  EXPECT_EQ(live.Consequence, "the browser sends every map pan to this host; zar does not proxy tiles");
  std::string text = json::Encode(e.Maps().DeclaredServices()).value();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("k1"), std::string::npos) << text;

  ASSERT_TRUE(e.Maps().SetMapsBasemap("packs", "", "", ""));
  EXPECT_EQ(e.Maps().DeclaredServices()[0].ID, "geocode");
}

TEST(SyncRemoteService, Table) {
  struct Case {
    std::string provider, endpoint, public_base;
    bool listed;
    std::string want_endpoint, consequence, offline;
  } cases[] = {
      {"folder", "/srv/x", "", false, "", "", ""},
      {"gopher", "gopher://h", "", false, "", "", ""},
      {"", "https://s3.example", "https://cdn.example", true, "https://s3.example; public https://cdn.example",
       "zar talks to https://s3.example on push and pull; the browser fetches hydrated file URLs from "
       "https://cdn.example; zar does not proxy object bytes",
       "hydrated references 404 or fail when the endpoint is unreachable"},
      {"S3", "", "", true, "",
       "zar talks to this host on push and pull; the browser fetches hydrated file URLs from the public base; zar "
       "does not proxy object bytes",
       "hydrated references 404 or fail when the endpoint is unreachable"},
      {"webdav", "https://dav.example/r", "", true, "https://dav.example/r",
       "zar talks WebDAV to https://dav.example/r on push and pull; the browser does not fetch object bytes unless "
       "publicBase is set",
       "push and pull fail when the WebDAV host is unreachable"},
      {"httpfolder", "http://h/f", "", true, "http://h/f",
       "zar talks HTTP folder sync to http://h/f on push, pull, and a labelled connection test; the browser does "
       "not fetch object bytes",
       "push and pull fail when the HTTP folder endpoint is unreachable"},
      {"http-folder", " http://h/f ", "http://h/f", true, "http://h/f",
       "zar talks HTTP folder sync to http://h/f on push, pull, and a labelled connection test; the browser does "
       "not fetch object bytes unless publicBase is set",
       "push and pull fail when the HTTP folder endpoint is unreachable"},
      {"sftp", "", "https://pub.example", true, "https://pub.example",
       "zar talks SFTP to this host on push and pull; the browser does not fetch object bytes",
       "push and pull fail when the SFTP host is unreachable"},
      // Credentials typed into an address never reach the record.
      {"ftp", "ftp://bob:pw@ftp.example/in?token=t", "", true, "ftp://ftp.example/in",
       "zar talks FTP to ftp://ftp.example/in on push and pull; the browser does not fetch object bytes",
       "push and pull fail when the FTP host is unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.endpoint);
    remotes::Remote r;
    r.ID = "r7";
    r.Provider = c.provider;
    r.Endpoint = c.endpoint;
    r.PublicBase = c.public_base;
    auto [s, listed] = syncRemoteService(r);
    ASSERT_EQ(listed, c.listed);
    if (!listed) continue;
    EXPECT_EQ(s.ID, "sync-r7");
    EXPECT_EQ(s.Endpoint, c.want_endpoint);
    EXPECT_EQ(s.Consequence, c.consequence);
    EXPECT_EQ(s.Offline, c.offline);
    EXPECT_EQ(s.Attribution, "");
  }
}

TEST(PublicEndpoint, DropsUserInfoAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://a:b@h.example:8443/p?x=1#top ", "https://h.example:8443/p#top"},
      {"sftp://me@h/dir", "sftp://h/dir"},
      {"me:pw@h:22/dir", "h:22/dir"},
      {"https://h/p@q", "https://h/p@q"},
      {"https://h", "https://h"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(publicEndpoint(in), want) << in;
}

// The other subsystems' sources: each in its place in the list, and one that fails or
// is unset contributes nothing.
TEST_F(MapsTest, DeclaredServicesOfTheSources) {
  Engine& e = Open();
  ServiceSources src;
  src.Models = [] {
    return std::vector<ServiceModel>{{"absent", "https://m/a", false, true},
                                     {"clip", "https://m/clip.onnx", true, true},
                                     {"second", "https://m/b", true, true}};
  };
  src.Remotes = []() -> Result<std::vector<remotes::Remote>> {
    remotes::Remote folder, s3;
    folder.ID = "f";
    folder.Provider = "folder";
    s3.ID = "s";
    s3.Provider = "s3";
    s3.Endpoint = "https://s3.example";
    return std::vector<remotes::Remote>{folder, s3};
  };
  src.PluginHTTP = []() -> Result<std::vector<PluginHTTPService>> {
    return std::vector<PluginHTTPService>{{"org.example.fetch", "a.example +4 more"}};
  };
  src.Collections = [] { return std::vector<CollectionService>{{"web-news", "news pages", "https://news.example"}}; };
  e.Maps().useServiceSources(src);
  std::vector<std::string> ids;
  for (const auto& s : e.Maps().DeclaredServices()) ids.push_back(s.ID + " " + s.Provider + " " + s.Endpoint);
  EXPECT_EQ(ids, (std::vector<std::string>{"models clip https://m/clip.onnx", "sync-s s3 https://s3.example",
                                           "plugin-http-org-example-fetch org.example.fetch a.example +4 more",
                                           "web-news Zizozaz https://news.example"}));

  src.Remotes = []() -> Result<std::vector<remotes::Remote>> { return Fail("sync store unreadable"); };
  src.PluginHTTP = []() -> Result<std::vector<PluginHTTPService>> { return Fail("plugins not loaded"); };
  src.Models = nullptr;
  e.Maps().useServiceSources(src);
  auto rest = e.Maps().DeclaredServices();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].ID, "web-news");
}

TEST_F(MapsTest, DeclaredServicesListTheEnginesSyncRemotes) {
  Engine& e = Open();
  auto added = e.Sync().AddRemote({.Name = "offsite", .Provider = "s3", .Endpoint = "https://key:pw@s3.example/?x=1",
                                   .Region = "eu", .Bucket = "b", .AccessKey = "AK", .SecretKey = "topsecret"});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : e.Maps().DeclaredServices()) ids.push_back(s.ID + " " + s.Provider + " " + s.Endpoint);
  EXPECT_EQ(ids, (std::vector<std::string>{"sync-" + added->ID + " s3 https://s3.example/"}));
  const std::string text = json::Encode(e.Maps().DeclaredServices()).value();
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_EQ(text.find("pw@"), std::string::npos);
}

}  // namespace
}  // namespace zar::app
