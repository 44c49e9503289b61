// The raster and audio routes: a still image loaded as bytes a browser draws, edited
// images and recordings saved over their file under a version check, and new ones
// written without replacing anything. Bodies are read whole, at most 32 MiB.
#include "server/api/project/raster.h"

#include <string>

#include "app/convert/project_convert.h"
#include "app/engine.h"
#include "app/save/project_saves.h"
#include "convert/formats.h"
#include "files/index/kinds.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

void writeRasterErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(convert::ErrNothingToConvert)) return writeText(w, 422, err.Message());
  writeFSErr(w, err);
}

using writeErrFn = void (*)(net::ResponseWriter&, const Error&);

void answerSaved(net::ResponseWriter& w, const app::SaveResult& saved, int status) {
  savedFile out{saved.Path, saved.Size, saved.Modified, versionTag(saved.Modified, saved.Size), saved.Previous};
  w.Headers().Set("ETag", out.Version);
  if (status != 200) w.WriteHeader(status);
  writeJSON(w, out);
}

// The body and precondition of a save over an existing file, then the save itself.
template <class SaveFn>
void saveOver(net::ResponseWriter& w, net::Request& r, writeErrFn fail, SaveFn save) {
  auto body = readBodyCapped(r, files::kMaxWholeUpload);
  if (!body) return writeText(w, 413, "request body too large");
  app::Precondition pre;
  if (!precondition(r.Headers.Get("If-Match"), pre)) return writeText(w, 400, "unusable If-Match");
  auto saved = save(*body, pre);
  if (!saved) return fail(w, saved.error());
  answerSaved(w, *saved, 200);
}

template <class WriteFn>
void writeNew(net::ResponseWriter& w, net::Request& r, writeErrFn fail, WriteFn write) {
  auto body = readBodyCapped(r, files::kMaxWholeUpload);
  if (!body) return writeText(w, 413, "request body too large");
  auto saved = write(*body);
  if (!saved) return fail(w, saved.error());
  answerSaved(w, *saved, 201);
}

}  // namespace

void handleLoadRaster(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto img = e.Convert().LoadRaster(r.Context(), r.PathValue("path"));
  if (!img) return writeRasterErr(w, img.error());
  const std::string tag = versionTag(img->Modified, img->Size);
  auto& h = w.Headers();
  h.Set("Content-Type", img->Type);
  h.Set("X-Zar-Size", std::to_string(img->Size));
  h.Set("X-Zar-Width", std::to_string(img->Width));
  h.Set("X-Zar-Height", std::to_string(img->Height));
  h.Set("X-Zar-Version", tag);
  h.Set("ETag", tag);
  h.Set("Cache-Control", "private, no-cache");
  const std::string inm = r.Headers.Get("If-None-Match");
  if (!inm.empty() && matchesTag(inm, tag)) return w.WriteHeader(304);
  w.WriteHeader(200);
  (void)w.Write(img->Data);
}

void handleSaveRaster(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  saveOver(w, r, writeRasterErr, [&](const std::string& body, app::Precondition pre) {
    return e.Convert().SaveRaster(r.Context(), r.PathValue("path"), body, pre);
  });
}

void handleWriteRaster(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  writeNew(w, r, writeRasterErr,
           [&](const std::string& body) { return e.Convert().WriteRaster(r.Context(), r.PathValue("path"), body); });
}

void handleSaveAudio(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  saveOver(w, r, writeFSErr, [&](const std::string& body, app::Precondition pre) {
    return e.Saves().SaveAudio(r.Context(), r.PathValue("path"), body, pre);
  });
}

void handleWriteAudio(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  writeNew(w, r, writeFSErr,
           [&](const std::string& body) { return e.Saves().WriteAudio(r.Context(), r.PathValue("path"), body); });
}

const RowTable& RasterRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/raster/{path...}", "handleLoadRaster", {Protect("read")}},
    {"PUT", "/api/v1/raster/{path...}", "handleSaveRaster", {Protect("write"), Mutate()}, BodyLimit::kMedia},
    {"POST", "/api/v1/raster/{path...}", "handleWriteRaster", {Protect("write"), Mutate()}, BodyLimit::kMedia},
    {"PUT", "/api/v1/audio/{path...}", "handleSaveAudio", {Protect("write"), Mutate()}, BodyLimit::kMedia},
    {"POST", "/api/v1/audio/{path...}", "handleWriteAudio", {Protect("write"), Mutate()}, BodyLimit::kMedia},
  }, {
    {"handleLoadRaster", OnEngine<&handleLoadRaster>},
    {"handleSaveRaster", OnEngine<&handleSaveRaster>},
    {"handleWriteRaster", OnEngine<&handleWriteRaster>},
    {"handleSaveAudio", OnEngine<&handleSaveAudio>},
    {"handleWriteAudio", OnEngine<&handleWriteAudio>},
  }};
  return table;
}

}  // namespace zar::server::api::project
