// Which addresses the connections of remote sync may reach. Every socket a sync
// transport opens is checked here first, for each address a name resolves to, so a
// remote endpoint (which any caller allowed to write may set) cannot aim the program at
// the link-local network, the cloud metadata service, or an address that stands for
// "every host". Loopback, private and public addresses stay allowed: remotes on the
// same machine or network are normal. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zar::net {

inline const Sentinel ErrInvalidEndpoint{"invalid remote endpoint"};

// True for IPv4 link-local 169.254.0.0/16, IPv6 link-local fe80::/10, the metadata
// address fd00:ec2::254, the unspecified addresses, multicast, the IPv4 broadcast
// address, the IPv4-mapped forms of all of them, and text that is no address.
bool DialRefused(std::string_view ip);

// Ok for an allowed address, else "invalid remote endpoint: address <ip> is not allowed"
// (Is(ErrInvalidEndpoint)).
Status CheckDialAddress(std::string_view ip);

}  // namespace zar::net
