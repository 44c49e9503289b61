// Assembling an export through the workspace server, then serving it with `zar play`:
// the player's fixed answers and pages, its refusals, and a graceful stop on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

class PlayE2E : public ServedProject {
 protected:
  void WriteSite() {
    testing::WriteFile(dir_ / "site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
    testing::WriteFile(dir_ / "posts/first.article",
                       R"({"title":"First","published":"2024-03-01","status":"published","blocks":[]})");
  }
};

TEST_F(PlayE2E, AssembleRouteRewritesTheOnlyExport) {
  WriteSite();
  Serve();
  Reply compiled = Post("/api/v1/compile", "");
  ASSERT_EQ(compiled.status, 200) << compiled.body;
  Reply one = Post("/api/v1/assemble", "");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(one.body, "{\"out\":\"site\",\"pages\":4}\n");
  std::string deep = testing::ReadFile(dir_ / "site/blog/first/index.html");
  EXPECT_NE(deep.find("href=\"../../about/index.html\""), std::string::npos) << deep;

  EXPECT_EQ(Post("/api/v1/assemble", "{\"tree\":").body, "invalid json\n");
  testing::WriteFile(dir_ / "b.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"B"}]})");
  ASSERT_EQ(Post("/api/v1/compile", R"({"tree":"b.sitetree"})").status, 200);
  Reply two = Post("/api/v1/assemble", "{}");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, "site: several exports; name a tree\n");
  EXPECT_EQ(Post("/api/v1/assemble", R"({"tree":"b.sitetree"})").body, "{\"out\":\"b\",\"pages\":1}\n");
}

TEST_F(PlayE2E, PlayServesTheExportAndStopsOnInterrupt) {
  WriteSite();
  Serve();
  ASSERT_EQ(Post("/api/v1/compile", "").status, 200);
  RunIn(dir_, {"serve", "stop"});
  port_ = 0;

  int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{kServedZar, "play", "--port", std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              dir_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_ / "play.out"),
                              platform::Stdio::File(dir_ / "play.err")};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  Reply robots;
  for (int i = 0; i < 200 && robots.status == 0; ++i) {
    robots = Http(port, "GET", "/robots.txt");
    if (robots.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(robots.status, 200) << testing::ReadFile(dir_ / "play.err");
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\nDisallow: /search\n");

  Reply about = Http(port, "GET", "/about");
  EXPECT_EQ(about.status, 200);
  EXPECT_NE(about.body.find("<title>About</title>"), std::string::npos);
  Reply search = Http(port, "GET", "/search?q=x");
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos);
  EXPECT_EQ(Http(port, "GET", "/assets/../../x").status, 400);
  // However the climb is written, the publish bundle stays the player's own.
  for (std::string target : {"/assets/../_bundle/catalog.sqlite", "/assets/%2e%2e/_bundle/catalog.sqlite",
                             "/assets/%2E%2E%2F_bundle%2Fcatalog.sqlite", "/assets/..%2f_bundle/catalog.sqlite",
                             "/assets/..%5c_bundle%5ccatalog.sqlite", "/assets/.%2e/.%2e/site/_bundle/catalog.sqlite",
                             "/assets/%2e%2e/.zar-compile.json"}) {
    Reply r = Http(port, "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos) << target;
  }
  EXPECT_EQ(Http(port, "GET", "/nope").status, 404);
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadReply(fd).status, 421);

  ASSERT_TRUE(child->Kill(SIGINT));
  auto ended = child->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ended && ended->has_value()) << "play did not stop within 5 s";
  EXPECT_TRUE((*ended)->Success()) << (*ended)->String();
  EXPECT_EQ(testing::ReadFile(dir_ / "play.out"), "");
  std::string err = testing::ReadFile(dir_ / "play.err");
  EXPECT_NE(err.find("Site player\nProject: "), std::string::npos) << err;
  EXPECT_NE(err.find("\nExport: site\nListening: http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << err;

  platform::SpawnOptions remote{{kServedZar, "play", "--host", "0.0.0.0"}, {"PATH=/usr/bin:/bin"}, dir_.Path(),
                                platform::Stdio::Null(), platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "remote.err")};
  auto refused = platform::Spawn(std::move(remote));
  ASSERT_TRUE(refused);
  auto st = refused->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(testing::ReadFile(dir_ / "remote.err"), "zar: binding to 0.0.0.0 requires --allow-remote\n");
}

}  // namespace
}  // namespace zar::e2e
