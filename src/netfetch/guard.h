// Package-private: the checks behind every fetch. A URL must be public HTTPS on port
// 443 without credentials, every address of its host must be public, and the address
// dialled is one the dial itself resolved and checked. Pure functions apart from the
// name lookups; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace zar::netfetch {

// The system's one public-only policy (net::IsPublicIP): outside the prohibited
// prefixes, an IPv4-mapped address judged as its IPv4 address, text that is no address
// not public.
bool isPublicIP(std::string_view ip);

// The fetcher's address test: isPublicIP, or the test seam's policy while a seam
// stands in for the whole network.
bool allowedAddress(std::string_view ip);

// The URL checks in order, the first failure winning, names looked up under ctx.
Status validatePublicURL(const net::URL& u, const base::Context& ctx);

// The one address to dial for host and port: port 443 only, every address of the host
// allowed, the first one taken and tested once more.
Result<std::string> dialPublic(std::string_view host, std::string_view port);

// A redirect stays within the origin of the first request.
Status validateRedirectOrigin(const net::URL* first, const net::URL* next);

}  // namespace zar::netfetch
