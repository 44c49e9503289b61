// The related-files route through a real server on a loopback port: the empty path,
// a file related to nothing, files sharing a direct tag, and the route answering with
// the conversion switch off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "../net/testclient.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "files/scan/scanner.h"
#include "app/tags/project_tags.h"
#include "base/pathutil.h"
#include "loopback_server.h"

namespace zar::server {
namespace {

using net::testing::Client;
using net::testing::Reply;

TEST(RelatedAPI, AnswersOverHTTPWithConversionOff) {
  zar::testing::TempDir temp{"zar-related-api-"};
  const std::string root = temp.Path("project");
  zar::testing::WriteFile(base::Join(root, ".zevarizov/config.toml"), "[features]\nconvert = false\n");
  for (const char* f : {"lone.txt", "a.txt", "b.txt"}) zar::testing::WriteFile(base::Join(root, f), f);
  auto e = app::Engine::Open(root);
  ASSERT_TRUE(e) << e.error().Message();
  std::shared_ptr<app::Engine> eng = *e;
  ASSERT_TRUE(eng->Index().ScanVolumeWithOptions(zar::testing::Bg(), "home").second);
  ASSERT_TRUE(eng->Tags().TagPath(zar::testing::Bg(), "a.txt", "trip"));
  ASSERT_TRUE(eng->Tags().TagPath(zar::testing::Bg(), "b.txt", "trip"));
  {
    std::optional<testing::LoopbackServer> server{std::in_place};
    ASSERT_TRUE(server->Start(eng));
    auto get = [&](const std::string& target) {
      Client c(server->Addr());
      c.Send(net::testing::Req("GET", target));
      auto reply = c.Read(false, std::chrono::seconds(60));
      EXPECT_TRUE(reply.has_value()) << target;
      return reply.value_or(Reply{});
    };
    Reply empty = get("/api/v1/related/");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "path escapes project root\n");
    Reply lone = get("/api/v1/related/lone.txt");
    EXPECT_EQ(lone.status, 200);
    EXPECT_EQ(lone.body, "null\n");
    Reply tagged = get("/api/v1/related/a.txt");
    EXPECT_EQ(tagged.status, 200);
    EXPECT_EQ(tagged.body, R"([{"path":"@home/b.txt","via":"tag","label":"trip"}])" "\n");
    // The conversion routes are off; this one is not behind their switch.
    EXPECT_EQ(get("/api/v1/convert-targets/a.txt").status, 404);
  }
  EXPECT_TRUE(eng->Close());
}

}  // namespace
}  // namespace zar::server
