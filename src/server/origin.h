// Host and origin tests of the local server: the loopback host test of the bind
// rules and the rebinding check, the origin test of a content security policy, and
// the URL path families that choose the security headers. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zar::server {

// True for "localhost", "127.0.0.1", "::1" or any loopback IP address (127.0.0.0/8,
// ::1, IPv4 loopback in IPv6 form), with an optional port or brackets. Case
// matters: "LOCALHOST" is not loopback.
bool isLoopbackHost(std::string_view host);
// The host part of "host:port" or "[v6]:port" (the whole text when it has no
// port), as the login limiter and the event-stream slots key their clients.
std::string clientHost(std::string_view remote_addr);
// True when remote_addr splits into host and port ("ip:port", "[v6]:port") and the host
// is a loopback IP address: development links of UI extensions, and everything served
// from them, are reserved to callers on the same machine.
bool extensionDevelopmentLocal(std::string_view remote_addr);

// True when text is a bare http or https origin (lower-case scheme, host, optional
// port, nothing else) that may enter a content security policy.
bool validCSPOrigin(std::string_view text);
// The admin policy with connection origins added to the image and connection lists
// and frame origins to the frame list (origins failing validCSPOrigin are skipped).
std::string adminCSPWithFrames(const std::vector<std::string>& connect, const std::vector<std::string>& frames);

// The runtime policy of operator players and package runtimes.
inline constexpr std::string_view kRuntimeCSP =
    "default-src 'self'; connect-src 'self' blob:; script-src 'self' blob: 'unsafe-eval' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; media-src 'self' blob:; worker-src 'self' "
    "blob:; frame-ancestors 'self'";
// The policy of the site preview and the live site.
inline constexpr std::string_view kSiteCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; media-src 'self'; frame-ancestors 'self'";

// "/api/v1/site", or a path under "/api/v1/site/" or "/api/v1/live/".
bool sitePlayerPath(std::string_view path);
// The plugin bootstrap frame page.
bool pluginBootstrapFramePath(std::string_view path);
// Any path under "/runtime/".
bool runtimeFramablePath(std::string_view path);
// A path under "/runtime/players/" whose next segment is a valid player id.
bool operatorPlayerRuntimePath(std::string_view path);
// A path under "/runtime/plugins/" whose next segment is a 64-digit lower-case hex digest.
bool packageRuntimeRuntimePath(std::string_view path);

}  // namespace zar::server
