// The address classes of the dial guard, at the edges of each refused range; and the
// test seam, which replaces lookup, address policy and dialling only together and never
// reaches beyond loopback.
#include "net/dial.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/client.h"
#include "net/ip.h"
#include "../support/public_addresses.h"
#include "net/testseam/testseam.h"

namespace zar::net {
namespace {

TEST(DialAddresses, PublicAndLoopbackClasses) {
  struct Case {
    const char* ip;
    bool is_public, loopback;
  } cases[] = {
      {"93.184.216.34", true, false},     {"8.8.8.8", true, false},
      {"127.0.0.1", false, true},         {"127.255.255.254", false, true},
      {"::1", false, true},               {"::ffff:127.0.0.1", false, true},
      {"10.0.0.1", false, false},         {"9.255.255.255", true, false},
      {"11.0.0.0", true, false},          {"172.15.255.255", true, false},
      {"172.16.0.1", false, false},       {"172.31.255.255", false, false},
      {"172.32.0.0", true, false},        {"192.168.1.1", false, false},
      {"192.169.0.1", true, false},       {"169.254.169.254", false, false},
      {"169.255.0.1", true, false},       {"0.0.0.0", false, false},
      {"255.255.255.255", false, false},  {"224.0.0.1", false, false},
      {"239.255.255.255", false, false},  {"240.0.0.1", false, false},
      {"::", false, false},               {"fe80::1", false, false},
      {"febf::1", false, false},          {"fec0::1", true, false},
      {"fc00::1", false, false},          {"fdff::1", false, false},
      {"ff02::1", false, false},          {"2606:4700::1111", true, false},
      {"::ffff:10.1.1.1", false, false},  {"::ffff:1.1.1.1", true, false},
      {"localhost", false, false},        {"", false, false},
      {"1.2.3", false, false},            {"[::1]", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPublicIP(c.ip), c.is_public) << c.ip;
    EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
  }
}

TEST(DialAddresses, TheOnePublicOnlyTable) {
  for (const auto& c : zar::testing::PublicAddressTable()) EXPECT_EQ(IsPublicIP(c.ip), c.is_public) << c.ip;
}

TEST(IPAddress, OneValueForEitherSpellingAndTheIPv4ItCarries) {
  // Written as IPv4 or IPv4-mapped: one address.
  EXPECT_EQ(IP::Parse("10.1.2.3"), IP::Parse("::ffff:10.1.2.3"));
  EXPECT_TRUE(IP::Parse("::ffff:10.1.2.3")->IsV4());
  EXPECT_EQ(IP::Parse("::ffff:10.1.2.3")->String(), "10.1.2.3");
  EXPECT_FALSE(IP::Parse("::10.1.2.3")->IsV4());
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "[::1]", "fe80::1%eth0", "host"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0x", 9)));

  struct Carried {
    const char* ip;
    const char* v4;  // nullptr: carries none
  } carried[] = {
      {"64:ff9b::a00:1", "10.0.0.1"}, {"2002:a00:1::", "10.0.0.1"}, {"2002:c0a8:101:5::9", "192.168.1.1"},
      {"8.8.8.8", "8.8.8.8"},         {"64:ff9b:1::a00:1", nullptr}, {"2001:db8::1", nullptr},
      {"::10.0.0.1", nullptr},
  };
  for (const Carried& c : carried) {
    auto v4 = IP::Parse(c.ip)->CarriedV4();
    EXPECT_EQ(v4.has_value(), c.v4 != nullptr) << c.ip;
    if (v4 && c.v4) {
      EXPECT_EQ(v4->String(), c.v4) << c.ip;
    }
  }

  struct Classes {
    const char* ip;
    bool loopback, private_, link_local, unspecified, multicast, broadcast;
  } classes[] = {
      {"127.0.0.1", true, false, false, false, false, false},  {"::1", true, false, false, false, false, false},
      {"172.16.0.1", false, true, false, false, false, false}, {"fd00::1", false, true, false, false, false, false},
      {"169.254.1.1", false, false, true, false, false, false}, {"fe80::1", false, false, true, false, false, false},
      {"0.0.0.0", false, false, false, true, false, false},     {"::", false, false, false, true, false, false},
      {"239.1.1.1", false, false, false, false, true, false},   {"ff02::1", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false},
  };
  for (const Classes& c : classes) {
    auto ip = *IP::Parse(c.ip);
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.private_) << c.ip;
    EXPECT_EQ(ip.IsLinkLocal(), c.link_local) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsBroadcast(), c.broadcast) << c.ip;
  }
  // A prefix holds only addresses of its own family.
  EXPECT_TRUE(IP::Parse("10.9.9.9")->Within(*IP::Parse("10.0.0.0"), 8));
  EXPECT_FALSE(IP::Parse("10.9.9.9")->Within(*IP::Parse("::ffff:0:0"), 96));
  EXPECT_FALSE(IP::Parse("::a09:909")->Within(*IP::Parse("10.0.0.0"), 8));
}

