#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/scripted_http.h"
#include "base/context.h"
#include "net/client.h"

namespace zar::net {
namespace {

TEST(ClientRedirects, FollowedOnlyWhenAsked) {
  zar::testing::ScriptedHTTP srv;
  srv.Answer("/old/a", {.Status = 302, .Location = "/new/b"});
  srv.Answer("/new/b", {.Status = 301, .Location = "c"});
  srv.Answer("/new/c", {.Status = 200, .Body = "here"});
  srv.Answer("/loop", {.Status = 307, .Location = "/loop"});

  FetchOptions opts;
  opts.Headers.Set("Range", "bytes=0-3");
  auto plain = Get(base::Context::Background(), srv.URL("/old/a"), opts).value();
  EXPECT_EQ(plain.Status, 302);

  opts.FollowRedirects = true;
  auto r = Get(base::Context::Background(), srv.URL("/old/a"), opts).value();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "here");
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].Path, "/new/c");
  EXPECT_EQ(seen[3].Headers.Get("Range"), "bytes=0-3");  // every hop carries the caller's headers

  auto loop = Get(base::Context::Background(), srv.URL("/loop"), opts);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "stopped after 10 redirects");
  EXPECT_EQ(srv.Seen().size(), 4u + 11u);
}

TEST(ClientRedirects, HopLimitAndProgressOfTheAnswer) {
  zar::testing::ScriptedHTTP srv;
  srv.Answer("/a", {.Status = 302, .Location = "/b", .Body = "moved"});
  srv.Answer("/b", {.Status = 302, .Location = "/c"});
  srv.Answer("/c", {.Status = 200, .Body = std::string(40000, 'x')});
  srv.Answer("/s", {.Status = 200, .Body = "streamed body", .Streamed = true});
  FetchOptions opts;
  opts.FollowRedirects = true;
  opts.MaxRedirects = 1;
  auto cut = Get(base::Context::Background(), srv.URL("/a"), opts);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "stopped after 1 redirects");

  // Only the answer returned reports, with its declared length (-1 without one).
  opts.MaxRedirects = 2;
  std::vector<std::pair<int64_t, int64_t>> seen;
  opts.Progress = [&](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  auto r = Get(base::Context::Background(), srv.URL("/a"), opts);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(40000, 40000)));
  seen.clear();
  ASSERT_TRUE(Get(base::Context::Background(), srv.URL("/s"), opts));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(13, -1)));
}

}  // namespace
}  // namespace zar::net
