// The proxy a request should go through, chosen from the environment the way the usual
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables describe. Pure; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::net {

// Looks up one environment variable; "" when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The proxy URL for target ("" for a direct connection). HTTPS_PROXY serves https,
// HTTP_PROXY http (upper case first, then lower); NO_PROXY lists hosts, domain suffixes
// (".example.com" or "example.com" also covers subdomains), optional ":port", or "*".
// Loopback targets ("localhost", 127.0.0.0/8, ::1) are never proxied. A proxy value
// without a scheme is taken as http. An unreadable target or proxy URL is an error.
Result<std::string> ProxyFor(std::string_view target, const EnvLookup& env);

}  // namespace zar::net
