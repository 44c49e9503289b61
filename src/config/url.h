// Package-private: the small part of URL parsing the configuration needs (origin
// checks of editing services, map style origins), with Go's net/url reading of
// scheme, authority, path, query and fragment. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zar::config::internal {

// The parts of a parsed URL. Host keeps its port and brackets as written.
struct ParsedURL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // set for "scheme:rest" without a leading '/'
  bool HasUser = false;
  std::string Host;
  std::string Path;
  bool HasQuery = false;  // a '?' was present, even with nothing after it
  bool HasFragment = false;
};

// The URL, or nothing when it cannot be parsed (control characters, a bad scheme,
// a malformed host or port).
std::optional<ParsedURL> parseURL(std::string_view raw);
// Host without its port and enclosing brackets ("[::1]:80" -> "::1").
std::string hostName(std::string_view host);
// True for a loopback IP address (127.0.0.0/8, ::1, IPv4 loopback in IPv6 form).
bool isLoopbackIP(std::string_view host);

}  // namespace zar::config::internal
