#include "server/api/executable/executable_shared.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "server/respond.h"

namespace zar::server::api::executable {

std::string bodySourceRevision(std::string_view source_revision, std::string_view expected_sha256) {
  std::string_view rev = base::TrimSpace(source_revision);
  if (rev.empty()) rev = base::TrimSpace(expected_sha256);
  return std::string(rev);
}

std::optional<std::string> executableSourceRevision(const net::Request& r, std::string_view from_body) {
  if (std::string_view v = base::TrimSpace(from_body); !v.empty()) return std::string(v);
  for (const char* key : {"sourceRevision", "expectedSourceSHA256"}) {
    std::string q(base::TrimSpace(r.Query().Get(key)));
    if (!q.empty()) return q;
  }
  const std::string if_match = r.Headers.Get("If-Match");
  std::string_view tag = base::TrimSpace(if_match);
  if (tag.empty() || tag == "*") return std::nullopt;
  if (base::HasPrefix(tag, "W/")) tag.remove_prefix(2);
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

base::CancelableContext executableInspectContext(const net::Request& r, base::Context::Clock::duration limit) {
  if (r.Context().Deadline()) return base::WithCancel(r.Context());
  return base::WithTimeout(r.Context(), limit);
}

void appendInspectTrace(net::ResponseWriter& w, std::chrono::nanoseconds elapsed, const inspectTrace& t) {
  appendServerTiming(w, "inspect", elapsed);
  const std::pair<const char*, std::chrono::nanoseconds> steps[] = {
      {"sqlite", t.SQLite}, {"read", t.Read}, {"merge", t.Merge}, {"wasm", t.Wasm}};
  for (const auto& [name, d] : steps) {
    if (d > std::chrono::nanoseconds::zero()) appendServerTiming(w, name, d);
  }
}

void writeExecutableInspectJSON(net::ResponseWriter& w, const net::Request& r, const zar::executable::Manifest& m,
                                const std::string* body) {
  std::string tag = zar::executable::InspectETag(m);
  w.Headers().Set("Cache-Control", "private, no-cache");
  if (!tag.empty()) {
    w.Headers().Set("ETag", tag);
    std::string inm = r.Headers.Get("If-None-Match");
    if (!inm.empty() && matchesTag(inm, tag)) {
      w.WriteHeader(304);
      return;
    }
  }
  if (body) return writeJSONBytes(w, *body);
  writeJSON(w, m);
}

namespace {

bool dispositionTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::string attachmentDisposition(std::string_view filename) {
  bool printable = true, token = !filename.empty();
  for (unsigned char c : filename) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') printable = false;
    if (!dispositionTokenByte(c)) token = false;
  }
  if (!printable) {
    // RFC 2231: every byte outside the attribute characters percent-encoded.
    std::string out = "attachment; filename*=utf-8''";
    for (unsigned char c : filename) {
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || !dispositionTokenByte(c)) {
        out += fmt::format("%{:02X}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
  if (token) return "attachment; filename=" + std::string(filename);
  std::string out = "attachment; filename=\"";
  for (char c : filename) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace zar::server::api::executable
