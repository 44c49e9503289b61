#include "net/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace zar::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct prefix {
  IP base;
  int bits = 0;
};

// The special-purpose registries' blocks that never reach a public host. The IPv4-mapped,
// NAT64, 6to4, Teredo and IPv4-compatible blocks are refused whole: whatever IPv4
// address they carry, a translator on the way decides where they lead.
constexpr const char* kPublicOnlyRefused[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",  "172.16.0.0/12",
    "192.0.0.0/24",    "192.0.2.0/24",    "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/4",     "240.0.0.0/4",     "::/128",          "::1/128",         "::/96",           "::ffff:0:0/96",
    "64:ff9b::/96",    "64:ff9b:1::/48",  "100::/64",        "2001::/32",       "2001:db8::/32",   "2002::/16",
    "fc00::/7",        "fe80::/10",       "ff00::/8",
};

const std::vector<prefix>& publicOnlyTable() {
  static const std::vector<prefix> table = [] {
    std::vector<prefix> out;
    for (std::string_view text : kPublicOnlyRefused) {
      const size_t slash = text.find('/');
      prefix p;
      p.base = *IP::Parse(text.substr(0, slash));
      std::string_view bits = text.substr(slash + 1);
      std::from_chars(bits.data(), bits.data() + bits.size(), p.bits);
      out.push_back(p);
    }
    return out;
  }();
  return table;
}

bool allZero(const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads a C string: text with a NUL inside is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(ip.b_.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(ip.b_.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.b_.data(), &v6, 16);
  return ip;
}

bool IP::IsV4() const { return std::memcmp(b_.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

bool IP::IsLoopback() const {
  if (IsV4()) return b_[12] == 127;
  return allZero(b_, 0, 15) && b_[15] == 1;
}

bool IP::IsPrivate() const {
  if (IsV4()) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocal() const {
  if (IsV4()) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsUnspecified() const {
  if (IsV4()) return allZero(b_, 12, 16);
  return allZero(b_, 0, 16);
}

bool IP::IsMulticast() const {
  if (IsV4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsBroadcast() const {
  return IsV4() && b_[12] == 0xff && b_[13] == 0xff && b_[14] == 0xff && b_[15] == 0xff;
}

std::optional<IP> IP::CarriedV4() const {
  if (IsV4()) return *this;
  IP v4;
  std::memcpy(v4.b_.data(), kMappedPrefix.data(), kMappedPrefix.size());
  if (b_[0] == 0x00 && b_[1] == 0x64 && b_[2] == 0xff && b_[3] == 0x9b && allZero(b_, 4, 12)) {
    std::memcpy(v4.b_.data() + 12, b_.data() + 12, 4);
    return v4;
  }
  if (b_[0] == 0x20 && b_[1] == 0x02) {
    std::memcpy(v4.b_.data() + 12, b_.data() + 2, 4);
    return v4;
  }
  return std::nullopt;
}

bool IP::Within(const IP& base, int bits) const {
  if (IsV4() != base.IsV4()) return false;
  if (IsV4()) bits += 96;
  for (size_t i = 0; bits > 0 && i < 16; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b_[i] & mask) != (base.b_[i] & mask)) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

bool IsPublicOnly(const IP& ip) {
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocal() || ip.IsMulticast() ||
      ip.IsBroadcast()) {
    return false;
  }
  for (const prefix& p : publicOnlyTable()) {
    if (ip.Within(p.base, p.bits)) return false;
  }
  if (auto carried = ip.CarriedV4(); carried && !(*carried == ip)) return IsPublicOnly(*carried);
  return true;
}

}  // namespace zar::net
