#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "config/config.h"
#include "base/pathutil.h"
#include "config/defaultfile.h"
#include "testutil.h"

namespace zar::config {
namespace {

using testing::ProjectTest;

class LoadTest : public ProjectTest {
 protected:
  Config MustLoad() {
    auto cfg = Load(root_);
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    return cfg ? *cfg : Config{};
  }
  std::string LoadError() {
    auto cfg = Load(root_);
    return cfg ? std::string("<no error>") : cfg.error().Message();
  }
};

TEST_F(LoadTest, MissingFileGivesDefaultsAndFolderName) {
  Config c = MustLoad();
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Project.Name, "proj");
  EXPECT_EQ(c.Server.Host, "127.0.0.1");
  EXPECT_EQ(c.Server.Port, 7310);
  EXPECT_TRUE(c.Server.OpenBrowser);
  EXPECT_TRUE(c.Scan.Hidden);
  EXPECT_EQ(c.Scan.Ignore, (std::vector<std::string>{".zevarizov/**", ".git/**", ".vscode/**", "node_modules/**"}));
  EXPECT_EQ(c.Vectors.Model, "built-in");
  EXPECT_EQ(c.Maps.Mode, "packs");
  EXPECT_EQ(c.Maps.PlaceDir, "Locations");
  ASSERT_EQ(c.Maps.Packs.size(), 2u);
  EXPECT_EQ(c.Maps.Packs[0].Name, "world");
  EXPECT_EQ(c.Maps.Packs[0].MaxZoom, 6);
  EXPECT_EQ(c.Maps.Packs[1].BBox, "-25,34.5,45,72");
  EXPECT_TRUE(c.Features.Tags && c.Features.Canvases && c.Features.Convert && c.Features.Plugins);
  EXPECT_EQ(c.BinaryTransactions.MaxBytes, 268435456);
  EXPECT_EQ(c.PublicDownloads.MaxBytes, 33554432);
  EXPECT_TRUE(c.Previews.Executable.ExecutionEnabled);
  EXPECT_FALSE(c.Previews.Executable.AutomaticPosters);
}

TEST_F(LoadTest, DefaultsHandsOutFreshLists) {
  Config a = Defaults();
  a.Scan.Ignore.clear();
  a.Maps.Packs.clear();
  EXPECT_EQ(Defaults().Scan.Ignore.size(), 4u);
  EXPECT_EQ(Defaults().Maps.Packs.size(), 2u);
}

TEST_F(LoadTest, VersionZeroOnlyKeepsDefaults) {
  Write("version = 0\n");
  Config c = MustLoad();
  Config want = Defaults();
  want.Project.Name = "proj";
  EXPECT_EQ(c, want);
}

TEST_F(LoadTest, FileOverridesOnTopOfDefaults) {
  Write(R"(# hand-written
[server]
host = ""
port = -5
readOnly = true
unknownKey = "ignored"

[scan]
ignore = []

[maps]
mode = "Hosted"
placeDir = '\Places\Visited\'

[[maps.packs]]
name = "alps"
bytes = 12345

[maps.live]
attribution = "mine"

[keys]
layoutCycle = "  "
screenshot = " "

[strange.table]
x = 1
)");
  Config c = MustLoad();
  EXPECT_EQ(c.Server.Host, "127.0.0.1");
  EXPECT_EQ(c.Server.Port, -5);
  EXPECT_TRUE(c.Server.ReadOnly);
  EXPECT_TRUE(c.Server.OpenBrowser);  // missing key of a present table keeps its default
  EXPECT_TRUE(c.Scan.Ignore.empty());
  EXPECT_TRUE(c.Scan.Hidden);
  EXPECT_EQ(c.Maps.Mode, "hosted");
  EXPECT_EQ(c.Maps.PlaceDir, "Places/Visited");
  ASSERT_EQ(c.Maps.Packs.size(), 1u);
  EXPECT_EQ(c.Maps.Packs[0], (config::Entry{.Name = "alps", .Bytes = 12345}));
  EXPECT_EQ(c.Maps.Live, Defaults().Maps.Live);
  EXPECT_EQ(c.Keys.LayoutCycle, "mod+\\");
  EXPECT_EQ(c.Keys.Screenshot, " ");
  EXPECT_EQ(c.Keys.Resolved().second, "mod+shift+s");
}

TEST_F(LoadTest, Completions) {
  struct Case {
    std::string toml;
    std::string mode, place, model, source;
  } cases[] = {
      {"[maps]\nmode = \"satellite\"\n", "packs", "Locations", "built-in", std::string(kDefaultMapSource)},
      {"[maps]\nplaceDir = \"/\"\nsource = \"  \"\n", "packs", "Locations", "built-in", std::string(kDefaultMapSource)},
      {"[maps]\nplaceDir = \".\"\nmode = \" LIVE \"\n", "live", "Locations", "built-in", std::string(kDefaultMapSource)},
      {"[vectors]\nmodel = \"\"\n[maps]\nsource = \"https://x/y.pmtiles\"\n", "packs", "Locations", "built-in",
       "https://x/y.pmtiles"},
  };
  for (const auto& tc : cases) {
    Write(tc.toml);
    Config c = MustLoad();
    EXPECT_EQ(c.Maps.Mode, tc.mode) << tc.toml;
    EXPECT_EQ(c.Maps.PlaceDir, tc.place) << tc.toml;
    EXPECT_EQ(c.Vectors.Model, tc.model) << tc.toml;
    EXPECT_EQ(c.Maps.Source, tc.source) << tc.toml;
  }
}

TEST_F(LoadTest, SectionsWithoutDefaults) {
  Write(R"([[sites]]
host = "a.example"
tree = "site"

[[volumes]]
id = "media"
kind = "path"
path = "/srv/media/./"
added = "2024-05-01T09:30:12Z"
poll_seconds = 30

[[volumes]]
id = "web"
kind = "virtual"
provider = " plugin: web "
source = '@media//a\b'
index_mode = "sharded"
added = 2024-05-01T11:30:12+02:00

[multiplayer]
identity_folder = "ids"
[[multiplayer.bindings]]
volume = "media"
room_id = "r1"
cursor = 7
paused = true

[sync.credentials.s3main]
access_key = "AK"
secret_key = "SK"

[sync.listeners.inbox]
key = "k"

[editing.services.office]
enabled = true
publicOrigin = "https://office.example"
)");
  Config c = MustLoad();
  ASSERT_EQ(c.Sites.size(), 1u);
  EXPECT_EQ(c.Sites[0].Tree, "site");
  ASSERT_EQ(c.Volumes.size(), 2u);
  EXPECT_EQ(c.Volumes[0].Kind, "");
  EXPECT_EQ(c.Volumes[0].Path, "/srv/media");
  EXPECT_EQ(c.Volumes[0].IndexMode, "shared");
  EXPECT_EQ(base::FormatRfc3339(c.Volumes[0].Added), "2024-05-01T09:30:12Z");
  EXPECT_EQ(c.Volumes[1].Provider, "plugin:web");
  EXPECT_EQ(c.Volumes[1].Source, "@media/a/b");
  EXPECT_EQ(c.Volumes[1].IndexMode, "shared");
  EXPECT_EQ(c.Volumes[1].Added, c.Volumes[0].Added);
  ASSERT_EQ(c.Multiplayer.Bindings.size(), 1u);
  EXPECT_EQ(c.Multiplayer.Bindings[0].Cursor, 7);
  EXPECT_TRUE(c.Multiplayer.Bindings[0].Paused);
  EXPECT_EQ(c.Multiplayer.IdentityFolder, "ids");
  EXPECT_EQ(c.Sync.Credentials.at("s3main").SecretKey, "SK");
  EXPECT_EQ(c.Sync.Listeners.at("inbox").Key, "k");
  EXPECT_TRUE(c.Editing.Services.at("office").Enabled);
}

TEST_F(LoadTest, Failures) {
  struct Case {
    std::string toml;
    std::string message;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"[binaryTransactions]\nmaxBytes = 1073741825\n",
       "config: binaryTransactions.maxBytes must be between 1 and 1073741824"},
      {"[binaryTransactions]\nmaxBytes = 0\n", "config: binaryTransactions.maxBytes must be between 1 and 1073741824"},
      {"[publicDownloads]\nmaxBytes = 268435457\n",
       "config: publicDownloads.maxBytes must be between 1 and 268435456"},
      {"[[volumes]]\nid = \"a\"\npath = \"/x\"\n[[volumes]]\nid = \"b\"\npath = \"/y\"\n[[volumes]]\nid = \"a\"\npath = "
       "\"/z\"\n",
       "config: duplicate volume id \"a\" (rows 1 and 3)"},
      {"[[volumes]]\nid = \"a\"\npath = \"rel\"\n", "config: volume path \"rel\" must be absolute"},
      {"[editing.services.Office]\n", "config: invalid editing service id \"Office\""},
      {"[editing.services.x]\nenabled = true\n",
       "config: editing service \"x\" must set publicOrigin before it is enabled"},
      {"[server]\nport = \"80\"\n", "config: toml: line 2 (key \"server.port\"): incompatible types*"},
      {"[server\nport = 1\n", "config: toml: line 1*"},
      {"[[volumes]]\nid = \"a\"\npath = \"/x\"\nadded = \"yesterday\"\n", "config: toml: line 4 (key \"volumes.added\")*"},
  };
  for (const auto& tc : cases) {
    Write(tc.toml);
    std::string got = LoadError();
    if (tc.message.ends_with('*'))
      EXPECT_TRUE(got.starts_with(tc.message.substr(0, tc.message.size() - 1))) << tc.toml << " -> " << got;
    else
      EXPECT_EQ(got, tc.message) << tc.toml;
  }
  Write("[binaryTransactions]\nmaxBytes = 1073741824\n");
  EXPECT_TRUE(Load(root_).has_value());
}

