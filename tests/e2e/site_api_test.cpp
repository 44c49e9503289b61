// The compile and site routes through a real `zar serve` on a free loopback port:
// compiles and their refusals, one compile at a time (also against a compile holding
// the project's compile lock elsewhere), compile status while a compile runs, and the
// files of compiled exports with the site policy, conditional requests and ranges.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

constexpr std::string_view kSiteCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; media-src 'self'; frame-ancestors 'self'";

class SiteAPI : public ServedProject {
 protected:
  Reply Compile(const std::string& body) { return Post("/api/v1/compile", body); }
};

TEST_F(SiteAPI, CompileAnswersWithTheResultAndItsRefusals) {
  testing::WriteFile(dir_ / "a.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"A"}]})");
  testing::WriteFile(dir_ / "b.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"B"}]})");
  Serve();

  Reply all = Compile("");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(all.body.find("\"trees\":[\"a.sitetree\",\"b.sitetree\"]"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("\"inputs\""), std::string::npos);
  EXPECT_TRUE(all.body.ends_with("}\n"));

  Reply extra = Compile(R"({"tree":"a.sitetree","ignored":1})");
  EXPECT_EQ(extra.status, 200) << extra.body;
  EXPECT_NE(extra.body.find("\"out\":\"a\""), std::string::npos) << extra.body;

  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"out":"x"})", 400, "site: out requires a tree\n"},
      {R"({"tree":)", 400, "invalid json\n"},
      {R"(["a.sitetree"])", 400, "invalid json\n"},
      {R"({"tree":"notes.txt"})", 400, "not a site tree\n"},
      {"{\"tree\":\"" + std::string(1048576, 'a') + "\"}", 413, "request body too large\n"},
  };
  for (const Case& c : cases) {
    Reply r = Compile(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }

  Reply status = Get("/api/v1/compile/status?tree=a.sitetree");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(R"({"present":true,"stale":false,"out":"a","stamp":{)")) << status.body;
  EXPECT_EQ(status.body.find("\"operation\""), std::string::npos);
  EXPECT_EQ(Get("/api/v1/compile/status").body,
            R"({"present":false,"stale":true,"stamp":{"writtenAt":"0001-01-01T00:00:00Z","trees":null,"pages":null}})"
            "\n");
}

TEST_F(SiteAPI, OneCompileAtATime) {
  // Enough pages that a compile lasts while the test looks at it.
  std::string nodes = R"({"id":"h","type":"page","title":"H"})";
  for (int i = 0; i < 400; ++i) {
    nodes += R"(,{"id":"p)" + std::to_string(i) + R"(","type":"page","parent":"h","title":"P"})";
  }
  testing::WriteFile(dir_ / "big.sitetree", "{\"root\":\"h\",\"nodes\":[" + nodes + "]}");
  Serve();

  auto first = std::async(std::launch::async, [&] { return Compile(R"({"tree":"big.sitetree"})"); });
  std::string seen;
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    Reply s = Get("/api/v1/compile/status?tree=other.sitetree");
    if (s.body.find("\"operation\":{\"tree\":\"big.sitetree\"") != std::string::npos) seen = s.body;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(seen.empty()) << "the compile was never seen running";
  EXPECT_NE(seen.find("\"phase\":\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"startedAt\":\""), std::string::npos) << seen;
  Reply second = Compile("");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "A site compile is in progress. Wait for it to finish.\n");
  Reply done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Get("/api/v1/compile/status?tree=big.sitetree").body.find("\"operation\""), std::string::npos);

  // A compile elsewhere (the command line) holds the project's compile lock.
  std::string lock = dir_ / ".zevarizov/site-compile.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Reply locked = Compile("");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.body, "A site compile is in progress. Wait for it to finish.\n");
  ::close(fd);
  EXPECT_EQ(Compile("").status, 200);
}

TEST_F(SiteAPI, SiteServesExportFilesWithTheSitePolicy) {
  testing::WriteFile(dir_ / "site.sitetree",
                     R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
                       {"id":"about","type":"page","parent":"home","title":"About"}]})");
  testing::WriteFile(dir_ / "notes.txt", "beside the export");
  Serve();
  ASSERT_EQ(Compile("").status, 200);

  Reply page = Get("/api/v1/site/site/about");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, testing::ReadFile(dir_ / "site/about/index.html"));
  EXPECT_TRUE(page.Header("content-type").starts_with("text/html")) << page.Header("content-type");
  EXPECT_EQ(page.Header("content-security-policy"), kSiteCSP);
  EXPECT_EQ(page.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  ASSERT_FALSE(page.Header("last-modified").empty());
  EXPECT_EQ(Get("/api/v1/site/site/about/").body, page.body);
  EXPECT_EQ(Get("/api/v1/site/site").body, testing::ReadFile(dir_ / "site/index.html"));

  Reply unchanged = Get("/api/v1/site/site/about/index.html", {{"If-Modified-Since", page.Header("last-modified")}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  Reply part = Get("/api/v1/site/site/sitemap.xml", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<?xml");
  EXPECT_EQ(part.Header("content-security-policy"), kSiteCSP);

  struct Case {
    std::string target;
    int status;
    std::string text;
  } cases[] = {
      {"/api/v1/site", 404, "file not found\n"},
      {"/api/v1/site/", 404, "file not found\n"},
      {"/api/v1/site/notes.txt", 404, "file not found\n"},
      {"/api/v1/site/site/../../x", 400, "path escapes project root\n"},
      {"/api/v1/site/site/missing.html", 404, "not found\n"},
      {"/api/v1/site/site/assets", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
}

}  // namespace
}  // namespace zar::e2e
