// http.client: one bounded HTTPS request on a guest's behalf ("fetch", answered inline)
// or an HTTPS GET streamed into a project file through the file-write backend
// ("download"). Every hop goes to port 443 of a named host of the release's effective
// scope: the host resolves the name itself, refuses it whole when any address is
// special, and connects to the first address only, with TLS verified against the name.
// Redirects are followed here, at most five, each hop checked again. A fetcher lives
// for one host call and shares nothing, so concurrent calls need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"
#include "plugins/http/scope.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins::http {

inline constexpr int kMaxHttpClientRedirects = 5;
inline constexpr size_t kMaxHttpClientURLBytes = 2048;
inline constexpr size_t kMaxHttpClientRequestBody = 1048576;
inline constexpr size_t kMaxHttpClientRequestHeaders = 32;
inline constexpr size_t kMaxHttpClientResponseHeaders = 64;

// The network a fetcher uses. The shipped program always has the system resolver and
// trust store here; only the test seam of the HTTP client (net/dial.h) changes what
// they answer.
struct httpClientEnvironment {
  // Every IPv4 and IPv6 address of a name.
  std::function<Result<std::vector<std::string>>(std::string_view host)> Resolve;
  // One request over a fresh connection to opts.ConnectAddress, header answered.
  std::function<Result<std::unique_ptr<net::OpenedResponse>>(const base::Context&, std::string_view method,
                                                             std::string_view url, std::string_view body,
                                                             const net::FetchOptions& opts)>
      Open;
};
httpClientEnvironment defaultHttpClientEnvironment();

// A response whose header has arrived and whose body is unread, with the deadline of
// its request. Destroying it closes the body and cancels the deadline.
struct openedHttpClientResponse {
  std::unique_ptr<net::OpenedResponse> Response;
  base::CancelableContext Deadline;
  std::string Host;
  std::string Method;
  int64_t RequestBodyBytes = 0;

  openedHttpClientResponse() = default;
  openedHttpClientResponse(openedHttpClientResponse&&) = default;
  openedHttpClientResponse& operator=(openedHttpClientResponse&&) = default;
  ~openedHttpClientResponse() { close(); }
  void close();
};

class httpClientFetcher {
 public:
  httpClientFetcher(std::string plugin_id, HttpClientScope scope, httpClientEnvironment env)
      : plugin_id_(std::move(plugin_id)), scope_(std::move(scope)), env_(std::move(env)) {}

  // openResponse, then the response read within the effective maximum bytes.
  Result<json::Value> fetch(const base::Context& ctx, const json::Value& input);
  // The checks, name resolution, connection and redirects of both operations.
  Result<openedHttpClientResponse> openResponse(const base::Context& ctx, const json::Value& input);
  // The parsed URL and the pinned address of its host, which must be in the scope
  // before it is looked up.
  Result<std::pair<net::URL, std::string>> validateAndPinURL(const base::Context& ctx, std::string_view url);
  // The first address of host, when none of its addresses is disallowed.
  Result<std::string> resolvePinnedIP(const base::Context& ctx, std::string_view host);
  // The options of one hop: that address only, no redirects, the time left.
  net::FetchOptions transportFor(std::string_view pinned, std::string_view host,
                                 base::Context::Clock::time_point deadline) const;

  const HttpClientScope& scope() const { return scope_; }

 private:
  std::string plugin_id_;
  HttpClientScope scope_;
  httpClientEnvironment env_;
};

// The answer to one http.client request of the release: the scope, the input checked
// against the operation's contract, then the operation. Every failure is a host problem.
Result<runtime::HostCallAnswer> dispatchHttpClientHostCall(HttpClientHost& host, const base::Context& ctx,
                                                           std::string_view plugin_id,
                                                           std::string_view content_digest,
                                                           std::string_view operation, const json::Value& request);
// "download": the GET streamed into the file the input names, under the release's
// write grant.
Result<runtime::HostCallAnswer> dispatchHttpClientDownload(HttpClientHost& host, const base::Context& ctx,
                                                           std::string_view plugin_id,
                                                           std::string_view content_digest,
                                                           httpClientFetcher& fetcher, const json::Value& input);

// The request body of input: none for an absent or empty "body".
Result<std::string> decodeHttpClientRequestBody(const json::Value& input);
// {"status", "headers", "body", "truncated" when cut} of a response read to max bytes.
Result<json::Value> readHttpClientResponse(net::OpenedResponse& response, int64_t max_bytes);

bool hostAllowed(std::string_view host, const std::vector<std::string>& hosts);
bool hostnameIsIPLiteral(std::string_view host);
// Every address the system's public-only policy refuses (net::IsPublicIP): special
// purpose blocks of both families, the IPv6 forms that carry an IPv4 address, and text
// that is no address.
bool isDisallowedHttpClientIP(std::string_view ip);
// The absolute URL location refers to from current.
Result<std::string> resolveHttpClientRedirect(const net::URL& current, std::string_view location);
// "content-type" -> "Content-Type".
std::string canonicalHttpClientHeader(std::string_view name);

}  // namespace zar::plugins::http
