// The image routes: thumbnails (and the upload of thumbnails the browser painted),
// larger renders under a render tag, folder covers and a photo's EXIF record.
#include "server/api/project/images.h"

#include <chrono>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/covers/project_covers.h"
#include "app/engine.h"
#include "app/reads/project_reads.h"
#include "app/thumbs/project_thumbs.h"
#include "base/context.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/scan/exif.h"
#include "folders/store.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "thumbs/render.h"

namespace zar::server::api::project {

namespace {

// A painted thumbnail is at most 128 KiB; one byte more is read so the engine can
// refuse the size itself.
constexpr size_t kPutThumbCap = 131073;

// The answer of a failed picture: the client gone, nothing; the engine's path and
// refusal errors 400 or 404; everything else through writeErr.
void writePictureErr(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory) || err.Is(thumbs::ErrNoThumbnail)) {
    return writeText(w, 404, err.Message());
  }
  if ((err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) && r.Context().Done()) return;
  writeErr(w, err);
}

// The edge query value as a positive decimal; anything else is 256.
int64_t renderEdgeQuery(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return 256;
  return v;
}

struct coverBody {
  std::string Image;
  static constexpr auto JsonFields() { return json::Fields(json::Field("image", &coverBody::Image)); }
};

// A cover the caller named wrongly (no image, a volume that is not declared, a path
// with no stored form) is the caller's mistake, not the server's.
void writeCoverErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(files::ErrPathEscapes) || err.Is(folders::ErrEmptyImage) || err.Is(files::ErrUnknownVolume) ||
      err.Is(files::ErrInvalidZarPath) || err.Is(files::ErrInvalidStoredZarPath)) {
    return writeText(w, 400, err.Message());
  }
  if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
  writeErr(w, err);
}

}  // namespace

void handleThumb(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto pic = e.Thumbs().Picture(r.Context(), r.PathValue("path"), 256);
  if (!pic) {
    if (const auto* paint = pic.error().As<thumbs::NeedPaintError>()) {
      w.Headers().Set("X-Zar-Thumb-Role", paint->Role);
      w.Headers().Set("X-Zar-Type", paint->Type);
      w.Headers().Set("X-Zar-Version", paint->Version);
      w.Headers().Set("ETag", paint->Version);
      w.WriteHeader(204);
      return;
    }
    return writePictureErr(w, r, pic.error());
  }
  w.Headers().Set("Content-Type", "image/jpeg");
  w.Headers().Set("Cache-Control", "private, max-age=60");
  w.WriteHeader(200);
  (void)w.Write(pic->Data);
}

void handlePutThumb(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string version(base::TrimSpace(r.Headers.Get("If-Match")));
  if (version.empty() || version == "*") return writeText(w, 400, "If-Match required");
  auto body = readBodyCapped(r, kPutThumbCap);
  if (!body) return writeText(w, 413, "request body too large");
  auto st = e.Thumbs().PutThumb(r.Context(), r.PathValue("path"), *body, version);
  if (!st) {
    const Error& err = st.error();
    if (err.Is(app::ErrFileChanged)) return writeText(w, 409, err.Message());
    if (err.Is(app::ErrNotJPEGThumb)) return writeText(w, 400, err.Message());
    return writePictureErr(w, r, err);
  }
  w.WriteHeader(204);
}

void handleRender(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.PathValue("path");
  const int64_t edge = app::RenderStep(renderEdgeQuery(r.Query().Get("edge")));
  if (auto stat = e.Reads().Stat(path)) {
    std::string tag = "\"" + std::to_string(stat->Modified.UnixNano()) + "-" + std::to_string(stat->Size) + "-" +
                      std::to_string(edge) + "\"";
    if (answeredNotModified(w, r, tag)) return;
  }
  auto start = std::chrono::steady_clock::now();
  auto pic = e.Thumbs().Render(r.Context(), path, edge);
  if (!pic) return writePictureErr(w, r, pic.error());
  appendServerTiming(w, "draw", std::chrono::steady_clock::now() - start);
  w.Headers().Set("Content-Type", pic->Type);
  w.WriteHeader(200);
  (void)w.Write(pic->Data);
}

void handleCovers(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto covers = e.Covers().Covers(r.Context());
  if (!covers) return writeErr(w, covers.error());
  writeJSON(w, *covers);
}

void handleAddCover(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  coverBody body;
  if (!decodeJSON(r, body)) return writeText(w, 400, "invalid json");
  auto list = e.Covers().AddCover(r.Context(), r.PathValue("path"), body.Image);
  if (!list) return writeCoverErr(w, list.error());
  writeJSON(w, *list);
}

void handleRemoveCover(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = e.Covers().RemoveCover(r.Context(), r.PathValue("path"), r.Query().Get("image"));
  if (!list) return writeErr(w, list.error());
  writeJSON(w, *list);
}

void handleEXIF(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto exif = e.Reads().EXIF(r.Context(), r.PathValue("path"));
  if (!exif) {
    const Error& err = exif.error();
    if (err.Is(files::ErrPathEscapes) || err.Is(files::ErrNotStillImage)) return writeText(w, 400, err.Message());
    if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
    return writeErr(w, err);
  }
  writeJSON(w, *exif);
}

const RowTable& ImagesRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/thumb/{path...}", "handleThumb", {Protect("read")}},
    // A painted thumbnail changes the thumbnail cache, not the project: a reader may
    // store one, also on a read-only server, or the paint exchange could never finish.
    {"PUT", "/api/v1/thumb/{path...}", "handlePutThumb", {Protect("read")}},
    {"GET", "/api/v1/render/{path...}", "handleRender", {Protect("read")}},
    {"GET", "/api/v1/covers", "handleCovers", {Protect("read")}},
    {"PUT", "/api/v1/covers", "handleAddCover", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/covers/{path...}", "handleAddCover", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/covers", "handleRemoveCover", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/covers/{path...}", "handleRemoveCover", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/exif/{path...}", "handleEXIF", {Protect("read")}},
  }, {
    {"handleThumb", OnEngine<&handleThumb>},
    {"handlePutThumb", OnEngine<&handlePutThumb>},
    {"handleRender", OnEngine<&handleRender>},
    {"handleCovers", OnEngine<&handleCovers>},
    {"handleAddCover", OnEngine<&handleAddCover>},
    {"handleRemoveCover", OnEngine<&handleRemoveCover>},
    {"handleEXIF", OnEngine<&handleEXIF>},
  }};
  return table;
}

}  // namespace zar::server::api::project
