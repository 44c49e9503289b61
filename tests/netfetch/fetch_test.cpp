// Fetches against the loopback HTTPS feed server through the client's test seam:
// redirects within the first origin, the origin callback, conditional and bounded
// fetches, gzip, streams, the time limit, one connection per host, and the TLS floor.
#include "netfetch/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "feed_peer.h"
#include "netfetch/guard.h"
#include "net/ip.h"
#include "../support/public_addresses.h"

namespace zar::netfetch {
namespace {

using namespace std::chrono_literals;
using testpeer::FeedPeer;

const auto kBackground = base::Context::Background();
constexpr const char* kLastModified = "Wed, 21 Oct 2026 07:28:00 GMT";

// Byte i of every scripted body is i mod 256.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

std::string loc(std::string_view location) { return "/loc/" + base::Base64UrlEncode(location); }

// Reads a stream to its end, in small reads.
Result<std::string> drain(FetchStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t got = ZAR_TRY(s.Read(buf, sizeof buf));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

class NetFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    peer_.Install();
  }

  static std::string url(std::string_view path) { return "https://feeds.test" + std::string(path); }

  FeedPeer peer_;
  Fetcher fetcher_ = NewFetcher(30s);
};

TEST_F(NetFetchTest, FiveSameOriginRedirectsAndNoSixth) {
  std::vector<std::string> origins;
  auto record = [&](std::string_view o) -> Status {
    origins.emplace_back(o);
    return {};
  };
  auto [five, err] = fetcher_.GetWithOrigin(kBackground, url("/redirect/5/feed/100"), {}, record);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(five.Status, 200);
  EXPECT_EQ(five.Body, pattern(100));
  EXPECT_EQ(five.FinalURL.String(), "https://feeds.test/redirect/0/feed/100");
  EXPECT_EQ(origins, std::vector<std::string>(6, "https://feeds.test"));

  peer_.Clear();
  auto [six, refused] = fetcher_.Get(kBackground, url("/redirect/6/feed/100"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrFetchFailed)) << refused.error().Message();
  EXPECT_EQ(peer_.Paths().size(), 6u);  // the sixth redirect is never followed
}

TEST_F(NetFetchTest, RedirectsLeavingTheFirstOriginAreRefused) {
  const std::string back_home = url("/feed/1");
  const char* cases[] = {"https://feeds.test:8443/feed/1", "https://other.test/feed/1", "http://feeds.test/feed/1"};
  std::vector<std::string> locations(std::begin(cases), std::end(cases));
  // Out to another origin and back: refused at the first foreign hop.
  locations.push_back("https://other.test" + loc(back_home));
  for (const std::string& to : locations) {
    peer_.Clear();
    std::vector<std::string> origins;
    auto [res, err] = fetcher_.GetWithOrigin(kBackground, url(loc(to)), {}, [&](std::string_view o) -> Status {
      origins.emplace_back(o);
      return {};
    });
    ASSERT_FALSE(err) << to;
    EXPECT_EQ(err.error().Message(), "source fetch failed (DNS, TLS, timeout, or connection error)") << to;
    EXPECT_EQ(peer_.Paths(), std::vector<std::string>{loc(to)}) << to;
    EXPECT_EQ(origins, std::vector<std::string>{"https://feeds.test"}) << to;
  }
}

TEST_F(NetFetchTest, OriginCallbackRefusals) {
  static const Sentinel no{"not declared"};
  auto refuse_first = [](std::string_view) -> Status { return Fail(no); };
  auto [first, err] = fetcher_.GetWithOrigin(kBackground, url("/feed/1"), {}, refuse_first);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrOriginNotDeclared)) << err.error().Message();
  EXPECT_TRUE(peer_.Paths().empty());  // nothing was contacted

  int calls = 0;
  auto refuse_second = [&](std::string_view) -> Status { return ++calls == 1 ? Status{} : Fail(no); };
  auto [second, err2] = fetcher_.GetWithOrigin(kBackground, url("/redirect/1/feed/1"), {}, refuse_second);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(err2.error().Is(ErrFetchFailed)) << err2.error().Message();
  EXPECT_EQ(peer_.Paths(), std::vector<std::string>{"/redirect/1/feed/1"});
}

