// The synchronous link and trash routes given more items than they take at once, and
// exactly as many, through a real server on a loopback port: a request past the limit
// is refused before anything is done, one at the limit is done within the request and
// answered as done.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../net/testclient.h"
#include "../support/tempdir.h"
#include "loopback_server.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/trash/project_trash.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "server/api/project/conventions.h"
#include "trash/store.h"

namespace zar::server {
namespace {

using net::testing::Client;

constexpr int kItems = static_cast<int>(api::project::kSyncItemLimit);
constexpr int kPastTheLimit = 10000;

class BulkFSRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
    zar::testing::WriteFile(base::Join(root_, "t.txt"), "target");
    for (int i = 0; i < kItems; ++i) {
      zar::testing::WriteFile(base::Join(root_, fmt::format("many/f{:05}.txt", i)), fmt::format("file {}\n", i));
    }
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    auto [totals, scanned] = eng_->Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();

    ASSERT_TRUE(server_->Start(eng_));
    addr_ = server_->Addr();
  }
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
  }
  // The reply, waited for well past the server's own request deadline so that a late
  // answer shows as the answer it is.
  std::optional<net::testing::Reply> Post(const std::string& target, const std::string& body) {
    Client c(addr_);
    c.Send(net::testing::Req("POST", target,
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                             body));
    return c.Read(false, std::chrono::seconds(120));
  }

  zar::testing::TempDir temp_{"zar-bulk-"};
  std::string root_ = temp_.Path();
  std::shared_ptr<app::Engine> eng_;
  std::optional<testing::LoopbackServer> server_{std::in_place};
  std::string addr_;
};

// The body of a link request for n links.
std::string LinksBody(int n) {
  std::string body = "{\"links\":[";
  for (int i = 0; i < n; ++i) {
    body += fmt::format("{}{{\"target\":\"t.txt\",\"path\":\"links/l{:05}.link\"}}", i ? "," : "", i);
  }
  return body + "]}";
}

// The body of a trash request for the first n files.
std::string TrashBody(int n) {
  std::string body = "{\"paths\":[";
  for (int i = 0; i < n; ++i) body += fmt::format("{}\"many/f{:05}.txt\"", i ? "," : "", i);
  return body + "]}";
}

TEST_F(BulkFSRoutes, LinksPastTheLimitAreRefusedAndAsManyAsItAreMade) {
  auto refused = Post("/api/v1/fs/link", LinksBody(kPastTheLimit));
  ASSERT_TRUE(refused.has_value()) << "no answer";
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, fmt::format("too many links: at most {} per request\n", kItems));
  EXPECT_FALSE(base::Exists(base::Join(root_, "links")));

  auto reply = Post("/api/v1/fs/link", LinksBody(kItems));
  ASSERT_TRUE(reply.has_value()) << "no answer";
  ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 200);
  struct Created {
    std::vector<std::string> Paths;
    static constexpr auto JsonFields() { return json::Fields(json::Field("paths", &Created::Paths)); }
  } created;
  ASSERT_TRUE(json::Decode(reply->body, created).has_value());
  ASSERT_EQ(created.Paths.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(created.Paths.front(), "@home/links/l00000.link");
  EXPECT_EQ(base::ReadDirNames(base::Join(root_, "links")).value().size(), static_cast<size_t>(kItems));
  auto records = eng_->Index().cachedRecords().value();
  size_t indexed = 0;
  for (const auto& r : records) indexed += r.Path.find("links/l") != std::string::npos;
  EXPECT_EQ(indexed, static_cast<size_t>(kItems));
}

TEST_F(BulkFSRoutes, TrashPastTheLimitIsRefusedAndAsManyAsItAreTrashed) {
  auto refused = Post("/api/v1/fs/trash", TrashBody(kPastTheLimit));
  ASSERT_TRUE(refused.has_value()) << "no answer";
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, fmt::format("too many paths: at most {} per request\n", kItems));
  EXPECT_EQ(base::ReadDirNames(base::Join(root_, "many")).value().size(), static_cast<size_t>(kItems));

  auto reply = Post("/api/v1/fs/trash", TrashBody(kItems));
  ASSERT_TRUE(reply.has_value()) << "no answer";
  ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 200);
  std::vector<trash::Item> items;
  ASSERT_TRUE(json::Decode(reply->body, items).has_value());
  ASSERT_EQ(items.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(items.front().Original, "@home/many/f00000.txt");
  EXPECT_TRUE(base::ReadDirNames(base::Join(root_, "many")).value().empty());
  EXPECT_EQ(eng_->Trash().TrashList(base::Context::Background()).value().size(), static_cast<size_t>(kItems));
  auto records = eng_->Index().cachedRecords().value();
  for (const auto& r : records) EXPECT_EQ(r.Path.find("many/"), std::string::npos) << r.Path;
}

}  // namespace
}  // namespace zar::server
