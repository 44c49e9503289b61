#include "net/dial.h"

#include <memory>

#include "net/dial_internal.h"
#include "net/ip.h"

namespace zar::net {

bool IsLoopbackIP(std::string_view ip) {
  auto a = IP::Parse(ip);
  return a && a->IsLoopback();
}

bool IsPublicIP(std::string_view ip) {
  auto a = IP::Parse(ip);
  return a && IsPublicOnly(*a);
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
