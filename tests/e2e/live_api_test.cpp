// The live routes through a real `zar serve`: the preview of a tree with its links, files
// and paging, the cache until a save, and snapshots listed and created.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

class LiveAPI : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    testing::WriteFile(dir_ / "img/a.png", "PNGDATA");
    testing::WriteFile(dir_ / "img/private.png", "SECRET");
    for (int i = 1; i <= 3; ++i) {
      testing::WriteFile(dir_ / ("posts/p" + std::to_string(i) + ".article"),
                         R"({"title":"Post )" + std::to_string(i) + R"(","published":"2024-01-0)" +
                             std::to_string(i) + R"(","status":"published","blocks":[{"type":"text","text":"w"}]})");
    }
    writeTree("About");
  }
  void writeTree(const std::string& about) {
    testing::WriteFile(dir_ / "site/blog.sitetree", tree(about));
  }
  static std::string tree(const std::string& about) {
    return R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home","slots":{"hero":{"file":"img/a.png"},
       "body":{"query":{"from":"posts","limit":2}}}},
      {"id":"about","type":"page","parent":"home","title":")" + about + R"("},
      {"id":"posts","type":"collection","parent":"home","title":"Posts","collect":{"folder":"posts"}}]})";
  }
  static constexpr std::string_view kBase = "/api/v1/live/site/blog.sitetree";
  Reply Live(std::string_view rest) { return Get(std::string(kBase) + std::string(rest)); }
};

TEST_F(LiveAPI, PreviewsPagesFilesAndPagedQueries) {
  Serve();
  Reply about = Live("/about");
  ASSERT_EQ(about.status, 200) << about.body;
  EXPECT_TRUE(about.Header("content-type").starts_with("text/html")) << about.Header("content-type");
  EXPECT_NE(about.body.find("<title>About</title>"), std::string::npos);
  EXPECT_NE(about.body.find("href=\"/api/v1/live/site/blog.sitetree/\""), std::string::npos) << about.body;
  EXPECT_EQ(about.Header("x-frame-options"), "SAMEORIGIN");

  Reply png = Live("/_asset/img/a.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "PNGDATA");
  EXPECT_EQ(Live("/_asset/img/private.png").status, 404);
  EXPECT_EQ(Live("/_asset/.zevarizov/config.toml").status, 404);

  Reply second = Live("/?page=2");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("x-robots-tag"), "noindex");
  EXPECT_NE(second.body.find("/api/v1/live/site/blog.sitetree/posts/p1/"), std::string::npos) << second.body;
  EXPECT_TRUE(Live("/").Header("x-robots-tag").empty());

  EXPECT_EQ(Live("/posts/p2/").status, 200);
  EXPECT_EQ(Live("/nothing/").status, 404);
  Reply not_tree = Get("/api/v1/live/readme.md");
  EXPECT_EQ(not_tree.status, 400);
  EXPECT_EQ(not_tree.body, "live path needs a .sitetree\n");
}