TEST_F(LoadTest, ReadErrorOtherThanAbsenceIsReturned) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov/config.toml").has_value());
  EXPECT_FALSE(Load(root_).has_value());
}

TEST_F(LoadTest, EnvironmentOverrides) {
  Write("[server]\nport = 9000\n[jobs]\nworkers = 2\n[maps]\nmode = \"hosted\"\n");
  struct Case {
    std::string var, value;
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"ZAR_SERVER_PORT", "0", [](const Config& c) { return c.Server.Port == 9000; }},
      {"ZAR_SERVER_PORT", "-1", [](const Config& c) { return c.Server.Port == 9000; }},
      {"ZAR_SERVER_PORT", "80a", [](const Config& c) { return c.Server.Port == 9000; }},
      {"ZAR_SERVER_PORT", " 80", [](const Config& c) { return c.Server.Port == 9000; }},
      {"ZAR_SERVER_PORT", "99999999999999999999", [](const Config& c) { return c.Server.Port == 9000; }},
      {"ZAR_SERVER_PORT", "8080", [](const Config& c) { return c.Server.Port == 8080; }},
      {"ZAR_SERVER_PORT", "+8081", [](const Config& c) { return c.Server.Port == 8081; }},
      {"ZAR_SCAN_WORKERS", "-1", [](const Config& c) { return c.Scan.Workers == 0; }},
      {"ZAR_SCAN_WORKERS", "4", [](const Config& c) { return c.Scan.Workers == 4; }},
      {"ZAR_JOBS_WORKERS", "-1", [](const Config& c) { return c.Jobs.Workers == -1; }},
      {"ZAR_SCAN_HIDDEN", "OFF", [](const Config& c) { return !c.Scan.Hidden; }},
      {"ZAR_SCAN_HIDDEN", "0", [](const Config& c) { return !c.Scan.Hidden; }},
      {"ZAR_SCAN_HIDDEN", "maybe", [](const Config& c) { return !c.Scan.Hidden; }},
      {"ZAR_SCAN_HIDDEN", " Yes ", [](const Config& c) { return c.Scan.Hidden; }},
      {"ZAR_SERVER_OPEN_BROWSER", "no", [](const Config& c) { return !c.Server.OpenBrowser; }},
      {"ZAR_SERVER_READ_ONLY", "TRUE", [](const Config& c) { return c.Server.ReadOnly; }},
      {"ZAR_SCAN_FOLLOW_SYMLINKS", "on", [](const Config& c) { return c.Scan.FollowSymlinks; }},
      {"ZAR_SCAN_PREWARM_THUMBS", "false", [](const Config& c) { return !c.Scan.PrewarmThumbs; }},
      {"ZAR_STATS_LINE_COUNTS", "0", [](const Config& c) { return !c.Stats.LineCounts; }},
      {"ZAR_MAP_MODE", "satellite", [](const Config& c) { return c.Maps.Mode == "hosted"; }},
      {"ZAR_MAP_MODE", " LIVE ", [](const Config& c) { return c.Maps.Mode == "live"; }},
      {"ZAR_MAP_SOURCE", " https://m/p.pmtiles", [](const Config& c) { return c.Maps.Source == " https://m/p.pmtiles"; }},
      {"ZAR_PROJECT_NAME", " Name ", [](const Config& c) { return c.Project.Name == " Name "; }},
      {"ZAR_SERVER_HOST", "0.0.0.0", [](const Config& c) { return c.Server.Host == "0.0.0.0"; }},
      {"ZAR_VECTORS_MODEL", "clip", [](const Config& c) { return c.Vectors.Model == "clip"; }},
      {"ZAR_FEATURES_TAGS", "off", [](const Config& c) { return !c.Features.Tags; }},
      {"ZAR_FEATURES_CANVASES", "no", [](const Config& c) { return !c.Features.Canvases; }},
      {"ZAR_FEATURES_CONVERT", "0", [](const Config& c) { return !c.Features.Convert; }},
      {"ZAR_FEATURES_PLUGINS", "x", [](const Config& c) { return !c.Features.Plugins; }},
      {"ZAR_FEATURES_PLUGINS", "", [](const Config& c) { return c.Features.Plugins; }},
  };
  for (const auto& tc : cases) {
    SetEnv(tc.var, tc.value);
    EXPECT_TRUE(tc.check(MustLoad())) << tc.var << "=" << tc.value;
    ::unsetenv(tc.var.c_str());
  }
}

