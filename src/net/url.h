// Request-target parsing for the HTTP layer: percent-decoding of paths and query
// components, query values, and the escaping used for redirect locations. The
// rules follow Go's net/url, which the route tables and clients were written
// against. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zar::net {

inline const Sentinel ErrBadEscape{"invalid URL escape"};

// Decodes %XX sequences; fails with ErrBadEscape on a malformed one. '+' stays '+'.
Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX sequences, and '+' as a space.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a decoded path for use in a URL: keeps '/', unreserved characters and the
// sub-delimiters a path may hold; everything else becomes %XX.
std::string PathEscape(std::string_view path);
// Escapes one path segment, as Go's url.PathEscape: '/', ';', ',' and '?' become %XX
// too, so the text stays a single segment.
std::string PathSegmentEscape(std::string_view segment);
// Escapes a query component ('+' for space is not used: spaces become %20).
std::string QueryEscape(std::string_view s);

// Decoded query parameters in the order given; a key may repeat.
class QueryValues {
 public:
  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses a raw query ("a=1&b=x%20y"). Pairs that fail to decode, or hold ';', are
// skipped, as Go's ParseQuery does; the first such problem is reported in *bad.
QueryValues ParseQuery(std::string_view raw_query, Error* bad = nullptr);

// The parts of a request-target in origin form ("/p?q") or absolute form
// ("http://host/p?q"). Fragments are dropped.
struct Target {
  std::string Host;      // from the absolute form only
  std::string RawPath;   // escaped, as received
  std::string Path;      // decoded
  std::string RawQuery;  // without the '?'
};

// Splits and decodes a request-target; fails on a target that is neither form or
// on a malformed escape in the path.
Result<Target> ParseTarget(std::string_view target);

// path with its "." and ".." segments removed, as RFC 3986 section 5.2.4 resolves them.
std::string RemoveDotSegments(std::string_view path);

}  // namespace zar::net
