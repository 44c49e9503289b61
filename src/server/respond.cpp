#include "server/respond.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/regex.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/query/query.h"
#include "server/ui.h"

namespace zar::server {

void writeJSONBytes(net::ResponseWriter& w, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  std::string body(json);
  body.push_back('\n');
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  (void)w.Write(body);
}

void writeJSONBody(net::ResponseWriter& w, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // The whole body is known: a large one goes out in one write with the header
  // instead of chunked in pieces.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  (void)w.Write(body);
}

void writeErr(net::ResponseWriter& w, const Error& err) {
  // A path into .zevarizov or out of its volume is the client's mistake wherever it
  // was refused, also deep in a feature whose own error writer does not know it.
  bool client = err.As<files::QueryError>() || err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes);
  net::HttpError(w, err.Message(), client ? 400 : 500);
}

void writeExtensionError(net::ResponseWriter& w, int status, std::string_view detail) {
  std::string body = "{\"schema\":\"zar.extension.http.error/v1\",\"code\":" +
                     json::Encode(std::string(net::StatusText(status))).value_or("\"\"") +
                     ",\"detail\":" + json::Encode(std::string(detail)).value_or("\"\"") + "}";
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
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
  // to_chars rounds the same as a printf of one decimal, without parsing a format on
  // every listing.
  char ms[32];
  auto end = std::to_chars(ms, ms + sizeof ms, static_cast<double>(micros) / 1000.0, std::chars_format::fixed, 1).ptr;
  std::string entry(name);
  entry += ";dur=";
  entry.append(ms, end);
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

// ---- file replies ----

namespace {

std::string httpDate(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Seconds since 1970 of an HTTP date, or nothing when the text is not one.
std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

bool strongMatch(std::string_view header, std::string_view tag) {
  for (const std::string& part : base::Split(header, ",")) {
    std::string_view e = base::TrimSpace(part);
    if (e == "*" || e == tag) return true;
  }
  return false;
}

// Sends len bytes of the source from off in pieces, never holding the whole file.
void streamRange(net::ResponseWriter& w, const FileSpan& read, int64_t off, int64_t len) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(len, 262144)), '\0');
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    auto n = read(off, buf.data(), want);
    if (!n || *n == 0) return;  // the file shrank or failed mid-way; the client sees a short body
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    off += static_cast<int64_t>(*n);
    len -= static_cast<int64_t>(*n);
  }
}

}  // namespace

void serveOpenFile(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, base::Time modified,
                   std::string_view etag) {
  const FileSpan read = [fd](int64_t off, char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t k = ::pread(fd, buf, n, off);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return Fail(base::OsErr("read", "", errno));
    }
  };
  serveOpenFile(w, r, read, size, modified, etag);
}

void serveOpenFile(net::ResponseWriter& w, const net::Request& r, const FileSpan& read, int64_t size,
                   base::Time modified, std::string_view etag) {
  net::Header& h = w.Headers();
  const int64_t mod_sec = modified.UnixNano() / 1000000000;
  const bool get_or_head = r.Method == "GET" || r.Method == "HEAD";
  h.Set("Last-Modified", httpDate(mod_sec));

  std::string im = r.Headers.Get("If-Match");
  if (!im.empty()) {
    if (!strongMatch(im, etag)) return net::HttpError(w, "Precondition Failed", 412);
  } else if (auto since = parseHTTPDate(r.Headers.Get("If-Unmodified-Since")); since && mod_sec > *since) {
    return net::HttpError(w, "Precondition Failed", 412);
  }
  std::string inm = r.Headers.Get("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    if (matchesTag(inm, etag)) {
      if (!get_or_head) return net::HttpError(w, "Precondition Failed", 412);
      not_modified = true;
    }
  } else if (get_or_head) {
    if (auto since = parseHTTPDate(r.Headers.Get("If-Modified-Since")); since && mod_sec <= *since) {
      not_modified = true;
    }
  }
  if (not_modified) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  std::string range_header = r.Headers.Get("Range");
  if (std::string ir = r.Headers.Get("If-Range"); !ir.empty() && !range_header.empty()) {
    std::string_view v = base::TrimSpace(ir);
    bool holds = v == etag || (parseHTTPDate(v) && *parseHTTPDate(v) == mod_sec);
    if (!holds) range_header.clear();
  }
  auto ranges = parseRange(range_header, size);
  if (!ranges) {
    if (ranges.error().Is(ErrNoOverlap)) h.Set("Content-Range", Sprintf("bytes */%d", size));
    return net::HttpError(w, ranges.error().Message(), 416);
  }
  int64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.length;
  if (total > size) ranges->clear();
  h.Set("Accept-Ranges", "bytes");
  const bool body = r.Method != "HEAD";
  if (ranges->empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (body) streamRange(w, read, 0, size);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    h.Set("Content-Range", br.contentRange(size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (body) streamRange(w, read, br.start, br.length);
    return;
  }
  std::string boundary = base::RandomHex(60).value_or("3d6b6a416f9b5f1c8e2d4a7b9c0e1f23");
  std::string part_type = h.Get("Content-Type");
  std::vector<std::string> heads;
  int64_t length = 0;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& br = (*ranges)[i];
    heads.push_back((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + br.contentRange(size) +
                    "\r\nContent-Type: " + part_type + "\r\n\r\n");
    length += static_cast<int64_t>(heads.back().size()) + br.length;
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (!body) return;
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (!w.Write(heads[i])) return;
    streamRange(w, read, (*ranges)[i].start, (*ranges)[i].length);
  }
  (void)w.Write(tail);
}

bool serveFileAt(net::ResponseWriter& w, const net::Request& r, const std::string& abs) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string_view type = contentTypeByExtension(abs);
  if (type.empty()) {
    char head[512];
    ssize_t n;
    do {
      n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    type = sniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.Headers().Set("Content-Type", std::string(type));
  serveOpenFile(w, r, fd, static_cast<int64_t>(st.st_size), base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                "");
  return true;
}

std::optional<std::string> mediaTypeOf(std::string_view value) {
  auto token = [](char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  };
  auto tokenRun = [&](std::string_view s, size_t i) {
    while (i < s.size() && token(s[i])) ++i;
    return i;
  };
  auto skipSpace = [](std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
  };
  size_t semi = value.find(';');
  std::string_view full = base::TrimSpace(value.substr(0, semi));
  size_t slash = full.find('/');
  if (slash == std::string_view::npos || slash == 0 || tokenRun(full, 0) != slash ||
      tokenRun(full, slash + 1) != full.size() || slash + 1 == full.size()) {
    return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  size_t i = 0;
  while (i < rest.size()) {
    // At a ';': a parameter (or nothing, at the end) follows.
    i = skipSpace(rest, i + 1);
    if (i == rest.size()) break;
    size_t name_end = tokenRun(rest, i);
    if (name_end == i) return std::nullopt;
    i = skipSpace(rest, name_end);
    if (i == rest.size() || rest[i] != '=') return std::nullopt;
    i = skipSpace(rest, i + 1);
    if (i < rest.size() && rest[i] == '"') {
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return std::nullopt;
      ++i;
    } else {
      size_t v_end = tokenRun(rest, i);
      if (v_end == i) return std::nullopt;
      i = v_end;
    }
    i = skipSpace(rest, i);
    if (i < rest.size() && rest[i] != ';') return std::nullopt;
  }
  return base::ToLowerAscii(full);
}

}  // namespace zar::server
