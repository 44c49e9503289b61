#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../support/scripted_http.h"
#include "base/context.h"
#include "net/client.h"

namespace zar::net {
namespace {

std::set<std::string> connections(const zar::testing::ScriptedHTTP& srv) {
  std::set<std::string> out;
  for (const auto& r : srv.Seen()) out.insert(r.RemoteAddr);
  return out;
}

TEST(KeptAliveClient, OneConnectionPerOriginAcrossCalls) {
  zar::testing::ScriptedHTTP srv;
  srv.Answer("/a", {.Body = "alpha"});
  srv.Answer("/chunked", {.Body = std::string(3 << 20, 'x'), .Streamed = true});
  srv.Answer("/old", {.Status = 302, .Location = "/a"});
  const auto bg = base::Context::Background();

  Client client;
  FetchOptions opts;
  opts.MaxBody = 4 << 20;
  opts.FollowRedirects = true;
  for (const char* path : {"/a", "/chunked", "/missing", "/old", "/a"}) {
    auto r = client.Get(bg, srv.URL(path), opts);
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    EXPECT_EQ(r->Status, std::string(path) == "/missing" ? 404 : 200) << path;
  }
  EXPECT_EQ(srv.Seen().size(), 6u);
  EXPECT_EQ(connections(srv).size(), 1u);
  EXPECT_EQ(client.Dials(), 1);

  // An answer left half read closes its connection; the next request dials again.
  auto opened = client.Open(bg, "GET", srv.URL("/chunked"), {}, opts).value();
  char buf[10];
  ASSERT_EQ(opened->Read(buf, sizeof buf).value(), sizeof buf);
  opened.reset();
  EXPECT_EQ(client.Get(bg, srv.URL("/a"), opts).value().Body, "alpha");
  EXPECT_EQ(client.Dials(), 2);

  // The free functions keep their connection per request.
  (void)Get(bg, srv.URL("/a"), opts).value();
  (void)Get(bg, srv.URL("/a"), opts).value();
  EXPECT_EQ(connections(srv).size(), 4u);
}

TEST(KeptAliveClient, LoopbackNeverProxied) {
  zar::testing::ScriptedHTTP srv;
  srv.Answer("/a", {.Body = "direct"});
  // A proxy that does not exist: a request that went through it would fail.
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  Client client;
  auto r = client.Get(base::Context::Background(), srv.URL("/a"));
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "direct");
}

}  // namespace
}  // namespace zar::net
