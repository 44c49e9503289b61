// The one table of addresses that every guard reaching only the public internet is asked
// about (package downloads, the guarded fetcher, the plugin HTTP client): each must
// answer the same. Header-only.
#pragma once

#include <string>
#include <vector>

namespace zar::testing {

struct PublicAddressCase {
  std::string ip;
  bool is_public;
};

inline const std::vector<PublicAddressCase>& PublicAddressTable() {
  static const std::vector<PublicAddressCase> table = {
      // Public, both families, and just outside the refused blocks.
      {"8.8.8.8", true}, {"93.184.216.34", true}, {"9.255.255.255", true}, {"100.128.0.1", true},
      {"172.32.0.1", true}, {"198.20.0.1", true}, {"203.0.114.1", true}, {"223.255.255.255", true},
      {"::ffff:8.8.8.8", true}, {"2606:4700::1111", true}, {"2001:4860::8888", true}, {"64:ff9b:2::1", true},
      {"2003::1", true}, {"fec0::1", true},
      // Loopback, private, link-local, unspecified, multicast, broadcast.
      {"127.0.0.1", false}, {"10.0.0.1", false}, {"172.16.0.1", false}, {"192.168.1.1", false},
      {"169.254.169.254", false}, {"0.0.0.0", false}, {"224.0.0.1", false}, {"255.255.255.255", false},
      {"::1", false}, {"::", false}, {"fc00::1", false}, {"fe80::1", false}, {"ff02::1", false},
      // Special-purpose IPv4 blocks: shared, protocol assignments, benchmarking,
      // documentation, reserved, this network.
      {"100.64.0.1", false}, {"192.0.0.1", false}, {"198.18.0.1", false}, {"192.0.2.1", false},
      {"198.51.100.7", false}, {"203.0.113.7", false}, {"240.0.0.1", false}, {"0.1.2.3", false},
      // Special-purpose IPv6 blocks: documentation, discard, Teredo, NAT64 local use.
      {"2001:db8::1", false}, {"100::1", false}, {"2001::abcd", false}, {"64:ff9b:1::5", false},
      // IPv6 forms that carry an IPv4 address: mapped, IPv4-compatible, NAT64 and 6to4,
      // of private, special and public addresses alike.
      {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"::10.0.0.1", false}, {"::8.8.8.8", false},
      {"64:ff9b::a00:1", false}, {"64:ff9b::6440:1", false}, {"64:ff9b::c612:1", false},
      {"64:ff9b::f000:1", false}, {"64:ff9b::c000:1", false}, {"64:ff9b::808:808", false},
      {"2002:a00:1::", false}, {"2002:6440:1::", false}, {"2002:c612:1::", false}, {"2002:f000:1::", false},
      {"2002:c000:1::", false}, {"2002:808:808::1", false},
      // No address.
      {"", false}, {"localhost", false}, {"1.2.3", false}, {"[::1]", false}, {"fe80::1%eth0", false},
  };
  return table;
}

}  // namespace zar::testing
