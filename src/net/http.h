// The HTTP types every server of the system is written against: Header, Request,
// ResponseWriter and Handler, with the small reply helpers. They hold no Boost type,
// so handler packages never include the network library. A Request and its writer
// belong to the one task running the handler; Header is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/url.h"

namespace zar::net {

inline const Sentinel ErrBodyTooLarge{"http: request body too large"};
inline const Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
inline const Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
inline const Sentinel ErrConnectionClosed{"http: connection closed"};
inline const Sentinel ErrNotSupported{"http: feature not supported"};
inline const Sentinel ErrHijacked{"http: connection has been hijacked"};
inline const Sentinel ErrTimeout{"i/o timeout"};
// A request body that ended before its declared length, or that the parser refused:
// the client's fault, whatever the handler was doing with the bytes.
inline const Sentinel ErrBodyIncomplete{"unexpected EOF"};
inline const Sentinel ErrBodyInvalid{"http: invalid request body"};

using Clock = std::chrono::steady_clock;

// Header fields in the order added. Names compare case-insensitively; values are
// kept as given. Add/Set drop CR and LF from names and values, so a handler cannot
// split a response by echoing input into a header.
class Header {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);
  // True when a comma-separated value of name holds token (case-insensitive), as
  // in "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request, read once from its start.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 means the body has ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// One request. Fields hold the request as received; path values are set by the
// router from the matched pattern.
class Request {
 public:
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // the raw request-target
  std::string Path;        // decoded URL path
  std::string RawPath;     // URL path as received, escaped
  std::string RawQuery;    // without the '?'
  std::string Proto = "HTTP/1.1";
  std::string Host;        // the Host header (or the host of an absolute target)
  std::string RemoteAddr;  // "ip:port" of the peer, IPv6 in brackets
  Header Headers;
  int64_t ContentLength = -1;  // declared length; -1 when not declared (chunked, or none on a GET)

  // Ends when the client goes away, the server closes, or the whole-request read
  // limit passes (unless the handler lifted it).
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The decoded query parameters (parsed on first use).
  const QueryValues& Query() const;

  // The value the matched pattern's wildcard `name` took, or "" if it has none.
  std::string PathValue(std::string_view name) const;
  // Sets (or replaces) a path value.
  void SetPathValue(std::string_view name, std::string value);

  // Reads the next part of the body; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // The whole (rest of the) body; fails with ErrBodyTooLarge when it exceeds limit bytes.
  Result<std::string> ReadBody(size_t limit);
  // Replaces the body source; null means an empty body.
  void SetBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }

 private:
  base::Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::shared_ptr<BodyReader> body_;
  mutable std::optional<QueryValues> query_;
};

// Where a handler writes its response. The status and headers go out with the first
// body write that is flushed (or at the end); after that, header changes are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header, to be changed before the status is written.
  virtual Header& Headers() = 0;
  // Sets the status (first call wins); 200 is assumed at the first Write.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; may buffer them.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (headers included); ErrNotSupported when the writer
  // cannot stream.
  virtual Status Flush() = 0;
  // True when Flush really sends (streams need it); wrappers pass the question on.
  virtual bool CanFlush() const { return true; }
  // Moves the deadline for writing the response; nullopt lifts it, so a long
  // stream (Server-Sent Events) is not cut by the server's write limit.
  virtual Status SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Moves the whole-request read deadline, which also ends the request's context;
  // nullopt lifts it.
  virtual Status SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // The writer this one wraps, for wrappers (status recorders) that add behaviour;
  // null for the innermost writer.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

// The plain-text error reply: status, "text/plain; charset=utf-8", nosniff, and
// message followed by a line feed.
void HttpError(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to location (relative or absolute) with status, and the short HTML
// body Go's servers send for GET and HEAD.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

// A request built from parts, with an in-memory body: for tests and for handlers
// that call other handlers. Fails on a malformed target.
Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace zar::net
