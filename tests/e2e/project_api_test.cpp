// The project HTTP API through a real `zar serve` on a free loopback port: content
// windows and saves, browse and search, scans, the tags switch, health and sign-in,
// and the admin rule for folder volumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

using zar::testing::TempDir;

// The served project, with a config edit of its own.
class ProjectAPI : public ServedProject {
 protected:
  void SetConfigLine(const std::string& section, const std::string& from, const std::string& to) {
    std::filesystem::path p = dir_ / ".zevarizov/config.toml";
    std::string text = testing::ReadFile(p);
    size_t s = text.find("[" + section + "]\n");
    ASSERT_NE(s, std::string::npos);
    size_t at = text.find(from, s);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    testing::WriteFile(p, text);
  }
};

TEST_F(ProjectAPI, ContentWindowsTagsAndMediaRanges) {
  testing::WriteFile(dir_ / "big.txt", std::string(307200, 'a'));
  std::string media;
  for (int i = 0; i < 4096; ++i) media.push_back(static_cast<char>(i % 251));
  testing::WriteFile(dir_ / "clip.mp4", media);
  Serve();

  Reply first = Get("/api/v1/content/big.txt");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body.size(), 262144u);
  EXPECT_EQ(first.Header("x-zar-offset"), "0");
  EXPECT_EQ(first.Header("x-zar-length"), "262144");
  EXPECT_EQ(first.Header("x-zar-size"), "307200");
  EXPECT_EQ(first.Header("x-zar-truncated"), "1");
  EXPECT_EQ(first.Header("cache-control"), "private, no-cache");
  Reply rest = Get("/api/v1/content/big.txt?offset=262144");
  EXPECT_EQ(rest.body.size(), 45056u);
  EXPECT_EQ(rest.Header("x-zar-truncated"), "");
  Reply past = Get("/api/v1/content/big.txt?offset=999999999&length=x");
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.Header("x-zar-offset"), "307200");
  EXPECT_EQ(past.Header("x-zar-length"), "0");
  EXPECT_EQ(Get("/api/v1/content/big.txt?offset=-5").Header("x-zar-offset"), "0");

  // The window's tag revalidates; the version tag is for writes and does not.
  EXPECT_EQ(Get("/api/v1/content/big.txt", {{"If-None-Match", "\"x\", W/" + first.Header("etag")}}).status, 304);
  EXPECT_EQ(Get("/api/v1/content/big.txt", {{"If-None-Match", first.Header("x-zar-version")}}).status, 200);

  Reply whole = Get("/api/v1/content/clip.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, media);
  EXPECT_EQ(whole.Header("etag"), whole.Header("x-zar-version"));
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
  Reply ranged = Get("/api/v1/content/clip.mp4", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, media.substr(0, 100));
  EXPECT_EQ(ranged.Header("content-range"), "bytes 0-99/4096");
  EXPECT_EQ(Get("/api/v1/content/clip.mp4", {{"If-None-Match", whole.Header("etag")}}).status, 304);
  Reply window = Get("/api/v1/content/clip.mp4?length=100");
  EXPECT_EQ(window.status, 200);
  EXPECT_EQ(window.Header("x-zar-length"), "100");

  EXPECT_EQ(Get("/api/v1/content/missing.txt").status, 404);
  // A link leading out of the project is refused, not followed.
  TempDir outside{"zar-api-outside-"};
  testing::WriteFile(outside / "secret.txt", "secret");
  std::filesystem::create_symlink(outside / "secret.txt", dir_ / "leak.txt");
  Reply leak = Get("/api/v1/content/leak.txt");
  EXPECT_EQ(leak.status, 400) << leak.body;
  EXPECT_EQ(leak.body.find("secret\n"), std::string::npos);
  Reply rec = Get("/api/v1/files/nothing.txt");
  EXPECT_EQ(rec.status, 404);
  EXPECT_TRUE(rec.body.starts_with("file not found: ")) << rec.body;
}

