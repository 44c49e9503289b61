// The reply helpers every handler family of the server and the two site servers share:
// JSON replies (plain and content-tagged), error replies, ranged and conditional file
// replies, the Server-Timing header, the query switch test and the operation id test.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http.h"

namespace zar::server {

// The entity tag of a JSON reply and the exact bytes it covers.
struct TaggedJSON {
  std::string Tag;    // "\"" + 64 hex digits of the SHA-256 of Bytes + "\""
  std::string Bytes;  // compact JSON, no final line feed
};

// Writes already encoded JSON: "application/json; charset=utf-8", the bytes and a
// line feed, under the status set before (200 when none).
void writeJSONBytes(net::ResponseWriter& w, std::string_view json);
// As writeJSONBytes, for a body that already ends in its newline.
void writeJSONBody(net::ResponseWriter& w, std::string_view body);
// 400 for a query error (files::QueryError) or a refused path (reserved, escaping its
// volume), else 500; the error's text as plain text.
void writeErr(net::ResponseWriter& w, const Error& err);
// The tagged reply of already encoded JSON; see writeJSONETag.
TaggedJSON tagJSON(std::string json);
// Sends a tagged reply: "private, no-cache" and the ETag; 304 with no body when
// If-None-Match accepts the tag; else "application/json" and exactly the bytes.
void writeTaggedJSON(net::ResponseWriter& w, const net::Request& r, const TaggedJSON& tagged);
// True when the If-None-Match (or If-Match) value holds "*" or tag, as a trimmed
// comma-separated entry, also after dropping a "W/" prefix.
bool matchesTag(std::string_view header, std::string_view tag);
// Sets "private, no-cache" and the ETag tag; when the request's If-None-Match names the
// tag, answers 304 with no body and returns true.
bool answeredNotModified(net::ResponseWriter& w, const net::Request& r, const std::string& tag);

// The error record of the extension routes ("zar.extension.http.error/v1": the status's
// reason phrase as `code`, the text as `detail`) under status.
void writeExtensionError(net::ResponseWriter& w, int status, std::string_view detail);

// The value as compact JSON with a line feed; an encoding error is ignored (the
// reply then carries only its headers).
template <class T>
void writeJSON(net::ResponseWriter& w, const T& v) {
  auto text = json::Encode(v);
  if (!text) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    return;
  }
  writeJSONBytes(w, *text);
}
// The entity tag and bytes of v, or the encoding error.
template <class T>
Result<TaggedJSON> jsonETag(const T& v) {
  auto text = json::Encode(v);
  if (!text) return Fail(text.error());
  return tagJSON(std::move(*text));
}
// jsonETag, then writeTaggedJSON; an encoding error is answered with writeErr.
template <class T>
void writeJSONETag(net::ResponseWriter& w, const net::Request& r, const T& v) {
  auto tagged = jsonETag(v);
  if (!tagged) return writeErr(w, tagged.error());
  writeTaggedJSON(w, r, *tagged);
}

// Ranged and conditional serving of an open file, as HTTP file servers do: If-Match
// and If-Unmodified-Since (412), If-None-Match and If-Modified-Since (304), If-Range,
// single and multiple ranges, HEAD without a body and Last-Modified from the file. The
// caller sets the content type; an empty etag matches no entity tag but "*".
void serveOpenFile(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, base::Time modified,
                   std::string_view etag);
// Up to n bytes of a file from offset off into buf; 0 at its end.
using FileSpan = std::function<Result<size_t>(int64_t off, char* buf, size_t n)>;
// serveOpenFile of a file reached through read rather than a descriptor (one held in
// memory, or behind a reader that only seeks).
void serveOpenFile(net::ResponseWriter& w, const net::Request& r, const FileSpan& read, int64_t size,
                   base::Time modified, std::string_view etag);
// serveOpenFile of the regular file at abs, with no entity tag and the type by its name
// (else by its first bytes); false, with nothing written, when it cannot be opened or
// is not a regular file.
bool serveFileAt(net::ResponseWriter& w, const net::Request& r, const std::string& abs);

// Adds "name;dur=<milliseconds with one decimal>" to the Server-Timing header.
void appendServerTiming(net::ResponseWriter& w, std::string_view name, std::chrono::nanoseconds d);
// True for "1", "yes" or "true", trimmed and in any case.
bool queryTruthy(std::string_view value);
// True for exactly 32 lower-case hex digits (upload operation ids).
bool isOperationID(std::string_view id);

// The type of a Content-Type value with its parameters checked and dropped, lower-cased;
// nothing when the value does not parse as a media type.
std::optional<std::string> mediaTypeOf(std::string_view value);

}  // namespace zar::server
