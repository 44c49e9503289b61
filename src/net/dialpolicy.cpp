#include "net/dialpolicy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace zar::net {

namespace {

bool refusedV4(const uint8_t* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  if (v == 0) return true;                      // unspecified
  if (v == 0xffffffffu) return true;            // broadcast
  if ((v >> 28) == 0xe) return true;            // multicast 224/4
  if ((v >> 16) == 0xa9fe) return true;         // link-local 169.254/16
  return false;
}

}  // namespace

bool DialRefused(std::string_view ip) {
  const std::string text(ip);
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return refusedV4(v4);
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return true;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped.data(), kMapped.size()) == 0) return refusedV4(a.data() + 12);
  static constexpr std::array<uint8_t, 16> kZero{};
  static constexpr std::array<uint8_t, 16> kMetadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (a == kZero || a == kMetadata) return true;
  if (a[0] == 0xff) return true;                            // multicast
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;   // link-local
  return false;
}

Status CheckDialAddress(std::string_view ip) {
  if (DialRefused(ip)) return Fail(Errorf("%w: address %s is not allowed", ErrInvalidEndpoint, ip));
  return {};
}

}  // namespace zar::net
