#include "server/api/project/conventions.h"

#include <charconv>
#include <limits>

#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "server/respond.h"

namespace zar::server::api::project {

std::string readBodyPrefix(net::Request& r, size_t cap) {
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    auto n = r.Read(buf, std::min(sizeof buf, cap - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<size_t> boundedBody::Read(char* buf, size_t n) {
  if (read_ >= limit_) {
    // At the limit, one byte more tells a body that ends here from one that goes on.
    char extra;
    size_t k = ZAR_TRY(r_.Read(&extra, 1));
    if (k != 0) return Fail(net::ErrBodyTooLarge);
    return size_t{0};
  }
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - read_));
  size_t k = ZAR_TRY(r_.Read(buf, n));
  read_ += static_cast<int64_t>(k);
  return k;
}

Result<std::string> readBodyCapped(net::Request& r, size_t cap) { return r.ReadBody(cap); }

std::string_view firstJSONValue(std::string_view body) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < body.size() && space(body[i])) ++i;
  if (i == body.size()) return body;
  char c = body[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t j = i; j < body.size(); ++j) {
      char d = body[j];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (d == '\\') {
          escaped = true;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return body.substr(0, j + 1);
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return body.substr(0, j + 1);
      }
    }
    return body;
  }
  // A bare literal or number ends at the first delimiter.
  size_t j = i;
  while (j < body.size() && !space(body[j]) && body[j] != '{' && body[j] != '[' && body[j] != '"' &&
         body[j] != ',' && body[j] != '}' && body[j] != ']')
    ++j;
  return body.substr(0, j);
}

std::string versionTag(base::Time modified, int64_t size) {
  return Sprintf("\"%d-%d\"", modified.UnixNano(), size);
}

std::string contentTag(const files::Content& c) {
  return Sprintf("\"%d-%d-%d-%d\"", c.Modified.UnixNano(), c.Size, c.Offset, c.Length);
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  // A plus sign is a valid signed decimal; from_chars takes none.
  if (*first == '+') {
    ++first;
    if (first == s.data() + s.size() || *first == '-') return false;
  }
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool precondition(std::string_view if_match, app::Precondition& out) {
  out = {};
  std::string_view v = base::TrimSpace(if_match);
  if (v.empty() || v == "*") return true;
  if (v.size() > 1 && base::HasPrefix(v, "W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  int64_t ns = 0, size = 0;
  if (!parseInt64(v.substr(0, dash), ns) || !parseInt64(v.substr(dash + 1), size)) return false;
  out.Modified = base::Time::FromUnixNano(ns);
  out.Size = size;
  out.Present = true;
  return true;
}

void writeText(net::ResponseWriter& w, int status, std::string_view text) { net::HttpError(w, text, status); }

void writeFSErr(net::ResponseWriter& w, const Error& err) {
  auto any = [&](std::initializer_list<const Sentinel*> list) {
    for (const Sentinel* s : list) {
      if (err.Is(*s)) return true;
    }
    return false;
  };
  int status = 0;
  if (any({&files::ErrNotFound, &trash::ErrNotFound})) {
    status = 404;
  } else if (any({&app::ErrDestinationExists, &app::ErrFileChanged, &app::ErrEditingLeased})) {
    // An external editor holding the file is a conflict the client can wait out, not
    // a server fault.
    status = 409;
  } else if (any({&files::ErrTooLargeWhole})) {
    status = 413;
  } else if (any({&files::ErrNotStillImage, &files::ErrNotRaster, &files::ErrNotWavPath, &files::ErrNotWav,
                  &files::ErrNotRegular, &files::ErrPathEscapes, &files::ErrProjectRoot, &files::ErrReservedPath,
                  &files::ErrUnusableName, &files::ErrNotDirectory, &app::ErrMoveIntoItself,
                  &files::ErrIsDirectory})) {
    status = 400;
  }
  if (status == 0) return writeErr(w, err);
  writeText(w, status, err.Message());
}

std::vector<std::string> volumeQueryIDs(const net::Request& r, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& v : r.Query().GetAll(key)) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

int64_t queryInt64(std::string_view text) {
  int64_t v = 0;
  if (parseInt64(text, v)) return v;
  // Out of range: the nearest bound, as a saturating parse gives.
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

void noEngine(net::ResponseWriter& w) { writeText(w, 503, "project engine not open"); }

void extendBinaryDeadline(net::ResponseWriter& w, bool read) {
  auto at = net::Clock::now() + std::chrono::seconds(600);
  if (read) {
    (void)w.SetReadDeadline(at);
  } else {
    (void)w.SetWriteDeadline(at);
  }
}

}  // namespace zar::server::api::project
