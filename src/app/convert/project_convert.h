// The conversion room: turning one project file into a new file of another format
// through the conversion table (the bytes made by a "convert" job on the engine's
// runner), the list of formats a file converts to, and the raster editor's input and
// output (a still image loaded as bytes a browser draws, saved over its file, or
// written as a new file). New files are written by the save room's
// writeConvertedLocked, which never replaces a file and never leaves a torn one.
//
// Thread-safe: the main lock is held only for path checks and the final write, never
// while a job runs; events are published with it released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/resolved.h"
#include "app/save/project_saves.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::app {

class Core;
struct PluginConverterHop;

// The answer of Convert.
struct ConvertResult {
  std::string Src;   // the source as given, in slash form
  std::string Path;  // the written file's volume path (dest as given when it does not resolve)
  std::string Format;
  std::string Type;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  int64_t Bitrate = 0;
  bool Lossy = false;
  std::string Note;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("src", &ConvertResult::Src), Field("path", &ConvertResult::Path),
                        Field("format", &ConvertResult::Format), Field("type", &ConvertResult::Type),
                        Field("size", &ConvertResult::Size), Field("width", &ConvertResult::Width, OmitEmpty),
                        Field("height", &ConvertResult::Height, OmitEmpty),
                        Field("duration", &ConvertResult::Duration, OmitEmpty),
                        Field("bitrate", &ConvertResult::Bitrate, OmitEmpty), Field("lossy", &ConvertResult::Lossy),
                        Field("note", &ConvertResult::Note, OmitEmpty));
  }
};

// One format a file converts to; Pages, Width and Height describe the source.
struct ConvertTarget {
  std::string Format;
  std::string Ext;
  std::string Type;
  bool Lossy = false;
  std::string Note;
  int64_t Pages = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("format", &ConvertTarget::Format), Field("ext", &ConvertTarget::Ext),
                        Field("type", &ConvertTarget::Type), Field("lossy", &ConvertTarget::Lossy),
                        Field("note", &ConvertTarget::Note, OmitEmpty), Field("pages", &ConvertTarget::Pages, OmitEmpty),
                        Field("width", &ConvertTarget::Width, OmitEmpty),
                        Field("height", &ConvertTarget::Height, OmitEmpty));
  }
};

// A still image as the raster editor receives it.
struct RasterImage {
  std::string Data;  // the file's own bytes, or its PNG rendering
  std::string Type;
  int64_t Width = 0;   // 0 when unknown
  int64_t Height = 0;  // 0 when unknown
  int64_t Size = 0;    // of the source file, also when Data is a conversion
  base::Time Modified;  // of the source file, UTC
  std::string Path;     // as asked, in slash form
};

// Most bytes sent to the raster editor, as they are or converted.
inline constexpr int64_t kMaxRasterSend = 67108864;

class ProjectConvert {
 public:
  ProjectConvert(Core& core, ProjectSaves& saves) : core_(core), saves_(saves) {}

  // Converts src into the new file dest, whose extension chooses the format; maxEdge,
  // page and dpi go to the conversion job as they are. Publishes the index event.
  Result<ConvertResult> Convert(const base::Context& ctx, std::string_view src, std::string_view dest,
                                int64_t maxEdge, int64_t page, int64_t dpi);
  // The formats src converts to, in table order; empty when there are none.
  Result<std::vector<ConvertTarget>> ConvertTargets(const base::Context& ctx, std::string_view src);

  // The still image at path as bytes a browser draws.
  Result<RasterImage> LoadRaster(const base::Context& ctx, std::string_view path);
  // Replaces an existing JPEG, PNG or WebP under the version check of the ordinary save.
  Result<SaveResult> SaveRaster(const base::Context& ctx, std::string_view path, std::string_view bytes,
                                Precondition pre);
  // Creates a new JPEG, PNG or WebP (never replacing a file), making missing folders;
  // path is a home path or a volume path of a folder volume.
  Result<SaveResult> WriteRaster(const base::Context& ctx, std::string_view path, std::string_view bytes);

  // ---- Package interface ----
  // The host path of the existing regular file at path. The file is only read, so a
  // read-only volume is fine; unknown and offline volumes, reserved paths and escapes
  // are refused. Takes the main lock.
  Result<std::string> sourcePath(std::string_view path);
  // The conversion through a plugin's hop: exactly the bytes its guest committed.
  Result<ConvertResult> convertWithPlugin(const base::Context& ctx, const std::string& src, const std::string& dest,
                                          const PluginConverterHop& hop, const resolvedPath& target,
                                          const std::string& abs);

 private:
  // The width and height of path's index record; 0 and 0 when it has none.
  std::pair<int64_t, int64_t> indexedSize(std::string_view path);

  Core& core_;
  ProjectSaves& saves_;
};

// A failure of the job runner itself rather than of the file: a lost worker, a closed
// pool, an engine with no free instance.
bool IsJobUnavailable(const Error& err);
// A job that ran out of time.
bool IsJobTimeout(const Error& err);

// Package-private (app and its tests).
// The MIME type of a converter's target: the table's for a known format, else the
// table's for the extension (with its dot), else "application/octet-stream".
std::string converterTargetMIME(std::string_view format, std::string_view ext);
// The width and height the header of bytes states; "not a JPEG, PNG or WebP" when it
// cannot be read, "file is too large to send whole" beyond 125,829,120 pixels.
Result<std::pair<int64_t, int64_t>> rasterSize(std::string_view bytes, std::string_view path);

}  // namespace zar::app
