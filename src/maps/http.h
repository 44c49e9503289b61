// The one HTTP client of the maps package: range reads of source archives, pack
// downloads and map styles share its kept-alive connections and the proxy settings of
// the environment. Every request carries "User-Agent: zar", follows redirects and has
// one hour for the whole exchange, body included. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/client.h"

namespace zar::maps {

net::Client& httpClient();

// The options of one request whose body may be up to maxBody bytes.
inline net::FetchOptions requestOptions(size_t maxBody) {
  net::FetchOptions opts;
  opts.Timeout = std::chrono::hours(1);
  opts.MaxBody = maxBody;
  opts.FollowRedirects = true;
  opts.Headers.Set("User-Agent", "zar");
  return opts;
}

}  // namespace zar::maps
