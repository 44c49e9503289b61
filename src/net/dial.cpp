#include "net/dial.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "net/dial_internal.h"

namespace zar::net {

namespace {

// 16 bytes, IPv4 addresses in their IPv4-mapped form.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view ip) {
  std::string text(ip);
  std::array<uint8_t, 16> a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool loopback(const std::array<uint8_t, 16>& a) {
  if (isV4(a)) return a[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1;
}

}  // namespace

bool IsLoopbackIP(std::string_view ip) {
  auto a = parseIP(ip);
  return a && loopback(*a);
}

bool IsPublicIP(std::string_view ip) {
  auto parsed = parseIP(ip);
  if (!parsed) return false;
  const auto& a = *parsed;
  if (loopback(a)) return false;
  if (isV4(a)) {
    const uint8_t b0 = a[12], b1 = a[13];
    if (b0 == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0) return false;  // unspecified
    if (b0 == 255 && b1 == 255 && a[14] == 255 && a[15] == 255) return false;  // broadcast
    if (b0 >= 224 && b0 <= 239) return false;                                 // multicast
    if (b0 == 169 && b1 == 254) return false;                                 // link-local
    if (b0 == 10) return false;
    if (b0 == 172 && (b1 & 0xf0) == 16) return false;
    if (b0 == 192 && b1 == 168) return false;
    return true;
  }
  bool zero = true;
  for (uint8_t b : a) zero = zero && b == 0;
  if (zero) return false;                                   // unspecified
  if (a[0] == 0xff) return false;                           // multicast
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique-local
  return true;
}

std::function<bool(std::string_view ip)> TestSeamAddressPolicy() {
  std::shared_ptr<const TestDialSeam> seam = std::atomic_load(&internal::testDialSeamSlot());
  if (!seam || !seam->Resolve || !seam->Dial || !seam->Public) return {};
  return [seam](std::string_view ip) { return seam->Public(ip); };
}

namespace internal {

std::shared_ptr<const TestDialSeam>& testDialSeamSlot() {
  static std::shared_ptr<const TestDialSeam> slot;
  return slot;
}

}  // namespace internal

}  // namespace zar::net