TEST_F(LoadTest, EnvironmentTakesPartInChecks) {
  SetEnv("ZAR_SERVER_HOST", "0.0.0.0");
  Write("[editing.services.office]\nenabled = true\npublicOrigin = \"https://office.example\"\n");
  EXPECT_EQ(LoadError(), "config: server.publicOrigin is required for external editing on a non-loopback host");
}

TEST(FeaturesTest, UnknownNamesAreEnabled) {
  Features off;
  EXPECT_FALSE(off.Enabled("tags"));
  EXPECT_FALSE(off.Enabled("plugins"));
  EXPECT_TRUE(off.Enabled(""));
  EXPECT_TRUE(off.Enabled("Tags"));
  EXPECT_TRUE(off.Enabled("maps"));
}

TEST(NormalizeTest, MapsModeAndPlaceDir) {
  EXPECT_EQ(NormalizeMapsMode(" Packs "), "packs");
  EXPECT_EQ(NormalizeMapsMode(""), "packs");
  EXPECT_EQ(NormalizeMapsMode("HOSTED"), "hosted");
  EXPECT_EQ(NormalizeMapsMode("sat"), "");
  EXPECT_EQ(ParseMapsMode("sat").error().Message(), "maps: mode must be packs, live, or hosted");
  EXPECT_EQ(NormalizePlaceDir("\\Places\\Visited\\"), "Places/Visited");
  EXPECT_EQ(NormalizePlaceDir(" /a/b/ "), "a/b");
  EXPECT_EQ(NormalizePlaceDir("."), "Locations");
}