TEST_F(ProjectAPI, ContentSaveChecksVersionAndLimits) {
  testing::WriteFile(dir_ / "note.txt", "first\n");
  std::filesystem::create_directories(dir_ / "folder");
  Serve();

  std::string version = Get("/api/v1/content/note.txt").Header("x-zar-version");
  ASSERT_FALSE(version.empty());
  Reply saved = Http(port_, "PUT", "/api/v1/content/note.txt", {{"If-Match", version}}, "second\n");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("\"path\":\"@home/note.txt\""), std::string::npos) << saved.body;
  EXPECT_NE(saved.body.find("\"previous\":{\"id\":\""), std::string::npos) << saved.body;
  EXPECT_EQ(testing::ReadFile(dir_ / "note.txt"), "second\n");
  Reply again = Http(port_, "PUT", "/api/v1/content/note.txt", {{"If-Match", version}}, "third\n");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "file changed on disk since it was read\n");

  struct Case {
    std::string target, if_match, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/api/v1/content/note.txt", "\"1-2-3-4\"", "x", 400, "unusable If-Match\n"},
      {"/api/v1/content/note.txt", "nohyphen", "x", 400, "unusable If-Match\n"},
      {"/api/v1/content/note.txt", "", std::string(2097153, 'x'), 413, "request body too large\n"},
      {"/api/v1/content/missing.txt", "", "x", 404, "file not found"},
      {"/api/v1/content/folder", "", "x", 400, "is a directory"},
  };
  for (const Case& c : cases) {
    Headers h;
    if (!c.if_match.empty()) h.push_back({"If-Match", c.if_match});
    Reply r = Http(port_, "PUT", c.target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.if_match;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // An asterisk writes without a check; a lab snapshot may be larger than text.
  EXPECT_EQ(Http(port_, "PUT", "/api/v1/content/note.txt", {{"If-Match", "*"}}, "fourth\n").status, 200);
  testing::WriteFile(dir_ / "disk.D64IRA", "x");
  ASSERT_EQ(Http(port_, "POST", "/api/v1/scan").status / 100, 2);
  for (int i = 0; i < 100 && Get("/api/v1/scan").body.find("\"scanning\":true") != std::string::npos; ++i) {
    ::usleep(20000);
  }
  EXPECT_EQ(Http(port_, "PUT", "/api/v1/content/disk.D64IRA", {}, std::string(2097153, 'x')).status, 200);
}

TEST_F(ProjectAPI, BrowsePagesSearchModesAndScanConflicts) {
  for (int i = 0; i < 250; ++i) testing::WriteFile(dir_ / ("many/f" + std::to_string(1000 + i) + ".txt"), "x");
  for (int i = 0; i < 1500; ++i) testing::WriteFile(dir_ / ("bulk/" + std::to_string(i) + ".txt"), "y");
  testing::WriteFile(dir_ / "links/plain.txt", "z");
  std::filesystem::create_symlink("../many/f1000.txt", dir_ / "links/to-many.txt");
  Serve();

  // The records only flag a link; the listing says where each one leads.
  Reply links = Get("/api/v1/browse?dir=links");
  ASSERT_EQ(links.status, 200) << links.body;
  EXPECT_NE(links.body.find("\"symlinkTargets\":{\"@home/links/to-many.txt\":\"../many/f1000.txt\"}"), std::string::npos)
      << links.body;
  EXPECT_EQ(Get("/api/v1/browse?dir=many").body.find("symlinkTargets"), std::string::npos);

  Reply page = Get("/api/v1/browse?dir=many&offset=300&limit=100");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"totalFiles\":250,\"offset\":200"), std::string::npos);
  EXPECT_NE(page.body.find("\"name\":\"f1200.txt\""), std::string::npos);
  EXPECT_EQ(page.body.find("\"name\":\"f1199.txt\""), std::string::npos);
  EXPECT_TRUE(page.Header("server-timing").starts_with("browse;dur=")) << page.Header("server-timing");
  // Limits outside 1..100 read as 100.
  auto count_files = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("\"volume\":\"home\""); at != std::string::npos; at = body.find("\"volume\":\"home\"", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_files(Get("/api/v1/browse?dir=many&limit=150").body), 100u);
  EXPECT_EQ(count_files(Get("/api/v1/browse?dir=many&limit=1").body), 1u);
  EXPECT_EQ(count_files(Get("/api/v1/browse?dir=many&limit=-5&offset=word").body), 100u);

  // Offered out of the box by the included vectors plugin; no index yet, so no file.
  Reply meaning = Get("/api/v1/search?q=x&mode=meaning");
  EXPECT_EQ(meaning.status, 200) << meaning.body;
  EXPECT_EQ(meaning.body, "{\"dir\":\"\",\"dirs\":[],\"files\":[]}\n");
  Reply empty = Get("/api/v1/search?q=%20%20");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.Header("server-timing").starts_with("search;dur="));
  EXPECT_EQ(Get("/api/v1/search/count?q=").body, "{\"totalFiles\":0}\n");
  Reply bad = Get("/api/v1/search?q=size:9MB..1MB");
  EXPECT_EQ(bad.status, 400) << bad.body;

  // Two scan requests at once: one starts the scan, the other finds it running.
  int a = Connect(port_), b = Connect(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string req = RequestText(port_, "POST", "/api/v1/scan", {}, "");
  (void)!::write(a, req.data(), req.size());
  (void)!::write(b, req.data(), req.size());
  std::vector<int> codes = {ReadReply(a).status, ReadReply(b).status};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{202, 409}));
}