TEST_F(NetFetchTest, RequestHeadersGoOnAcrossRedirects) {
  Validators v{"\"v0\"", kLastModified};
  auto [res, err] = fetcher_.Get(kBackground, url("/redirect/2/echo"), v);
  ASSERT_TRUE(err) << err.error().Message();
  auto seen = json::Parse(res.Body);
  ASSERT_TRUE(seen) << res.Body;
  auto header = [&](std::string_view name) {
    const json::Value* h = seen->Get(name);
    return h ? h->AsString() : std::string("<absent>");
  };
  EXPECT_EQ(header("user-agent"), "ZIZozaz/1.0");
  EXPECT_EQ(header("accept"), "application/atom+xml, application/rss+xml, application/xml, text/html;q=0.9, */*;q=0.1");
  EXPECT_EQ(header("if-none-match"), "\"v0\"");
  EXPECT_EQ(header("if-modified-since"), kLastModified);
  EXPECT_EQ(header("referer"), "<absent>");
  EXPECT_EQ(header("accept-encoding"), "gzip");
  EXPECT_EQ(header("connection"), "close");
  EXPECT_EQ(header("host"), "feeds.test");
}

TEST_F(NetFetchTest, ConditionalFetchesSendTheValidatorsGiven) {
  struct Case {
    Validators sent;
    int status;
    std::string body, if_none_match, if_modified_since;
  } cases[] = {
      {{"\"v1\"", ""}, 304, "", "\"v1\"", ""},
      {{"", kLastModified}, 304, "", "", kLastModified},
      {{"\"v0\"", ""}, 200, "fresh body", "\"v0\"", ""},
      {{}, 200, "fresh body", "", ""},
  };
  for (const Case& c : cases) {
    peer_.Clear();
    auto [res, err] = fetcher_.Get(kBackground, url("/conditional"), c.sent);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
    EXPECT_EQ(res.Validators.ETag, "\"v1\"");
    EXPECT_EQ(res.Validators.LastModified, kLastModified);
    auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FeedPeer::HeaderOf(requests[0], "if-none-match"), c.if_none_match);
    EXPECT_EQ(FeedPeer::HeaderOf(requests[0], "if-modified-since"), c.if_modified_since);
  }
  EXPECT_EQ(json::Encode(Validators{"\"v1\"", ""}), R"({"etag":"\"v1\""})");
}

// A validator read back from stored state never reaches the wire with a line break.
TEST_F(NetFetchTest, ValidatorsThatCouldEndTheirLineAreNeverSent) {
  peer_.Clear();
  for (Validators v : {Validators{"\"v1\"\r\nX-Injected: 1", ""}, Validators{"", "Wed\n"},
                       Validators{std::string("\"v\0\"", 4), ""}}) {
    auto [res, err] = fetcher_.Get(kBackground, url("/echo"), v);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(ErrRequestNotCreated)) << err.error().Message();
  }
  EXPECT_TRUE(peer_.Paths().empty());
}