TEST(ProjectNameTest, FromRoot) {
  EXPECT_EQ(internal::projectName("/srv/notes"), "notes");
  EXPECT_EQ(internal::projectName("/srv/notes/"), "notes");
  EXPECT_EQ(internal::projectName("/"), "project");
  char* cwd = ::getcwd(nullptr, 0);
  std::string want = base::Base(cwd);
  std::free(cwd);
  EXPECT_EQ(internal::projectName("."), want == "/" ? "project" : want);
}

TEST(EditingTest, ServiceIDs) {
  EXPECT_TRUE(internal::validEditingServiceID("a"));
  EXPECT_TRUE(internal::validEditingServiceID("office-2"));
  EXPECT_TRUE(internal::validEditingServiceID(std::string(64, 'a')));
  EXPECT_FALSE(internal::validEditingServiceID(std::string(65, 'a')));
  EXPECT_FALSE(internal::validEditingServiceID("-a"));
  EXPECT_FALSE(internal::validEditingServiceID("a-"));
  EXPECT_FALSE(internal::validEditingServiceID("Office"));
  EXPECT_FALSE(internal::validEditingServiceID(""));
}

TEST(EditingTest, Addresses) {
  struct Case {
    std::string addr;
    bool public_rule;
    std::string error;  // empty: passes
  } cases[] = {
      {"http://192.168.1.5:8080", true, "non-loopback public origins require https"},
      {"http://192.168.1.5:8080", false, ""},
      {"http://localhost:8080", true, ""},
      {"http://[::1]:8080", true, ""},
      {"http://127.1.2.3", true, ""},
      {"https://office.example/", true, ""},
      {"https://office.example/path", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {"https://user@office.example", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {"https://office.example?", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {"https://office.example#x", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {"mailto:a@b", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {"office.example", true, "must be an origin URL with a host and no credentials, path, query, or fragment"},
      {" https://office.example", true, "must not contain surrounding whitespace"},
      {"ftp://office.example", true, "scheme must be http or https"},
      {"HTTPS://office.example", true, ""},
  };
  for (const auto& tc : cases) {
    auto st = internal::validateEditorAddress(tc.addr, tc.public_rule);
    EXPECT_EQ(st ? std::string() : st.error().Message(), tc.error) << tc.addr;
  }
}

TEST(EditingTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost.", "127.0.0.1", "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(internal::isLoopbackEditorHost(h)) << h;
  for (const char* h : {"0.0.0.0", "192.168.1.5", "example.com", "", "::", "128.0.0.1"})
    EXPECT_FALSE(internal::isLoopbackEditorHost(h)) << h;
}

TEST(EditingTest, Services) {
  Server loop{.Host = "127.0.0.1"};
  Server any{.Host = "0.0.0.0"};
  std::map<std::string, EditingService> enabled{{"office", {true, "https://office.example", ""}}};
  EXPECT_TRUE(internal::validateEditingServices(enabled, loop).has_value());
  EXPECT_TRUE(internal::validateEditingServices(enabled, Server{.Host = "[::1]"}).has_value());
  EXPECT_EQ(internal::validateEditingServices(enabled, any).error().Message(),
            "config: server.publicOrigin is required for external editing on a non-loopback host");
  any.PublicOrigin = "http://10.0.0.2:7310";
  EXPECT_EQ(internal::validateEditingServices(enabled, any).error().Message(),
            "config: server.publicOrigin for external editing: non-loopback public origins require https");
  any.PublicOrigin = "https://zar.example";
  EXPECT_TRUE(internal::validateEditingServices(enabled, any).has_value());

  std::map<std::string, EditingService> bad_internal{{"office", {false, "", "ftp://10.0.0.3"}}};
  EXPECT_EQ(internal::validateEditingServices(bad_internal, loop).error().Message(),
            "config: editing service \"office\" internalAddress: scheme must be http or https");
  std::map<std::string, EditingService> lan_internal{{"office", {false, "", "http://10.0.0.3:9980"}}};
  EXPECT_TRUE(internal::validateEditingServices(lan_internal, loop).has_value());
  std::map<std::string, EditingService> bad_public{{"office", {false, "http://10.0.0.3", ""}}};
  EXPECT_EQ(internal::validateEditingServices(bad_public, loop).error().Message(),
            "config: editing service \"office\" publicOrigin: non-loopback public origins require https");
}

TEST_F(LoadTest, DefaultFileLoadsBackAsDefaults) {
  Write(DefaultTOMLWith("project", Server{}));
  Config c = MustLoad();
  Config want = Defaults();
  want.Project.Name = "project";
  want.Server.OpenBrowser = false;
  EXPECT_EQ(c, want);
}

}  // namespace
}  // namespace zar::config
