#include "server/respond.h"

#include <algorithm>

#include "base/hash.h"
#include "base/regex.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/query/query.h"

namespace zar::server {

void writeJSONBytes(net::ResponseWriter& w, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  std::string body(json);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeErr(net::ResponseWriter& w, const Error& err) {
  // A path into .zevarizov or out of its volume is the client's mistake wherever it
  // was refused, also deep in a feature whose own error writer does not know it.
  bool client = err.As<files::QueryError>() || err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes);
  net::HttpError(w, err.Message(), client ? 400 : 500);
}

TaggedJSON tagJSON(std::string json) {
  TaggedJSON t;
  t.Tag = "\"" + base::Sha256Hex(json) + "\"";
  t.Bytes = std::move(json);
  return t;
}

bool matchesTag(std::string_view header, std::string_view tag) {
  for (const std::string& part : base::Split(header, ",")) {
    std::string_view entry = base::TrimSpace(part);
    if (entry == "*" || entry == tag) return true;
    if (base::HasPrefix(entry, "W/") && entry.substr(2) == tag) return true;
  }
  return false;
}

bool answeredNotModified(net::ResponseWriter& w, const net::Request& r, const std::string& tag) {
  w.Headers().Set("Cache-Control", "private, no-cache");
  w.Headers().Set("ETag", tag);
  std::string inm = r.Headers.Get("If-None-Match");
  if (inm.empty() || !matchesTag(inm, tag)) return false;
  w.WriteHeader(304);
  return true;
}

void writeTaggedJSON(net::ResponseWriter& w, const net::Request& r, const TaggedJSON& tagged) {
  if (answeredNotModified(w, r, tagged.Tag)) return;
  net::Header& h = w.Headers();
  h.Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(tagged.Bytes);
}

void appendServerTiming(net::ResponseWriter& w, std::string_view name, std::chrono::nanoseconds d) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::string entry = fmt::format("{};dur={:.1f}", name, static_cast<double>(micros) / 1000.0);
  net::Header& h = w.Headers();
  std::string old = h.Get("Server-Timing");
  h.Set("Server-Timing", old.empty() ? entry : old + ", " + entry);
}

bool queryTruthy(std::string_view value) {
  std::string v = base::ToLowerAscii(base::TrimSpace(value));
  return v == "1" || v == "yes" || v == "true";
}

bool isOperationID(std::string_view id) {
  // Compiled once for the process: the binary-progress store asks for every upload.
  static const base::Regex kOperationID = base::Regex::MustCompile("^[a-f0-9]{32}$");
  return kOperationID.Match(id);
}

}  // namespace zar::server
