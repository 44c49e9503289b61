// What the executable routes share: the expected source revision a request names (its
// body, its query, its If-Match), the time limit of inspections, the Server-Timing
// entries of an inspection, the cached inspect reply with its entity tag, and the
// Content-Disposition of a downloaded artifact. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "executable/manifest.h"
#include "net/http.h"

namespace zar::server::api::executable {

// How long an inspection may take when the request carries no deadline of its own.
inline constexpr std::chrono::seconds kExecutableInspectLimit{60};

// The revision a body names: its sourceRevision when that is not blank, else its
// expectedSourceSHA256, trimmed.
std::string bodySourceRevision(std::string_view source_revision, std::string_view expected_sha256);

// The first non-empty of: from_body (trimmed), the query's sourceRevision, the query's
// expectedSourceSHA256, and If-Match without a leading "W/" and the double quotes at
// either end ("*" counts as none). Nothing when none applies.
std::optional<std::string> executableSourceRevision(const net::Request& r, std::string_view from_body);

// The request's context when it has a deadline; else a child that ends after limit.
// The caller cancels it when the handler returns.
base::CancelableContext executableInspectContext(const net::Request& r,
                                                 base::Context::Clock::duration limit = kExecutableInspectLimit);

// The four durations of an inspection, in their Server-Timing order.
struct inspectTrace {
  std::chrono::nanoseconds SQLite{0}, Read{0}, Merge{0}, Wasm{0};
};

// "inspect" with elapsed, then "sqlite", "read", "merge" and "wasm", each only when
// above zero.
void appendInspectTrace(net::ResponseWriter& w, std::chrono::nanoseconds elapsed, const inspectTrace& t);

// "private, no-cache"; the manifest's tag as ETag and 304 with no body when the
// request's If-None-Match accepts it; else the encoded JSON body (the manifest when
// none is given).
void writeExecutableInspectJSON(net::ResponseWriter& w, const net::Request& r, const zar::executable::Manifest& m,
                                const std::string* body = nullptr);

// "attachment; filename=..." with the name as a token, as a quoted string, or in the
// RFC 2231 form filename*=utf-8''... when it holds characters outside printable ASCII.
std::string attachmentDisposition(std::string_view filename);

}  // namespace zar::server::api::executable
