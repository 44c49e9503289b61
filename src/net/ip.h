// One IP address of either family, parsed once and asked about its classes, and the one
// "public only" policy every guard that must reach nothing but the public internet
// shares. An IPv4 address is held in its IPv4-mapped form, so text written either way is
// the same address. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zar::net {

class IP {
 public:
  // The address in text: dotted IPv4 or IPv6 (no brackets, no zone); nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);

  // An IPv4 address, also when written as ::ffff:a.b.c.d.
  bool IsV4() const;
  // 127.0.0.0/8, ::1.
  bool IsLoopback() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
  // 169.254/16, fe80::/10.
  bool IsLinkLocal() const;
  // 0.0.0.0, ::.
  bool IsUnspecified() const;
  // 224/4, ff00::/8.
  bool IsMulticast() const;
  // 255.255.255.255.
  bool IsBroadcast() const;
  // The IPv4 address an IPv6 form carries towards an IPv4 network: itself for an IPv4
  // address, the last 32 bits of NAT64 (64:ff9b::/96), bits 16..48 of 6to4 (2002::/16);
  // nullopt for any other IPv6 address.
  std::optional<IP> CarriedV4() const;
  // Within base/bits, where base is an address of the same family (an IPv4 prefix only
  // holds IPv4 addresses, an IPv6 prefix only IPv6 ones).
  bool Within(const IP& base, int bits) const;

  // 16 bytes, an IPv4 address in its mapped form.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  std::string String() const;

  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Public: outside every range of the public-only table (special-purpose IPv4 and IPv6
// blocks, and the IPv6 forms that carry or translate to an IPv4 address, which a
// translator could carry into a private network) and whose carried IPv4 address, if
// any, is public too. Text that is no address is not public.
bool IsPublicOnly(const IP& ip);

}  // namespace zar::net
