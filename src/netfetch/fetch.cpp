#include "netfetch/fetch.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "netfetch/guard.h"

namespace zar::netfetch {

namespace {

using Clock = base::Context::Clock;

constexpr auto kCollectionTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::seconds(300);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 5;

constexpr std::string_view kUserAgent = "ZIZozaz/1.0";
constexpr std::string_view kAccept =
    "application/atom+xml, application/rss+xml, application/xml, text/html;q=0.9, */*;q=0.1";


// A header value that would end its line or the string it is written from.
bool unsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// One redirect as the policy judges it; any refusal ends the exchange.
Status checkRedirect(int requests_made, const net::URL& first, const net::URL& next, const base::Context& ctx,
                     const OriginFunc& on_origin) {
  if (requests_made > kMaxRedirects) return Fail("redirect limit exceeded");
  ZAR_CHECK(validateRedirectOrigin(&first, &next));
  ZAR_CHECK(validatePublicURL(next, ctx));
  if (on_origin && !on_origin(Origin(next.String()))) return Fail("redirect origin could not be declared");
  return {};
}

// The one address a hop to url dials, resolved and checked in this step.
Status pinHop(const net::URL& url, net::FetchOptions& opts) {
  const std::string port = url.Port().empty() ? "443" : url.Port();
  opts.ConnectAddress = ZAR_TRY(dialPublic(url.Hostname(), port));
  return {};
}

}  // namespace

Fetcher newFetcher(std::chrono::nanoseconds timeout) {
  Fetcher f;
  f.timeout_ = timeout;
  f.conns_ = std::make_shared<net::HostConnLimit>(1);
  return f;
}

Fetcher NewFetcher(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kCollectionTimeout) timeout = kCollectionTimeout;
  return newFetcher(timeout);
}

Fetcher NewDownloadFetcher() { return newFetcher(kDownloadTimeout); }

std::string Origin(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u) return "";
  std::string host = base::ToLowerAscii(u->Hostname());
  if (host.empty()) return "";
  const std::string port = u->Port();
  if (!port.empty() && port != "443") {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + port;
  }
  return base::ToLowerAscii(u->Scheme) + "://" + host;
}

Result<std::unique_ptr<net::OpenedResponse>> Fetcher::exchange(const base::Context& ctx, net::URL url,
                                                               const net::Header& first_headers,
                                                               const OriginFunc& on_origin,
                                                               net::URL& final_url) const {
  const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + timeout_);
  net::FetchOptions opts;
  opts.Timeout = until(deadline);
  opts.ConnectTimeout = kConnectTimeout;
  opts.HeaderTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  opts.DecodeGzip = true;
  opts.HostLimit = conns_;
  opts.Headers = first_headers;
  // The address dialled is tested once more as the connection is made.
  opts.Check = [](std::string_view, std::string_view ip) -> Status {
    if (!allowedAddress(ip)) return Fail(ErrProhibitedAddress);
    return {};
  };
  ZAR_CHECK(pinHop(url, opts));
  // The client follows; the limit is the policy's own, so it is never the client's.
  opts.FollowRedirects = true;
  opts.MaxRedirects = kMaxRedirects + 1;
  net::URL last = url;
  opts.OnRedirect = [&, first = url](const net::URL&, const net::URL& next, int followed,
                                     net::FetchOptions& hop) -> Status {
    ZAR_CHECK(checkRedirect(followed + 1, first, next, ctx, on_origin));
    hop.Headers.Del("Referer");
    hop.Timeout = until(deadline);
    ZAR_CHECK(pinHop(next, hop));
    last = next;
    return {};
  };
  std::unique_ptr<net::OpenedResponse> resp = ZAR_TRY(net::Open(ctx, "GET", url.String(), "", opts));
  final_url = std::move(last);
  return resp;
}

