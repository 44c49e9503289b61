#include "net/dialpolicy.h"

#include "net/ip.h"

namespace zar::net {

namespace {

// fd00:ec2::254, the cloud metadata service's IPv6 address.
const IP& metadataV6() {
  static const IP ip = *IP::Parse("fd00:ec2::254");
  return ip;
}

}  // namespace

bool DialRefused(std::string_view text) {
  auto ip = IP::Parse(text);
  if (!ip) return true;
  return ip->IsUnspecified() || ip->IsBroadcast() || ip->IsMulticast() || ip->IsLinkLocal() || *ip == metadataV6();
}

Status CheckDialAddress(std::string_view ip) {
  if (DialRefused(ip)) return Fail(Errorf("%w: address %s is not allowed", ErrInvalidEndpoint, ip));
  return {};
}

}  // namespace zar::net
