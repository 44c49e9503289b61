#include <gtest/gtest.h>

#include <set>
#include <memory>
#include <string>
#include <vector>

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

TEST(KeptAliveClient, KeepsAsManyIdleConnectionsAsAsked) {
  zar::testing::ScriptedHTTP srv;
  srv.Answer("/a", {.Body = "alpha"});
  const auto bg = base::Context::Background();
  // Three answers open at once, read to their ends, then let go together; then three
  // more at once. A client keeping one idle connection dials two of the second three
  // again, one keeping three dials none.
  auto round = [&](Client& client) {
    std::vector<std::unique_ptr<OpenedResponse>> open;
    for (int i = 0; i < 3; ++i) open.push_back(client.Open(bg, "GET", srv.URL("/a"), {}).value());
    for (auto& r : open) {
      char buf[16];
      while (r->Read(buf, sizeof buf).value() > 0) {
      }
    }
  };
  struct Case {
    size_t idle;
    int64_t dials;
  };
  for (const Case& c : {Case{1, 5}, Case{3, 3}, Case{8, 3}}) {
    Client client(ClientOptions{.IdlePerOrigin = c.idle});
    round(client);
    round(client);
    EXPECT_EQ(client.Dials(), c.dials) << "kept " << c.idle;
  }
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
