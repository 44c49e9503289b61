// The content routes: a bounded window of a file's bytes (whole audio and video files
// with byte ranges and conditional requests), saving edited bytes under a version
// check, and a file's index record.
#include "server/api/project/content.h"

#include <string_view>

#include "app/engine.h"
#include "app/errors.h"
#include "app/reads/project_reads.h"
#include "app/save/project_saves.h"
#include "base/strings.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/kinds.h"
#include "files/index/mime.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

void writeReadErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
  writeErr(w, err);
}

bool scriptableType(std::string_view type) {
  std::string t = base::ToLowerAscii(type.substr(0, type.find(';')));
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" || t == "text/xml" ||
         t == "application/xml" || base::HasSuffix(t, "+xml");
}

// The interface shows project files in frames of its own pages (a PDF in the browser's
// viewer, an HTML page), so the bytes of a file may be framed by the same origin. A
// document that could carry script is sandboxed by its policy wherever it is opened, a
// tab of its own included: it keeps the origin its pictures and style sheets are
// fetched under, and runs no script with the user's session.
void allowOwnFrames(net::Header& h, std::string_view type) {
  std::string policy = h.Get("Content-Security-Policy");
  const std::string_view none = "frame-ancestors 'none'";
  size_t at = policy.find(none);
  if (at == std::string::npos) return;
  policy.replace(at, none.size(), "frame-ancestors 'self'");
  if (scriptableType(type)) policy += "; sandbox allow-same-origin";
  h.Set("Content-Security-Policy", policy);
  h.Set("X-Frame-Options", "SAMEORIGIN");
}

void serveMediaFile(app::Engine& e, net::ResponseWriter& w, net::Request& r, const std::string& path) {
  auto opened = e.Reads().OpenForServe(r.Context(), path);
  if (!opened) return writeReadErr(w, opened.error());
  files::ServeFile f = std::move(*opened);  // the descriptor closes on every way out
  base::Time modified = base::Time::FromUnixNano(f.Info.mtime_ns);
  std::string tag = versionTag(modified, f.Info.size);
  net::Header& h = w.Headers();
  h.Set("Content-Type", files::MIME(path));
  allowOwnFrames(h, files::MIME(path));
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
  allowOwnFrames(h, c->Type);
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

const RowTable& ContentRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/content/{path...}", "handleContent", {Protect("read")}},
    {"PUT", "/api/v1/content/{path...}", "handleSaveContent", {Protect("write"), Mutate()}, BodyLimit::kContent},
    {"GET", "/api/v1/files/{path...}", "handleFile", {Protect("read")}},
  }, {
    {"handleContent", OnEngine<&handleContent>},
    {"handleSaveContent", OnEngine<&handleSaveContent>},
    {"handleFile", OnEngine<&handleFile>},
  }};
  return table;
}

}  // namespace zar::server::api::project