Result<std::unique_ptr<FetchStream>> Fetcher::OpenWithOrigin(const base::Context& parent, std::string_view raw,
                                                             const netfetch::Validators& v, int64_t cap,
                                                             const OriginFunc& on_origin) const {
  if (cap <= 0) return Fail(ErrResponseTooLarge);
  std::unique_ptr<FetchStream> stream(new FetchStream());
  auto deadline = base::WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(timeout_));
  stream->ctx_ = deadline.ctx;
  stream->cancel_ = deadline.cancel;
  // From here every failure returns with the stream, whose destruction ends the deadline.
  const base::Context& ctx = stream->ctx_;

  auto u = net::ParseURL(raw);
  if (!u) return Fail(ErrURLNotParsed);
  ZAR_CHECK(validatePublicURL(*u, ctx));
  if (on_origin && !on_origin(Origin(u->String()))) return Fail(ErrOriginNotDeclared);

  // Validators come back from stored state: one that could end its header line is
  // never sent.
  if (unsafeHeaderValue(v.ETag) || unsafeHeaderValue(v.LastModified)) return Fail(ErrRequestNotCreated);
  net::Header headers;
  headers.Set("User-Agent", kUserAgent);
  headers.Set("Accept", kAccept);
  if (!v.ETag.empty()) headers.Set("If-None-Match", v.ETag);
  if (!v.LastModified.empty()) headers.Set("If-Modified-Since", v.LastModified);

  net::URL final_url;
  auto resp = exchange(ctx, *u, headers, on_origin, final_url);
  // The reason stays here: resolution, refusals, TLS and time all read the same to the caller.
  if (!resp) return Fail(ErrFetchFailed);

  stream->Status = (*resp)->Status;
  stream->FinalURL = std::move(final_url);
  stream->Headers = (*resp)->Headers;
  stream->Validators.ETag = (*resp)->Headers.Get("ETag");
  stream->Validators.LastModified = (*resp)->Headers.Get("Last-Modified");
  if (stream->Status == 304) {
    stream->body_ = std::move(*resp);
    stream->left_ = cap + 1;
    return stream;
  }
  if (stream->Status >= 200 && stream->Status <= 299) {
    if ((*resp)->ContentLength > cap) return Fail(ErrResponseTooLarge);
    stream->body_ = std::move(*resp);
    stream->left_ = cap + 1;
    return stream;
  }
  return Fail(Sprintf("source returned HTTP %d", stream->Status));
}

std::pair<FetchResult, Status> Fetcher::Get(const base::Context& ctx, std::string_view url,
                                            const netfetch::Validators& v) const {
  return GetWithOrigin(ctx, url, v, nullptr);
}

std::pair<FetchResult, Status> Fetcher::GetWithOrigin(const base::Context& ctx, std::string_view url,
                                                      const netfetch::Validators& v,
                                                      const OriginFunc& on_origin) const {
  FetchResult out;
  auto stream = OpenWithOrigin(ctx, url, v, kMaxBodyBytes, on_origin);
  if (!stream) return {std::move(out), Fail(stream.error())};
  FetchStream& s = **stream;
  out.Status = s.Status;
  out.FinalURL = s.FinalURL;
  out.Headers = s.Headers;
  out.Validators = s.Validators;
  if (s.Status == 304) return {std::move(out), s.Close()};
  // readBounded: one byte past the cap tells a body that is too large.
  std::string body;
  char buf[65536];
  while (static_cast<int64_t>(body.size()) <= kMaxBodyBytes) {
    auto got = s.Read(buf, sizeof buf);
    if (!got) {
      (void)s.Close();
      return {std::move(out), Fail(got.error())};
    }
    if (*got == 0) break;
    body.append(buf, *got);
  }
  Status closed = s.Close();
  if (static_cast<int64_t>(body.size()) > kMaxBodyBytes) return {std::move(out), Fail(ErrResponseTooLarge)};
  out.Body = std::move(body);
  if (!closed) return {std::move(out), closed};
  return {std::move(out), {}};
}

FetchStream::~FetchStream() { (void)Close(); }

Result<size_t> FetchStream::Read(char* buf, size_t n) {
  if (failed_) return Fail(*failed_);
  if (!body_) return Fail("read on closed fetch stream");
  if (ctx_.Done()) {
    failed_ = ctx_.Err().error();
    return Fail(*failed_);
  }
  if (left_ <= 0 || n == 0) return size_t{0};
  auto got = body_->Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_)));
  if (!got) {
    failed_ = got.error();
    return Fail(*failed_);
  }
  left_ -= static_cast<int64_t>(*got);
  return *got;
}

::zar::Status FetchStream::Close() {
  if (body_) body_->Close();
  body_.reset();
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  return {};
}

}  // namespace zar::netfetch
