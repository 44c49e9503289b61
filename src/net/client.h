// The HTTP client: one request (a GET, or any method with a body held in memory) to an
// absolute http or https URL with an overall time limit, a cap on the body bytes it
// reads and no redirects followed unless asked (otherwise a redirect is the answer), plus the URL reading it and its callers share, with
// Go's net/url rules for scheme, authority, path, query and fragment. Every call
// stands alone (one connection, closed before it returns); safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/http.h"

namespace zar::net {

// An absolute or relative URL split into its parts, escaped parts as written.
struct URL {
  std::string Scheme;  // lower-cased; "" for a relative URL
  std::string Opaque;  // "scheme:rest" without "//" or "/"
  std::string User;    // userinfo before '@', as written
  bool HasUser = false;
  std::string Host;     // host with its port and brackets, as written
  std::string RawPath;  // escaped, as written
  std::string RawQuery;
  bool ForceQuery = false;  // a '?' with nothing after it
  std::string Fragment;     // escaped, as written
  bool HasFragment = false;

  // The URL written back: scheme "://" userinfo "@" host, path, "?" query, "#" fragment.
  std::string String() const;
  // Host without its port and brackets ("[::1]:80" -> "::1").
  std::string Hostname() const;
  // The port written after the host, or "".
  std::string Port() const;
};

// The URL, or an error for control characters, a malformed scheme, host or port, or
// a bad escape in the host.
Result<URL> ParseURL(std::string_view raw);

struct FetchOptions {
  // The whole exchange, from the name lookup to the last body byte.
  std::chrono::milliseconds Timeout{5000};
  // The most body bytes read; a longer body sets BodyExceeded.
  size_t MaxBody = 1 << 20;
  // Asked once the header is in (status, declared length or -1): false leaves the
  // body unread. Unset: always read.
  std::function<bool(int status, int64_t content_length)> WantBody;
  // Request header lines sent besides the client's own; a "User-Agent" or "Accept" here
  // replaces the client's, "Host" and "Connection" stay the client's. A name or value
  // holding NUL, or a name holding ':', fails the request before anything is sent.
  Header Headers;
  // Asked for every address of the host before any is dialled; unset: none is refused.
  DialCheck Check;
  // Get only: follow up to 10 redirects (301, 302, 303, 307, 308 with a Location), the
  // same headers and options on every hop, each hop with its own time limit.
  bool FollowRedirects = false;
  // When set, the one address (in text) dialled for the URL's host in place of looking
  // the name up: a caller that checked the name's addresses itself connects to exactly
  // the one it checked. Check is still asked for it; TLS still names the URL's host.
  std::string ConnectAddress;
};

struct FetchResponse {
  int Status = 0;
  Header Headers;
  int64_t ContentLength = -1;  // declared; -1 when not
  std::string Body;            // at most MaxBody bytes
  bool BodyExceeded = false;   // more than MaxBody bytes were on their way
};

// An answer whose header has arrived and whose body is still on its connection. Not
// shared between threads; destroying it closes the connection.
class OpenedResponse {
 public:
  ~OpenedResponse();
  OpenedResponse(const OpenedResponse&) = delete;
  OpenedResponse& operator=(const OpenedResponse&) = delete;

  int Status = 0;
  Header Headers;
  int64_t ContentLength = -1;  // declared; -1 when not

  // Up to n bytes of the body, its chunked framing removed; 0 at its end. A body cut
  // short of its declared length or framing is an error.
  Result<size_t> Read(char* buf, size_t n);

  struct state;  // the connection and where the body stands

 private:
  explicit OpenedResponse(std::unique_ptr<state> s);
  friend Result<std::unique_ptr<OpenedResponse>> Open(const base::Context&, std::string_view, std::string_view,
                                                      std::string_view, const FetchOptions&);
  friend Result<FetchResponse> Do(const base::Context&, std::string_view, std::string_view, std::string_view,
                                  const FetchOptions&);
  std::unique_ptr<state> s_;
};

// The request of Do, answered with its header only: the body is read through the
// returned response. MaxBody and WantBody are not used; the time limit covers the
// reading of the body too.
Result<std::unique_ptr<OpenedResponse>> Open(const base::Context& ctx, std::string_view method, std::string_view url,
                                             std::string_view body, const FetchOptions& opts = {});

// Every IPv4 and IPv6 address of host in the resolver's order, in text: the test seam's
// lookup when one is installed, else the system's.
Result<std::vector<std::string>> LookupHost(std::string_view host);

// GET of url. Transport failures (name lookup, a refusal of opts.Check, connect, TLS
// with the system's trust store and the URL's host name, a malformed answer, the time
// limit or ctx ending) are errors; every HTTP status is an answer.
Result<FetchResponse> Get(const base::Context& ctx, std::string_view url, const FetchOptions& opts = {});

// One request of method to url, sent with opts.Headers (a name may repeat), the request
// target exactly as the URL writes it, and body. The body goes with a Content-Length
// (also 0 for POST, PUT and PATCH); a Content-Length or Transfer-Encoding among the
// given headers is not sent. The answer to HEAD has no body, whatever it declares.
// Failures and limits as for Get; a method that is not an HTTP token fails unsent.
Result<FetchResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                         std::string_view body, const FetchOptions& opts = {});

}  // namespace zar::net
