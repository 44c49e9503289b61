// The content routes: a bounded window of a file's bytes (whole audio and video files
// with byte ranges and conditional requests), saving edited bytes under a version
// check, and a file's index record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/engine.h"
#include "app/errors.h"
#include "app/reads/project_reads.h"
#include "app/save/project_saves.h"
#include "base/ids.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/kinds.h"
#include "files/index/mime.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/ui.h"

namespace zar::server::api::project {

namespace {

void writeReadErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
  writeErr(w, err);
}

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

// Sends len bytes of fd from off in pieces, never holding the whole file.
void streamRange(net::ResponseWriter& w, int fd, int64_t off, int64_t len) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(len, 262144)), '\0');
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or failed mid-way; the client sees a short body
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    off += n;
    len -= n;
  }
}

}  // namespace

void serveOpenFile(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, base::Time modified,
                   std::string_view etag) {
  net::Header& h = w.Headers();
  const int64_t mod_sec = modified.UnixNano() / 1000000000;
  const bool get_or_head = r.Method == "GET" || r.Method == "HEAD";
  h.Set("Last-Modified", httpDate(mod_sec));

  std::string im = r.Headers.Get("If-Match");
  if (!im.empty()) {
    if (!strongMatch(im, etag)) return writeText(w, 412, "Precondition Failed");
  } else if (auto since = parseHTTPDate(r.Headers.Get("If-Unmodified-Since")); since && mod_sec > *since) {
    return writeText(w, 412, "Precondition Failed");
  }
  std::string inm = r.Headers.Get("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    if (matchesTag(inm, etag)) {
      if (!get_or_head) return writeText(w, 412, "Precondition Failed");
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
    return writeText(w, 416, ranges.error().Message());
  }
  int64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.length;
  if (total > size) ranges->clear();
  h.Set("Accept-Ranges", "bytes");
  const bool body = r.Method != "HEAD";
  if (ranges->empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (body) streamRange(w, fd, 0, size);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    h.Set("Content-Range", br.contentRange(size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (body) streamRange(w, fd, br.start, br.length);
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
    streamRange(w, fd, (*ranges)[i].start, (*ranges)[i].length);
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

namespace {

void serveMediaFile(app::Engine& e, net::ResponseWriter& w, net::Request& r, const std::string& path) {
  auto opened = e.Reads().OpenForServe(r.Context(), path);
  if (!opened) return writeReadErr(w, opened.error());
  files::ServeFile f = std::move(*opened);  // the descriptor closes on every way out
  base::Time modified = base::Time::FromUnixNano(f.Info.mtime_ns);
  std::string tag = versionTag(modified, f.Info.size);
  net::Header& h = w.Headers();
  h.Set("Content-Type", files::MIME(path));
  h.Set("ETag", tag);
  h.Set("X-Zar-Version", tag);
  h.Set("Cache-Control", "private, no-cache");
  serveOpenFile(w, r, f.File.Get(), f.Info.size, modified, tag);
}

}  // namespace

void handleContent(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string path = r.PathValue("path");
  std::string offset_text = r.Query().Get("offset"), length_text = r.Query().Get("length");
  if ((files::IsAudio(path) || files::IsVideo(path)) && offset_text.empty() && length_text.empty()) {
    return serveMediaFile(e, w, r, path);
  }
  auto c = e.Reads().Content(r.Context(), path, queryInt64(offset_text), queryInt64(length_text));
  if (!c) return writeReadErr(w, c.error());
  net::Header& h = w.Headers();
  std::string tag = contentTag(*c);
  h.Set("Content-Type", c->Type);
  h.Set("X-Zar-Size", std::to_string(c->Size));
  h.Set("X-Zar-Offset", std::to_string(c->Offset));
  h.Set("X-Zar-Length", std::to_string(c->Length));
  if (c->Truncated) h.Set("X-Zar-Truncated", "1");
  h.Set("ETag", tag);
  h.Set("X-Zar-Version", versionTag(c->Modified, c->Size));
  h.Set("Cache-Control", "private, no-cache");
  std::string inm = r.Headers.Get("If-None-Match");
  if (!inm.empty() && matchesTag(inm, tag)) {
    w.WriteHeader(304);
    return;
  }
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(c->Data);
}

void handleSaveContent(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string path = r.PathValue("path");
  size_t cap = files::IsLabSnapshot(path) ? static_cast<size_t>(files::kLargeReadLimit)
                                           : static_cast<size_t>(files::kNormalReadLimit);
  auto body = readBodyCapped(r, cap);
  if (!body) return writeText(w, 413, "request body too large");
  app::Precondition pre;
  if (!precondition(r.Headers.Get("If-Match"), pre)) return writeText(w, 400, "unusable If-Match");
  auto saved = e.Saves().Save(r.Context(), path, *body, pre);
  if (!saved) {
    const Error& err = saved.error();
    if (err.Is(app::ErrLinkSave)) return writeText(w, 400, err.Message());
    // Another editor holding the file is a conflict the client can resolve, not a
    // server fault.
    if (err.Is(app::ErrEditingLeased)) return writeText(w, 409, err.Message());
    return writeFSErr(w, err);
  }
  savedFile out{saved->Path, saved->Size, saved->Modified, versionTag(saved->Modified, saved->Size),
                saved->Previous};
  w.Headers().Set("ETag", out.Version);
  writeJSON(w, out);
}

void handleFile(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto rec = e.Reads().File(r.Context(), r.PathValue("path"));
  if (!rec) {
    const Error& err = rec.error();
    if (err.Is(files::ErrReservedPath) || err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
    return writeText(w, 404, err.Message());
  }
  writeJSON(w, *rec);
}

}  // namespace zar::server::api::project
