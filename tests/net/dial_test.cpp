// The address classes of the dial guard, at the edges of each refused range.
#include "net/dial.h"

#include <gtest/gtest.h>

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
      {"239.255.255.255", false, false},  {"240.0.0.1", true, false},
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

}  // namespace
}  // namespace zar::net
