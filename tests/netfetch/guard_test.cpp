// The fetcher's checks before anything is sent: public addresses, the URL rules in
// their order, the pinned dial, origins and the timeouts of the two fetchers.
#include "netfetch/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/testseam/testseam.h"
#include "netfetch/fetch.h"
#include "../support/public_addresses.h"

namespace zar::netfetch {
namespace {

using namespace std::chrono_literals;

TEST(NetFetchAddresses, EveryProhibitedPrefixAndThePublicRest) {
  // One address inside each of the 27 prefixes, in the table's order.
  for (const char* ip :
       {"0.1.2.3",          "10.20.30.40",      "100.127.255.254",  "127.0.0.2",        "169.254.169.254",  "172.31.255.255",
        "192.0.0.9",        "192.0.2.1",        "192.168.1.1",      "198.19.255.255",   "198.51.100.7",     "203.0.113.200",
        "239.1.1.1",        "250.1.2.3",        "::",               "::1",              "::127.0.0.1",      "::ffff:0:0",
        "64:ff9b::808:808", "64:ff9b:1::5",     "100::1",           "2001::abcd",       "2001:db8::1",      "2002:808:808::1",
        "fd12:3456::1",     "fe80::1",          "ff02::1"}) {
    EXPECT_FALSE(isPublicIP(ip)) << ip;
  }
  // The broadcast address, an IPv4-mapped private address (judged as 10.0.0.1), text
  // that is no address, and a zone.
  for (const char* ip : {"255.255.255.255", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::7f00:1", "", "feeds.test", "1.2.3",
                         "[::1]", "fe80::1%eth0"}) {
    EXPECT_FALSE(isPublicIP(ip)) << ip;
  }
  // Just outside the prefixes, and public addresses of both families.
  for (const char* ip : {"8.8.8.8", "1.1.1.1", "100.128.0.1", "172.32.0.1", "198.20.0.1", "203.0.114.1",
                         "223.255.255.255", "::ffff:8.8.8.8", "2606:4700::1111", "2001:4860::8888",
                         "64:ff9b:2::1", "2003::1"}) {
    EXPECT_TRUE(isPublicIP(ip)) << ip;
  }
}

TEST(NetFetchAddresses, TheOnePublicOnlyTable) {
  for (const auto& c : zar::testing::PublicAddressTable()) EXPECT_EQ(isPublicIP(c.ip), c.is_public) << c.ip;
}

// The test network of the fetch suites, without servers: only names and the policy.
class NetFetchGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    net::testseam::LoopbackNetwork n;
    n.Names = {{"feeds.test", {"127.0.0.2"}}, {"mixed.test", {"127.0.0.4", "127.0.0.1"}}, {"empty.test", {}}};
    for (int i = 2; i <= 9; ++i) n.Public.insert("127.0.0." + std::to_string(i));
    auto seam = net::testseam::LoopbackSeam(std::move(n));
    ASSERT_TRUE(seam) << seam.error().Message();
    net::testseam::Install(std::move(*seam));
  }
  void TearDown() override { net::testseam::Reset(); }

  static Status check(std::string_view url) {
    auto u = net::ParseURL(url);
    if (!u) return Fail(u.error());
    return validatePublicURL(*u, base::Context::Background());
  }
};

