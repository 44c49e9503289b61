// Mux is the request multiplexer: patterns "[METHOD ]/path" with literal segments,
// `{name}` (one segment), a final `{name...}` (the rest, possibly empty), a final
// `{$}` (exactly the trailing slash) and trailing-slash subtrees ("/static/"). The
// most specific matching pattern wins; a GET pattern also serves HEAD; two patterns
// that match a common request with neither more specific are refused at
// registration. Non-canonical paths are redirected (301) to their cleaned form, and
// "/tree" to "/tree/" when only the subtree matches it; otherwise an unmatched
// request gets 405 with Allow (when another method matches) or 404.
// Register every route before serving: Handle is not safe concurrently with
// ServeHTTP; ServeHTTP and Match are safe from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace zar::net {

// What a request matched: the pattern as registered, and the wildcard values.
struct RouteMatch {
  std::string Pattern;
  std::vector<std::pair<std::string, std::string>> Values;
};

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers handler under pattern; fails on a malformed pattern, one with a host,
  // or one that conflicts with a pattern already registered (naming both).
  Status Handle(std::string_view pattern, Handler handler);

  // Dispatches r as the class comment says, setting r's path values.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The pattern that serves method on an already clean, escaped path, if any (no
  // redirects are considered).
  std::optional<RouteMatch> Match(std::string_view method, std::string_view escaped_path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zar::net