class DialSeam : public ::testing::Test {
 protected:
  void TearDown() override { testseam::Reset(); }
};

TEST_F(DialSeam, LoopbackSeamRoutesOnlyToLoopback) {
  for (const char* target : {"10.0.0.1:443", "8.8.8.8:443", "feeds.test:443", "127.0.0.1", "127.0.0.1:0",
                             "127.0.0.1:http", "[2001:db8::1]:443"}) {
    testseam::LoopbackNetwork n;
    n.Routes = {{"127.0.0.2:443", target}};
    EXPECT_FALSE(testseam::LoopbackSeam(n)) << target;
  }
  testseam::LoopbackNetwork n;
  n.Names = {{"feeds.test", {"127.0.0.2"}}};
  n.Public = {"127.0.0.2"};
  n.Routes = {{"127.0.0.2:443", "127.0.0.1:9"}, {"127.0.0.3:443", "[::1]:9"}};
  auto seam = testseam::LoopbackSeam(n);
  ASSERT_TRUE(seam) << seam.error().Message();
  EXPECT_EQ(seam->Resolve("feeds.test").value(), std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(seam->Resolve("127.0.0.7").value(), std::vector<std::string>{"127.0.0.7"});
  EXPECT_FALSE(seam->Resolve("unknown.test"));
  EXPECT_FALSE(seam->Dial("127.0.0.4", "443"));  // no route
}

// A guard's policy is replaced only by a seam that replaces the lookup and the
// dialling as well.
TEST_F(DialSeam, AddressPolicyOnlyWithTheWholeSeam) {
  EXPECT_FALSE(TestSeamAddressPolicy());
  TestDialSeam partial;
  partial.Resolve = [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  partial.Public = [](std::string_view) { return true; };
  testseam::Install(partial);
  EXPECT_FALSE(TestSeamAddressPolicy());

  testseam::LoopbackNetwork n;
  n.Public = {"127.0.0.2"};
  testseam::Install(testseam::LoopbackSeam(n).value());
  auto policy = TestSeamAddressPolicy();
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy("127.0.0.2"));
  EXPECT_FALSE(policy("127.0.0.1"));
  EXPECT_FALSE(policy("8.8.8.8"));
}

// This machine's first non-loopback IPv4 address, or "".
std::string ownAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (!IsLoopbackIP(text)) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// A hand-made seam whose dial hands back a socket to anything but loopback is refused
// by the client, whatever the seam's dialler does.
TEST_F(DialSeam, ADialBeyondLoopbackIsRefused) {
  const std::string own = ownAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, own.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  TestDialSeam seam;
  seam.Resolve = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2"};
  };
  seam.Dial = [sa](std::string_view, std::string_view) -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return Fail("connect failed");
    }
    return fd;
  };
  testseam::Install(seam);
  auto got = Get(base::Context::Background(), "http://feeds.test/");
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("the test dial seam reached beyond this machine"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace zar::net
