#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zar::net
