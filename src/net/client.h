// The HTTP client: one request (a GET, or any method with a body held in memory) to an
// absolute http or https URL with an overall time limit, a cap on the body bytes it
// reads and no redirects followed unless asked (otherwise a redirect is the answer),
// answered whole or as a header with a streamed body; plus the URL reading its callers
// share, with Go's net/url rules for scheme, authority, path, query and fragment. Every
// request has a connection of its own, closed once its answer is done (never kept
// alive) unless it goes through a Client, which keeps one connection per origin between
// its requests; requests that share a HostConnLimit take turns per host. Safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/http.h"

namespace zar::net {

namespace internal {
struct ConnPool;
}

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
  // ref resolved against this URL as its base (net::ResolveReference).
  URL ResolveReference(const URL& ref) const;
};

// The URL, or an error for control characters, a malformed scheme, host or port, or
// a bad escape in the host.
Result<URL> ParseURL(std::string_view raw);

// ref resolved against base as RFC 3986 section 5.2 does (a Location header against the
// URL it answered); the fragment is ref's own.
URL ResolveReference(const URL& base, const URL& ref);

// How many connections the requests that share it may hold to one host (scheme, host
// and port) at once. A request waits, within its own time limit, for a connection to
// come free; each is held until its answer's body is closed or read to its end. Safe
// from any thread.
class HostConnLimit {
 public:
  explicit HostConnLimit(int per_host = 1) : per_host_(per_host < 1 ? 1 : per_host) {}
  HostConnLimit(const HostConnLimit&) = delete;
  HostConnLimit& operator=(const HostConnLimit&) = delete;

  // One connection to key held; giving it up (destroying it) lets a waiting request on.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    void Release();

   private:
    friend class HostConnLimit;
    Lease(HostConnLimit* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    HostConnLimit* owner_ = nullptr;
    std::string key_;
  };

  // Waits for a connection to key until ctx ends or deadline passes.
  Result<Lease> Acquire(const base::Context& ctx, const std::string& key,
                        std::chrono::steady_clock::time_point deadline);

 private:
  void release(const std::string& key);

  const int per_host_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, int> held_;  // key -> connections held; keys at 0 are removed
};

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
  // With FollowRedirects: the most redirects followed (at least 1) in place of 10.
  int MaxRedirects = 10;
  // With FollowRedirects: a redirect from an https URL to one that is not https is an
  // error rather than followed.
  bool KeepHTTPS = false;
  // With FollowRedirects: asked before each redirect is followed, with the URL that
  // answered, the URL its Location leads to (with the Location's fragment, which the
  // request itself never sends), how many redirects were
  // followed before this one, and the options of the coming hop (at first those of the
  // hop that answered), which it may change: its address, check, headers or time limit.
  // An error ends the request with that error. Unset: every hop as the first.
  std::function<Status(const URL& from, const URL& to, int followed, FetchOptions& next)> OnRedirect;
  // Get and Do: told (body bytes read so far, declared length or -1) after every read
  // that brought bytes, for the answer returned (a redirect being followed is not).
  std::function<void(int64_t done, int64_t total)> Progress;
  // Asks for the gzip content coding and decodes a gzip answer itself: that answer then
  // declares no length (ContentLength -1, its Content-Length and Content-Encoding
  // removed) and MaxBody counts decoded bytes. Off when Headers asks an Accept-Encoding
  // of its own.
  bool DecodeGzip = false;
  // The most time connecting may take (the TCP connection only); zero: Timeout only.
  std::chrono::milliseconds ConnectTimeout{0};
  // The most time from the request sent to the answer's header in; zero: Timeout only.
  std::chrono::milliseconds HeaderTimeout{0};
  // When set, the connection is one of this limit's, held until the answer is done.
  std::shared_ptr<HostConnLimit> HostLimit;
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

  // Up to n bytes of the body, its chunked framing (and a gzip coding the client asked
  // for) removed; 0 at its end, where the connection closes. A body cut short of its
  // declared length or framing, or a read after Close, is an error.
  Result<size_t> Read(char* buf, size_t n);
  // Closes the connection now, whatever of the body is left unread.
  void Close();

  struct state;  // the connection and where the body stands

 private:
  explicit OpenedResponse(std::unique_ptr<state> s);
  // The exchange, over a kept-alive connection of pool when it has one for the origin.
  static Result<std::unique_ptr<OpenedResponse>> open(const base::Context& ctx, std::string_view method,
                                                      std::string_view url, std::string_view body,
                                                      const FetchOptions& opts,
                                                      const std::shared_ptr<internal::ConnPool>& pool);
  friend class Client;
  friend Result<std::unique_ptr<OpenedResponse>> Open(const base::Context&, std::string_view, std::string_view,
                                                      std::string_view, const FetchOptions&);
  friend Result<FetchResponse> Do(const base::Context&, std::string_view, std::string_view, std::string_view,
                                  const FetchOptions&);
  std::unique_ptr<state> s_;
};

// The request of Do, answered with its header only: the body is read through the
// returned response. MaxBody and WantBody are not used; the time limit covers the
// reading of the body too. A GET follows redirects as Get does.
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

// How a Client keeps its connections and finds its way to an origin.
struct ClientOptions {
  // Idle connections kept per origin: more than one for a caller that runs several
  // requests to one origin at once.
  size_t IdlePerOrigin = 1;
  // False sends every request straight to its origin, as the free functions do.
  bool UseProxy = true;
};

// Requests as Get, Do and Open make them (FollowRedirects holds for every GET, Open's
// too), over connections the client keeps: an answer read to its end leaves its
// connection (HTTP/1.1, a declared length or chunked framing, no "Connection: close")
// open for the client's next request to the same origin, at most IdlePerOrigin of them;
// one the peer closed meanwhile is replaced, and a request without a body is sent once
// more when a kept connection fails before its answer. Unless UseProxy is false, the
// proxy comes from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (ProxyFor, read at each
// request; loopback never):
// an http target is asked of the proxy, an https one through a CONNECT tunnel; a proxy
// URL's user information is sent as Basic proxy credentials. Safe from any thread.
class Client {
 public:
  Client();
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<FetchResponse> Get(const base::Context& ctx, std::string_view url, const FetchOptions& opts = {});
  Result<FetchResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                           std::string_view body, const FetchOptions& opts = {});
  Result<std::unique_ptr<OpenedResponse>> Open(const base::Context& ctx, std::string_view method,
                                               std::string_view url, std::string_view body,
                                               const FetchOptions& opts = {});
  // How many connections the client has opened so far.
  int64_t Dials() const;

 private:
  std::shared_ptr<internal::ConnPool> pool_;
};

}  // namespace zar::net