TEST_F(NetFetchTest, BoundedFetchesStopAtFiveMiB) {
  auto [whole, ok] = fetcher_.Get(kBackground, url("/feed/5242880"), {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(whole.Body, pattern(5242880));

  // Without a declared length the body is read up to one byte past the cap; what came
  // with the answer stays in the result. Gzip caps the decoded bytes.
  for (const char* path : {"/chunked/5242881", "/close/5242881", "/gzip/6291456/flat"}) {
    auto [res, err] = fetcher_.Get(kBackground, url(path), {});
    ASSERT_FALSE(err) << path;
    EXPECT_TRUE(err.error().Is(ErrResponseTooLarge)) << path << ": " << err.error().Message();
    EXPECT_EQ(err.error().Message(), "response body exceeds 5 MiB");
    EXPECT_EQ(res.Status, 200) << path;
    EXPECT_EQ(res.FinalURL.String(), url(path));
    EXPECT_EQ(res.Headers.Get("Content-Type"), "text/plain") << path;
    EXPECT_EQ(res.Validators.ETag, "\"v1\"") << path;
    EXPECT_TRUE(res.Body.empty());
  }
  auto [declared, too_large] = fetcher_.Get(kBackground, url("/feed/5242881"), {});
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().Is(ErrResponseTooLarge));

  // A gzip body arrives decoded, without its coding or compressed length.
  auto [zipped, unzipped] = fetcher_.Get(kBackground, url("/gzip/300000"), {});
  ASSERT_TRUE(unzipped) << unzipped.error().Message();
  EXPECT_EQ(zipped.Body, pattern(300000));
  EXPECT_FALSE(zipped.Headers.Has("Content-Encoding"));
  EXPECT_FALSE(zipped.Headers.Has("Content-Length"));

  auto [missing, status] = fetcher_.Get(kBackground, url("/status/404"), {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "source returned HTTP 404");
  auto [unparsed, bad] = fetcher_.Get(kBackground, "https://feeds.test:x/", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrURLNotParsed));
}

// A peer that ends the connection without a TLS close alert ends a body that has no
// declared length; one short of its declared length or of its last chunk still fails.
TEST_F(NetFetchTest, ACloseWithoutAlertEndsOnlyAnUnframedBody) {
  auto [whole, ok] = fetcher_.Get(kBackground, url("/abrupt/1227"), {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, pattern(1227));
  for (const char* path : {"/abrupt-short/1227", "/abrupt-chunked/1227"}) {
    auto [res, err] = fetcher_.Get(kBackground, url(path), {});
    EXPECT_FALSE(err) << path;
  }
  // The same through a stream, as extension downloads read their bodies.
  auto stream = fetcher_.OpenWithOrigin(kBackground, url("/abrupt/1227"), {}, 5000, nullptr);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto body = drain(**stream);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, pattern(1227));
  for (const char* path : {"/abrupt-short/1227", "/abrupt-chunked/1227"}) {
    auto short_stream = fetcher_.OpenWithOrigin(kBackground, url(path), {}, 5000, nullptr);
    ASSERT_TRUE(short_stream) << path << ": " << short_stream.error().Message();
    EXPECT_FALSE(drain(**short_stream)) << path;
  }
}

TEST_F(NetFetchTest, StreamsReadThroughCapPlusOne) {
  for (int64_t cap : {0, -1}) {
    auto none = fetcher_.OpenWithOrigin(kBackground, url("/feed/1"), {}, cap, nullptr);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrResponseTooLarge));
  }
  EXPECT_TRUE(peer_.Paths().empty());

  // The server declares 1001 bytes and sends none: the refusal cannot have waited for them.
  auto declared = fetcher_.OpenWithOrigin(kBackground, url("/declared/1001"), {}, 1000, nullptr);
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().Is(ErrResponseTooLarge)) << declared.error().Message();

  struct Case {
    const char* path;
    size_t readable;
  } cases[] = {{"/chunked/5000", 1001}, {"/close/5000", 1001}, {"/feed/1000", 1000}, {"/feed/1001", 1001}};
  for (const Case& c : cases) {
    auto s = fetcher_.OpenWithOrigin(kBackground, url(c.path), {}, c.path == std::string("/feed/1001") ? 1001 : 1000,
                                     nullptr);
    ASSERT_TRUE(s) << c.path << ": " << s.error().Message();
    EXPECT_EQ((*s)->Status, 200);
    auto body = drain(**s);
    ASSERT_TRUE(body) << c.path << ": " << body.error().Message();
    EXPECT_EQ(*body, pattern(c.readable)) << c.path;
    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*s)->Close());
    char byte;
    EXPECT_FALSE((*s)->Read(&byte, 1)) << c.path;
  }

  auto not_modified = fetcher_.OpenWithOrigin(kBackground, url("/conditional"), {"\"v1\"", ""}, 1000, nullptr);
  ASSERT_TRUE(not_modified) << not_modified.error().Message();
  EXPECT_EQ((*not_modified)->Status, 304);
  auto empty = drain(**not_modified);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(NetFetchTest, AStalledBodyEndsAtTheTimeoutForGood) {
  Fetcher quick = NewFetcher(5s);
  auto s = quick.OpenWithOrigin(kBackground, url("/hold/1000"), {}, 1000, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  char buf[100];
  size_t got = 0;
  while (got < 10) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  auto stalled = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(stalled);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE((*s)->Read(buf, sizeof buf));
}

// One connection per host and fetcher: a second fetch to the host waits for the first
// stream (and fails when its own time runs out first), while other hosts and another
// fetcher do not wait. Every request has a connection of its own.
TEST_F(NetFetchTest, OneConnectionPerHostAtATime) {
  Fetcher quick = NewFetcher(4s);
  auto held = quick.OpenWithOrigin(kBackground, url("/hold/1000"), {}, 1000, nullptr);
  ASSERT_TRUE(held) << held.error().Message();
  auto [waited, timed_out] = quick.Get(kBackground, url("/feed/1?waiting"), {});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrFetchFailed));
  auto [elsewhere, other_host] = quick.Get(kBackground, "https://other.test/feed/2", {});
  EXPECT_TRUE(other_host) << other_host.error().Message();
  auto [beside, other_fetcher] = fetcher_.Get(kBackground, url("/feed/3"), {});
  EXPECT_TRUE(other_fetcher) << other_fetcher.error().Message();
  EXPECT_TRUE((*held)->Close());

  // A body read to its end frees the host as closing it does.
  auto read_out = quick.OpenWithOrigin(kBackground, url("/feed/100"), {}, 1000, nullptr);
  ASSERT_TRUE(read_out) << read_out.error().Message();
  ASSERT_TRUE(drain(**read_out));
  auto [next, after_end] = quick.Get(kBackground, url("/feed/4"), {});
  EXPECT_TRUE(after_end) << after_end.error().Message();

  // A waiting fetch goes on once the stream is closed, not before.
  auto second = fetcher_.OpenWithOrigin(kBackground, url("/hold/1000"), {}, 1000, nullptr);
  ASSERT_TRUE(second) << second.error().Message();
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_first{false};
  Status queued_err;
  std::jthread queued([&] {
    auto [res, err] = fetcher_.Get(kBackground, url("/feed/5"), {});
    queued_err = err;
    closed_first = closed.load();
  });
  // A whole fetch's time for the queued one to overtake, if it could.
  auto [probe, probe_err] = fetcher_.Get(kBackground, "https://other.test/feed/6", {});
  EXPECT_TRUE(probe_err) << probe_err.error().Message();
  closed = true;
  EXPECT_TRUE((*second)->Close());
  queued.join();
  EXPECT_TRUE(queued_err) << queued_err.error().Message();
  EXPECT_TRUE(closed_first);

  std::vector<std::string> paths = peer_.Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/feed/1?waiting"), 0);
  std::set<int64_t> conns;
  auto requests = peer_.Requests();
  for (const json::Value& r : requests) {
    conns.insert(r.Get("conn")->AsInt64().value_or(-1));
    EXPECT_EQ(FeedPeer::HeaderOf(r, "connection"), "close");
  }
  EXPECT_EQ(conns.size(), requests.size());
  EXPECT_EQ(requests.size(), 8u);
}