TEST_F(LiveAPI, CachedUntilASave) {
  Serve();
  ASSERT_NE(Live("/about/").body.find("<title>About</title>"), std::string::npos);
  writeTree("Edited on disk");
  EXPECT_NE(Live("/about/").body.find("<title>About</title>"), std::string::npos) << "served from the cache";
  Reply saved = Http(port_, "PUT", "/api/v1/content/site/blog.sitetree", {{"If-Match", "*"}}, tree("Saved"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(Live("/about/").body.find("<title>Saved</title>"), std::string::npos);
}

TEST_F(LiveAPI, SnapshotsAreListedAndCreated) {
  Serve();
  EXPECT_EQ(Get("/api/v1/live/snapshots").body, "[]\n");
  EXPECT_EQ(Get("/api/v1/live/snapshots?tree=site/blog.sitetree").body, "[]\n");

  Reply empty = Post("/api/v1/live/snapshot", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "not a site tree\n");
  EXPECT_EQ(Post("/api/v1/live/snapshot", "{nope").body, "invalid json\n");

  Reply made = Post("/api/v1/live/snapshot", R"({"tree":"site/blog.sitetree"})");
  ASSERT_EQ(made.status, 200) << made.body;
  size_t id_at = made.body.find("\"id\":\"");
  ASSERT_NE(id_at, std::string::npos) << made.body;
  std::string id = made.body.substr(id_at + 6, 16);
  const std::string rel = ".zevarizov/site-snaps/site__blog.sitetree/" + id + ".sitetree";
  EXPECT_NE(made.body.find("\"path\":\"" + rel + "\""), std::string::npos) << made.body;
  EXPECT_EQ(testing::ReadFile(dir_ / rel), tree("About"));

  Reply again = Post("/api/v1/live/snapshot", R"({"tree":"site/blog.sitetree"})");
  ASSERT_EQ(again.status, 200);
  Reply list = Get("/api/v1/live/snapshots?tree=site/blog.sitetree");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"" + id), std::string::npos) << list.body;
  size_t entries = 0;
  for (size_t at = list.body.find("\"id\""); at != std::string::npos; at = list.body.find("\"id\"", at + 1)) ++entries;
  EXPECT_EQ(entries, 2u) << "two snapshots of one second both survive";

  writeTree("Changed");
  Reply old = Live("/about/?snapshot=" + id);
  EXPECT_NE(old.body.find("<title>About</title>"), std::string::npos);
}

// `zar live --listen` keeps following the project: edits of the tree and of the typed
// documents it lists show on the next request, title and body alike.
TEST_F(LiveAPI, LiveServerFollowsEdits) {
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{kServedZar, "live", "site/blog.sitetree", "--listen", "--port", std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              dir_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_ / "live.err")};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  struct Stop {
    platform::Child& c;
    ~Stop() {
      ::kill(c.Pid(), SIGTERM);
      (void)c.Wait();
    }
  } stop{*child};

  auto page = [&](const std::string& path) { return Http(port, "GET", path).body; };
  Reply about;
  for (int i = 0; i < 200 && about.status == 0; ++i) {
    about = Http(port, "GET", "/about/");
    if (about.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(about.status, 200) << testing::ReadFile(dir_ / "live.err");
  EXPECT_NE(about.body.find("<title>About</title>"), std::string::npos);
  ASSERT_NE(page("/posts/p1/").find("Post 1"), std::string::npos);

  // Cached pages give way to the edited tree once the watcher has seen it. Written again
  // until then, as the watcher may still be setting up.
  bool followed = false;
  for (int i = 0; i < 40 && !followed; ++i) {
    writeTree("Edited " + std::to_string(i));
    for (int j = 0; j < 10 && !followed; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      followed = page("/about/").find("<title>Edited ") != std::string::npos;
    }
  }
  ASSERT_TRUE(followed) << page("/about/") << testing::ReadFile(dir_ / "live.err");

  // A typed document: its listing and its page take the new title and the new body.
  testing::WriteFile(dir_ / "posts/p1.article",
                     R"({"title":"Retitled","published":"2024-01-01","status":"published",)"
                     R"("blocks":[{"type":"text","text":"fresh words"}]})");
  // The page reads its body from the file and its title from the index, so for the
  // moment before the watcher applies the edit they may disagree; then both are new.
  std::string item;
  auto current = [&] {
    return item.find("Retitled") != std::string::npos && item.find("fresh words") != std::string::npos &&
           item.find("Post 1") == std::string::npos;
  };
  for (int i = 0; i < 100; ++i) {
    item = page("/posts/p1/");
    if (current()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(item.find("Retitled"), std::string::npos) << item;
  EXPECT_NE(item.find("fresh words"), std::string::npos) << item;
  EXPECT_EQ(item.find("Post 1"), std::string::npos) << item;
  EXPECT_NE(page("/posts/").find("Retitled"), std::string::npos);
}

}  // namespace
}  // namespace zar::e2e
