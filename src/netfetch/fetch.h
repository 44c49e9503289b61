// The guarded public HTTPS fetcher: the one road by which project content is read from
// the public internet. A fetch is one GET over HTTPS on port 443 to a host whose every
// address is public, dialled at an address checked in the same dial, with at most five
// redirects and only within the first URL's origin, conditional validators, and bounds
// on time and size. A Fetcher is built once and shared by any number of threads; its
// connections are its own (one per host at a time, never kept alive).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"
#include "net/http.h"

namespace zar::netfetch {

// The size refusal; collection parsing reuses it for its own input cap.
inline const Sentinel ErrResponseTooLarge{"response body exceeds 5 MiB"};

// The refusals a caller sees before anything is sent, and the one failure of an exchange.
inline const Sentinel ErrURLNotParsed{"source URL could not be parsed"};
inline const Sentinel ErrNotPublicHTTPS{"source URL must be public HTTPS without user information or fragment"};
inline const Sentinel ErrCredentialQuery{"source URL cannot contain credential-like query parameters"};
inline const Sentinel ErrNotPort443{"source URL must use HTTPS port 443"};
inline const Sentinel ErrLookupFailed{"source host DNS lookup failed"};
inline const Sentinel ErrProhibitedAddress{"source host resolves to a prohibited address"};
inline const Sentinel ErrOriginNotDeclared{"source origin could not be declared"};
inline const Sentinel ErrRequestNotCreated{"source request could not be created"};
inline const Sentinel ErrFetchFailed{"source fetch failed (DNS, TLS, timeout, or connection error)"};

// The most body bytes the bounded form reads.
inline constexpr int64_t kMaxBodyBytes = 5 << 20;

// What makes a fetch conditional: the values an earlier answer gave, sent back as given.
struct Validators {
  std::string ETag;
  std::string LastModified;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("etag", &Validators::ETag, json::OmitEmpty),
                        json::Field("lastModified", &Validators::LastModified, json::OmitEmpty));
  }
};

// Given each origin the fetch is about to contact (the first URL's, then every redirect
// target's); an error ends the fetch.
using OriginFunc = std::function<Status(std::string_view origin)>;

// The bounded form: the whole body, at most kMaxBodyBytes.
struct FetchResult {
  int Status = 0;
  net::URL FinalURL;  // of the request that produced the answer
  net::Header Headers;
  std::string Body;  // empty for 304
  netfetch::Validators Validators;
};

// The streamed form. The stream owns the connection and the fetch's deadline; Close
// (or destruction) releases both. Read by one thread at a time.
class FetchStream {
 public:
  ~FetchStream();
  FetchStream(const FetchStream&) = delete;
  FetchStream& operator=(const FetchStream&) = delete;

  int Status = 0;
  net::URL FinalURL;
  net::Header Headers;
  netfetch::Validators Validators;

  // Up to n body bytes (through a limit of the cap plus one byte); 0 at its end. Once
  // a read fails, or the deadline has passed, every later read fails.
  Result<size_t> Read(char* buf, size_t n);
  // Closes the body and ends the deadline; closing twice, or a stream without a body,
  // is no error.
  ::zar::Status Close();

 private:
  friend class Fetcher;
  FetchStream() = default;
  std::unique_ptr<net::OpenedResponse> body_;  // null once closed, and for 304 with nothing to read
  base::Context ctx_;                          // the fetch's deadline context
  base::CancelFunc cancel_;
  int64_t left_ = 0;  // bytes the limit still lets through
  std::optional<Error> failed_;
};

class Fetcher {
 public:
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // Get without an origin callback.
  std::pair<FetchResult, Status> Get(const base::Context& ctx, std::string_view url,
                                     const netfetch::Validators& v) const;
  // A fetch whose body is read whole, at most kMaxBodyBytes. On a failure after the
  // answer arrived (a read error, a body too large) the result still carries status,
  // final URL, headers and validators.
  std::pair<FetchResult, Status> GetWithOrigin(const base::Context& ctx, std::string_view url,
                                               const netfetch::Validators& v, const OriginFunc& on_origin) const;
  // The streamed fetch. A cap of zero or less, or a 2xx answer that declares more than
  // cap bytes, fails with ErrResponseTooLarge; otherwise the body reads through a limit
  // of cap + 1 bytes, so a consumer that gets more than cap knows the answer is too large.
  Result<std::unique_ptr<FetchStream>> OpenWithOrigin(const base::Context& ctx, std::string_view url,
                                                      const netfetch::Validators& v, int64_t cap,
                                                      const OriginFunc& on_origin) const;

 private:
  friend Fetcher newFetcher(std::chrono::nanoseconds timeout);
  Fetcher() = default;
  // The request and its redirects, up to the answer the caller gets.
  Result<std::unique_ptr<net::OpenedResponse>> exchange(const base::Context& ctx, net::URL url,
                                                        const net::Header& headers, const OriginFunc& on_origin,
                                                        net::URL& final_url) const;

  std::chrono::nanoseconds timeout_{};
  // The transport's one connection per host; shared by copies of this fetcher only.
  std::shared_ptr<net::HostConnLimit> conns_;
};

// The collection fetcher: timeout as given, or 30 s when it is zero or less or longer.
Fetcher NewFetcher(std::chrono::nanoseconds timeout);
// The download fetcher: 300 s.
Fetcher NewDownloadFetcher();
// The common constructor of both.
Fetcher newFetcher(std::chrono::nanoseconds timeout);

// The lower-case origin of a URL ("https://example.com", "https://[2001:db8::1]:8443"),
// or "" for text that does not parse or has no host. Port 443 is dropped whatever the
// scheme.
std::string Origin(std::string_view url);

// Whether a query parameter's name, in any letter case, is one a public fetch refuses as
// credential-like ("token", "apikey", ...).
bool IsCredentialQueryName(std::string_view name);

}  // namespace zar::netfetch