TEST_F(NetFetchGuard, URLChecksInOrder) {
  struct Case {
    const char* url;
    const Sentinel* want;  // null: passes
  } cases[] = {
      {"HTTPS://feeds.test/x", nullptr},
      {"https://feeds.test:443/x", nullptr},
      {"https://feeds.test/x#", nullptr},
      {"https://feeds.test/x?tokens=1&keys=2&my_token=3", nullptr},
      {"http://feeds.test/x", &ErrNotPublicHTTPS},
      {"https://@feeds.test/", &ErrNotPublicHTTPS},
      {"https://user:pw@feeds.test/", &ErrNotPublicHTTPS},
      {"https://feeds.test/x#part", &ErrNotPublicHTTPS},
      {"https:///x", &ErrNotPublicHTTPS},
      {"https:feeds.test/x", &ErrNotPublicHTTPS},
      {"https://feeds.test/x?Token=1", &ErrCredentialQuery},
      {"https://feeds.test/x?a=1&API_KEY=2", &ErrCredentialQuery},
      {"https://feeds.test/x?Authorization", &ErrCredentialQuery},
      {"https://feeds.test/x?%54oken=1", &ErrCredentialQuery},
      {"https://feeds.test:8443/x", &ErrNotPort443},
      {"https://unknown.test/", &ErrLookupFailed},
      {"https://empty.test/", &ErrLookupFailed},
      {"https://mixed.test/", &ErrProhibitedAddress},
      {"https://10.0.0.1/", &ErrProhibitedAddress},
      {"https://[::1]/", &ErrProhibitedAddress},
      {"https://[::127.0.0.1]/", &ErrProhibitedAddress},
      {"https://[::7f00:1]/", &ErrProhibitedAddress},
      // The first failing rule wins.
      {"http://u@feeds.test:8443/?token=1", &ErrNotPublicHTTPS},
      {"https://feeds.test:8443/?token=1", &ErrCredentialQuery},
      {"https://mixed.test:8443/", &ErrNotPort443},
  };
  for (const Case& c : cases) {
    Status got = check(c.url);
    if (!c.want) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.url << ": " << got.error().Message();
  }
}

TEST_F(NetFetchGuard, DialPinsOneCheckedAddress) {
  auto pinned = dialPublic("feeds.test", "443");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(*pinned, "127.0.0.2");
  auto literal = dialPublic("127.0.0.3", "443");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "127.0.0.3");

  auto port = dialPublic("feeds.test", "8443");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "only HTTPS port 443 is allowed");
  auto mixed = dialPublic("mixed.test", "443");
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().Is(ErrProhibitedAddress));
  auto unknown = dialPublic("unknown.test", "443");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrLookupFailed));
}

// The seam's policy counts only while it replaces the lookup and the dialling as well;
// without it the fetcher judges by its own table, which refuses every loopback address.
TEST_F(NetFetchGuard, TheTestPolicyNeedsTheWholeSeam) {
  EXPECT_TRUE(allowedAddress("127.0.0.2"));
  EXPECT_FALSE(allowedAddress("127.0.0.1"));
  EXPECT_FALSE(allowedAddress("8.8.8.8"));

  net::TestDialSeam partial;
  partial.Resolve = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2"};
  };
  partial.Public = [](std::string_view) { return true; };
  net::testseam::Install(partial);
  EXPECT_FALSE(allowedAddress("127.0.0.2"));
  EXPECT_TRUE(check("https://feeds.test/").error().Is(ErrProhibitedAddress));

  net::testseam::Reset();
  EXPECT_FALSE(allowedAddress("127.0.0.2"));
  EXPECT_TRUE(allowedAddress("8.8.8.8"));
  EXPECT_TRUE(check("https://127.0.0.2/").error().Is(ErrProhibitedAddress));
}

TEST(NetFetchOrigin, LowerCaseSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"HTTPS://Example.COM:443/x", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://[2001:DB8::1]/", "https://2001:db8::1"},
      {"https://[2001:db8::1]:443/", "https://2001:db8::1"},
      {"http://example.com:443/", "http://example.com"},
      {"http://example.com/", "http://example.com"},
      {"mailto:someone@example.com", ""},
      {"/relative/path", ""},
      {"https://example.com:80x/", ""},
      {"https://exa mple.com/\x01", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Origin(c.url), c.origin) << c.url;
}

TEST(NetFetchTimeouts, CollectionFetcherClampsAndDownloadFetcherDoesNot) {
  struct Case {
    std::chrono::nanoseconds given, want;
  } cases[] = {{0s, 30s}, {-1s, 30s}, {45s, 30s}, {10s, 10s}, {30s, 30s}, {1500ms, 1500ms}};
  for (const Case& c : cases) EXPECT_EQ(NewFetcher(c.given).Timeout(), c.want) << c.given.count();
  EXPECT_EQ(NewDownloadFetcher().Timeout(), 300s);
}

}  // namespace
}  // namespace zar::netfetch
