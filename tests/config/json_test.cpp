#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"

namespace zar::config {
namespace {

TEST(ConfigJsonTest, DefaultsEncodeWithOmissions) {
  Config c = Defaults();
  c.Project.Name = "p";
  auto text = json::Encode(c);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            R"j({"version":1,"project":{"name":"p"},)j"
            R"j("server":{"host":"127.0.0.1","port":7310,"openBrowser":true,"readOnly":false},)j"
            R"j("scan":{"followSymlinks":false,"hidden":true,"ignore":[".zevarizov/**",".git/**",".vscode/**","node_modules/**"],"workers":0,"prewarmThumbs":true},)j"
            R"j("jobs":{"workers":0},"stats":{"lineCounts":true},"vectors":{"model":"built-in"},)j"
            R"j("maps":{"mode":"packs","source":"https://build.protomaps.com/20260904.pmtiles","placeDir":"Locations",)j"
            R"j("packs":[{"name":"world","label":"World (low zoom)","license":"ODbL","attribution":"© OpenStreetMap contributors © Protomaps","maxZoom":6},)j"
            R"j({"name":"europe","label":"Europe (mid zoom)","license":"ODbL","attribution":"© OpenStreetMap contributors © Protomaps","maxZoom":8,"bbox":"-25,34.5,45,72"}],)j"
            R"j("live":{"provider":"openstreetmap","style":"https://tile.openstreetmap.org/{z}/{x}/{y}.png","attribution":"© OpenStreetMap contributors"},"geocode":{}},)j"
            R"j("features":{"tags":true,"canvases":true,"convert":true,"plugins":true},"plugins":{},)j"
            R"j("keys":{"layoutCycle":"mod+\\","screenshot":"mod+shift+s"},"multiplayer":{},"editing":{},)j"
            R"j("binaryTransactions":{"maxBytes":268435456},"publicDownloads":{"maxBytes":33554432},)j"
            R"j("previews":{"executable":{"executionEnabled":true,"automaticPosters":false}}})j");
}

TEST(ConfigJsonTest, SecretsAndShardNamesNeverAppear) {
  Config c = Defaults();
  c.Sync.Credentials["s3"] = SyncCredential{.AccessKey = "AKIDSECRET", .SecretKey = "TOPSECRET"};
  c.Sync.Listeners["in"] = SyncListener{.Key = "LISTENERKEY"};
  c.Volumes.push_back(Volume{.ID = "media", .Path = "/srv/m", .Added = base::Time::Date(2024, 5, 1, 9, 30, 12),
                             .PollSeconds = 30, .IndexMode = "sharded", .IndexKey = "SHARDKEY", .ReadOnly = true});
  c.Volumes.push_back(Volume{.ID = "bare", .Path = "/b"});
  c.Multiplayer.Bindings.push_back(MultiplayerBinding{.Volume = "media", .Hub = "h", .RoomID = "r"});
  c.Editing.Services["office"] = EditingService{.Enabled = true};
  auto text = json::Encode(c);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  for (const char* secret : {"AKIDSECRET", "TOPSECRET", "LISTENERKEY", "SHARDKEY", "sync", "credentials"})
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  EXPECT_NE(text->find(R"j("volumes":[{"id":"media","path":"/srv/m","added":"2024-05-01T09:30:12Z","pollSeconds":30,)j"
                       R"j("indexMode":"sharded","readOnly":true},{"id":"bare","path":"/b","added":"0001-01-01T00:00:00Z"}])j"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"j("multiplayer":{"bindings":[{"volume":"media","hub":"h","roomId":"r","cursor":0}]})j"),
            std::string::npos);
  EXPECT_NE(text->find(R"j("editing":{"services":{"office":{"enabled":true}}})j"), std::string::npos);
}

}  // namespace
}  // namespace zar::config