TEST_F(ProjectAPI, TagsAnswerNotFoundWhenSwitchedOff) {
  testing::WriteFile(dir_ / "a.txt", "a");
  SetConfigLine("features", "tags = true", "tags = false");
  Serve();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/tags"}, {"POST", "/api/v1/tags"}, {"GET", "/api/v1/path-tags/a.txt"},
           {"PUT", "/api/v1/tags/work/paths/a.txt"}}) {
    Reply r = Http(port_, method, target, {}, method == "POST" ? "{\"name\":\"x\"}" : "");
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(ProjectAPI, TagsMenusAndHostAnswerTheirOwnErrors) {
  testing::WriteFile(dir_ / "a.txt", "a");
  Serve();
  Reply work = Http(port_, "POST", "/api/v1/tags", {}, "{\"name\":\"Work\"}");
  ASSERT_EQ(work.status, 200) << work.body;
  EXPECT_NE(work.body.find("\"color\":\"red\""), std::string::npos);
  // A name in other letter case is the same tag, colour and all.
  EXPECT_EQ(Http(port_, "POST", "/api/v1/tags", {}, "{\"name\":\"WORK\",\"color\":\"blue\"}").body, work.body);
  EXPECT_EQ(Http(port_, "POST", "/api/v1/tags", {}, "{\"name\":\"x\",\"color\":\"pink\"}").body, "invalid color\n");
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/tags/0000000000000000", {}, "").body, "invalid json\n");
  // An attach by a word that is no id creates the tag by that name.
  Reply urgent = Http(port_, "PUT", "/api/v1/tags/urgent/paths/a.txt");
  EXPECT_EQ(urgent.status, 200);
  EXPECT_NE(urgent.body.find("\"name\":\"urgent\""), std::string::npos);
  EXPECT_EQ(Http(port_, "PUT", "/api/v1/tags/urgent/paths/gone.txt").body, "path not in project: @home/gone.txt\n");
  EXPECT_EQ(Http(port_, "DELETE", "/api/v1/tags/urgent/paths/a.txt").status, 204);
  EXPECT_EQ(Http(port_, "DELETE", "/api/v1/tags/0000000000000000").status, 404);
  std::string many = "{\"paths\":[";
  for (int i = 0; i < 5001; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  Reply too_many = Http(port_, "POST", "/api/v1/path-tags", {}, many + "]}");
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, "too many paths: 5001 paths, limit 5000\n");

  Reply menus = Get("/api/v1/menus");
  ASSERT_EQ(menus.status, 200);
  EXPECT_EQ(Get("/api/v1/menus", {{"If-None-Match", menus.Header("etag")}}).status, 304);
  Reply version = Http(port_, "PATCH", "/api/v1/menus", {}, "{\"v\":2}");
  EXPECT_EQ(version.status, 400);
  EXPECT_TRUE(version.body.starts_with("menus: unsupported version")) << version.body;
  EXPECT_EQ(Http(port_, "DELETE", "/api/v1/menus/bookmarks/nope").body, "menus: bookmark not found\n");

  EXPECT_EQ(Http(port_, "POST", "/api/v1/host/open", {}, "{\"path\":\"a.txt\",\"app\":\"zzz\"}").body,
            "unknown host app: zzz\n");
  EXPECT_EQ(Http(port_, "POST", "/api/v1/host/reveal", {}, "not json").body, "invalid json\n");
}

TEST_F(ProjectAPI, ProjectRecordAndCacheFlushRefusals) {
  Serve();
  Reply empty = Http(port_, "PATCH", "/api/v1/project", {}, "");
  EXPECT_EQ(empty.status, 400);
  Reply none = Http(port_, "PATCH", "/api/v1/project", {}, "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "name, keys, or plugins is required\n");
  Reply renamed = Http(port_, "PATCH", "/api/v1/project", {}, "{\"NAME\":\"Renamed\",\"keys\":{\"nope\":\"x\"}}");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_NE(renamed.body.find("config: unknown key \"nope\""), std::string::npos) << renamed.body;
  EXPECT_NE(Get("/api/v1/project").body.find("\"name\":\"Renamed\""), std::string::npos);

  // A flush body the client got wrong is its mistake: 400, never 500.
  Reply unknown = Http(port_, "POST", "/api/v1/cache/flush", {}, "{\"bogus\":true}");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(Http(port_, "POST", "/api/v1/cache/flush", {}, "{\"inspect\":true}").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Http(port_, "POST", "/api/v1/cache/flush").status, 200);

  Reply stats = Get("/api/v1/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  if (!stats.Header("etag").empty()) {
    EXPECT_EQ(Get("/api/v1/stats", {{"If-None-Match", "W/" + stats.Header("etag")}}).status, 304);
  }
}

TEST_F(ProjectAPI, SettingsSaveRefusesAVersionOvertakenMeanwhile) {
  Serve();
  Reply read = Get("/api/v1/project");
  ASSERT_EQ(read.status, 200);
  std::string v1 = read.Header("x-zar-version");
  ASSERT_FALSE(v1.empty());
  // A scan moves the live members of the record, not the settings' version.
  ASSERT_EQ(Post("/api/v1/scan", "").status / 100, 2);
  for (int i = 0; i < 200 && Get("/api/v1/scan").body.find("\"scanning\":true") != std::string::npos; ++i) {
    usleep(20000);
  }
  EXPECT_EQ(Get("/api/v1/project").Header("x-zar-version"), v1);

  Reply first = Http(port_, "PATCH", "/api/v1/project", {{"If-Match", v1}}, "{\"name\":\"First\"}");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string v2 = first.Header("x-zar-version");
  EXPECT_NE(v2, v1);
  EXPECT_EQ(Get("/api/v1/project").Header("x-zar-version"), v2);

  // The editor still holding v1 is refused and nothing changes.
  Reply stale = Http(port_, "PATCH", "/api/v1/project", {{"If-Match", v1}}, "{\"keys\":{\"screenshot\":\"mod+k\"}}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "project settings changed since they were read\n");
  Reply after = Get("/api/v1/project");
  EXPECT_NE(after.body.find("\"name\":\"First\""), std::string::npos);
  EXPECT_EQ(after.body.find("mod+k"), std::string::npos);

  // No precondition, or "*", writes as before.
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/project", {{"If-Match", "*"}}, "{\"name\":\"Second\"}").status, 200);
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/project", {}, "{\"name\":\"Third\"}").status, 200);
}

TEST_F(ProjectAPI, SignInKeepsHealthBareAndFolderVolumesNeedAdmin) {
  testing::WriteFile(dir_ / "pw.txt", "s3cret\n");
  ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
  ASSERT_EQ(RunIn(dir_, {"user", "add", "writer", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
            0);
  TempDir outside{"zar-api-outside-"};
  Serve();

  Reply health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true,\"auth\":true}\n");
  EXPECT_EQ(Get("/api/v1/volumes").status, 401);

  auto login = [&](const std::string& name) {
    Reply r = Http(port_, "POST", "/api/v1/login", {}, "{\"name\":\"" + name + "\",\"password\":\"s3cret\"}");
    std::string cookie = r.Header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  };
  std::string writer = login("writer"), admin = login("admin");
  ASSERT_FALSE(writer.empty());
  ASSERT_FALSE(admin.empty());
  EXPECT_NE(Get("/healthz", {{"Cookie", admin}}).body.find("\"scan\":"), std::string::npos);

  std::string body = "{\"id\":\"ext\",\"path\":\"" + outside.Path() + "\"}";
  Reply refused = Http(port_, "POST", "/api/v1/volumes", {{"Cookie", writer}}, body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden: admin role required\n");
  Reply added = Http(port_, "POST", "/api/v1/volumes", {{"Cookie", admin}}, body);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_NE(added.body.find("\"indexMode\":\"sharded\""), std::string::npos) << added.body;
  // Renaming stays a write; moving the folder is an admin's.
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/volumes/ext", {{"Cookie", writer}}, "{\"name\":\"External\"}").status, 200);
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/volumes/ext", {{"Cookie", writer}}, "{\"path\":\"/tmp\"}").status, 403);
  EXPECT_EQ(Http(port_, "PATCH", "/api/v1/volumes/ext", {{"Cookie", writer}}, "{}").status, 400);
  Reply unknown = Http(port_, "PATCH", "/api/v1/volumes/nope", {{"Cookie", writer}}, "{\"name\":\"x\"}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown volume: \"nope\"\n");
  EXPECT_EQ(Http(port_, "POST", "/api/v1/volumes/ext/rename", {{"Cookie", writer}}, "{\"newId\":\"  \"}").body,
            "newId is required\n");
  EXPECT_EQ(Http(port_, "DELETE", "/api/v1/volumes/home", {{"Cookie", admin}}, "{\"confirm\":true}").status, 400);
}

// A read-only server of another user's project (everyone may read it, only its owner
// write it) starts and answers from the indexes as they are; it leaves neither a log
// nor a pid file in the project.
TEST_F(ProjectAPI, ReadOnlyServeOfAProjectTheUserMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the server as nobody, which needs root";
  testing::WriteFile(dir_ / "docs/readme.md", "zebra crossing\n");
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  namespace fs = std::filesystem;
  const fs::path log = dir_ / ".zevarizov/log/zar.log";
  const std::string logged = fs::exists(log) ? testing::ReadFile(log) : "";
  fs::permissions(dir_.Path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(dir_.Path())) {
    fs::permissions(e.path(), fs::perms(e.is_directory() ? 0755 : 0644));
  }
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kServedZar,
                               "serve", "--read-only", "--port", std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              dir_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_.Path() + "-serve.txt")};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = Http(port, "GET", "/healthz").status;
    if (status != 200) {
      auto done = child->WaitFor(std::chrono::milliseconds(50));
      ASSERT_TRUE(done && !*done) << "serve ended: " << testing::ReadFile(dir_.Path() + "-serve.txt");
    }
  }
  ASSERT_EQ(status, 200) << testing::ReadFile(dir_.Path() + "-serve.txt");
  Reply files = Http(port, "GET", "/api/v1/files");
  EXPECT_EQ(files.status, 200) << files.body;
  EXPECT_NE(files.body.find("@home/docs/readme.md"), std::string::npos) << files.body;
  EXPECT_EQ(Http(port, "PUT", "/api/v1/content/docs/readme.md", {}, "changed").status, 403);
  auto stopped = child->Terminate(std::chrono::seconds(10));
  EXPECT_TRUE(stopped && stopped->Success()) << (stopped ? stopped->String() : stopped.error().Message()) << "\n"
                                              << testing::ReadFile(dir_.Path() + "-serve.txt");
  EXPECT_FALSE(fs::exists(dir_ / ".zevarizov/serve.pid"));
  EXPECT_EQ(fs::exists(log) ? testing::ReadFile(log) : "", logged);
  fs::remove(dir_.Path() + "-serve.txt");
}

}  // namespace
}  // namespace zar::e2e