TEST_F(NetFetchTest, ADialTheLookupTurnsPrivateIsRefused) {
  auto seam = net::testseam::LoopbackSeam(peer_.Network());
  ASSERT_TRUE(seam);
  // The URL check sees a public answer; the dial's own lookup gets a private one.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  seam->Resolve = [lookups, inner = seam->Resolve](std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "feeds.test" && ++*lookups > 1) return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    return inner(host);
  };
  net::testseam::Install(*seam);
  peer_.Clear();
  auto [res, err] = fetcher_.Get(kBackground, url("/feed/1"), {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrFetchFailed)) << err.error().Message();
  EXPECT_EQ(lookups->load(), 2);
  EXPECT_TRUE(peer_.Paths().empty());
}

// A same-origin redirect whose host answers another address by then is judged by the
// system's one public-only policy at that hop.
TEST_F(NetFetchTest, ARedirectIntoANonPublicAddressIsRefusedAtThatHop) {
  for (const auto& c : zar::testing::PublicAddressTable()) {
    if (c.is_public || c.ip.empty() || !net::IP::Parse(c.ip)) continue;
    auto seam = net::testseam::LoopbackSeam(peer_.Network());
    ASSERT_TRUE(seam);
    // The first request's URL check and dial see the test server; the redirect's hop sees c.ip.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    seam->Resolve = [lookups, ip = c.ip, inner = seam->Resolve](std::string_view host) -> Result<std::vector<std::string>> {
      if (host == "feeds.test" && ++*lookups > 2) return std::vector<std::string>{ip};
      return inner(host);
    };
    seam->Public = [inner = seam->Public](std::string_view ip) { return inner(ip) || isPublicIP(ip); };
    net::testseam::Install(*seam);
    peer_.Clear();
    auto [res, err] = fetcher_.Get(kBackground, url("/redirect/1/feed/1"), {});
    ASSERT_FALSE(err) << c.ip;
    EXPECT_TRUE(err.error().Is(ErrFetchFailed)) << c.ip << ": " << err.error().Message();
    EXPECT_EQ(lookups->load(), 3) << c.ip;
    EXPECT_EQ(peer_.Paths(), std::vector<std::string>{"/redirect/1/feed/1"}) << c.ip;
  }
}

TEST_F(NetFetchTest, TLSBelowOnePointTwoIsRefused) {
  const int old = peer_.StartOldTLS();
  ASSERT_GT(old, 0) << "openssl s_server -tls1_1 did not start";
  peer_.Install(old);
  auto [res, err] = fetcher_.Get(kBackground, "https://tls11.test/", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "source fetch failed (DNS, TLS, timeout, or connection error)");
  // The same seam still reaches the modern server.
  auto [fine, ok] = fetcher_.Get(kBackground, url("/feed/1"), {});
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace zar::netfetch
