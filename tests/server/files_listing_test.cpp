// The whole-index listing through a real server on a loopback port: written in pieces,
// it is byte for byte the list encoded whole; past its bound of listings at once a
// request is answered 503 with Retry-After, and served again once a listing ends.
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
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "server/api/project/browse.h"

namespace zar::server {
namespace {

using net::testing::Client;

class FilesListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
    // More records than one piece of the body holds, and names that need escapes.
    for (int i = 0; i < 1300; ++i) {
      zar::testing::WriteFile(base::Join(root_, fmt::format("d/f{:04}<&>.txt", i)), fmt::format("file {}\n", i));
    }
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    auto [totals, scanned] = eng_->Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
    ASSERT_TRUE(server_->Start(eng_));
  }
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
  }
  std::optional<net::testing::Reply> Get() {
    Client c(server_->Addr());
    c.Send(net::testing::Req("GET", "/api/v1/files", ""));
    return c.Read(false, std::chrono::seconds(120));
  }

  zar::testing::TempDir temp_{"zar-listing-"};
  std::string root_ = temp_.Path();
  std::shared_ptr<app::Engine> eng_;
  std::optional<testing::LoopbackServer> server_{std::in_place};
};

TEST_F(FilesListing, PiecesMakeTheWholeListAndListingsAtOnceAreBounded) {
  auto all = eng_->Index().allIndexedRecords(base::Context::Background());
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_GE(all->first.size(), 1300u);
  auto whole = json::Encode(all->first);
  ASSERT_TRUE(whole.has_value());

  auto reply = Get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply->body, *whole + "\n");

  // Every slot held by listings under way: the next one is told when to come back.
  std::vector<api::project::FullListingSlot> held;
  for (int i = 0; i < api::project::kFullListings; ++i) {
    held.push_back(api::project::FullListingSlot::Take());
    ASSERT_TRUE(held.back());
  }
  reply = Get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->Header("retry-after"), "1");
  held.pop_back();
  reply = Get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, *whole + "\n");
}

// A folder's page of a listing is known whole before it is sent: it goes out with its
// length, in one piece, however large, and a HEAD states the same length.
TEST_F(FilesListing, AFolderListingGoesOutWithItsLength) {
  Client c(server_->Addr());
  c.Send(net::testing::Req("GET", "/api/v1/browse?dir=d", ""));
  auto reply = c.Read(false, std::chrono::seconds(60));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Larger than what the server buffers before it streams.
  ASSERT_GT(reply->body.size(), 32u * 1024);
  EXPECT_FALSE(reply->chunked);
  EXPECT_EQ(reply->Header("content-length"), std::to_string(reply->body.size()));
  auto page = json::Parse(reply->body);
  ASSERT_TRUE(page.has_value()) << reply->body.substr(0, 200);

  c.Send(net::testing::Req("HEAD", "/api/v1/browse?dir=d", ""));
  auto head = c.Read(true, std::chrono::seconds(60));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("content-length"), std::to_string(reply->body.size()));
}

}  // namespace
}  // namespace zar::server
