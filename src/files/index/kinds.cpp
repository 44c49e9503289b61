#include "files/index/kinds.h"

#include <algorithm>
#include <initializer_list>

#include "base/pathutil.h"
#include "files/index/mime.h"

namespace zar::files {
namespace {

bool extIn(std::string_view name, std::initializer_list<std::string_view> exts) {
  std::string e = base::LowerExt(name);
  if (e.empty()) return false;
  return std::find(exts.begin(), exts.end(), e) != exts.end();
}

bool kindStartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool IsStillImage(std::string_view n) {
  return extIn(n, {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".ico", ".tif", ".tiff", ".webp", ".avif", ".heic", ".heif"});
}
bool IsEngineStill(std::string_view n) { return extIn(n, {".heic", ".heif", ".avif"}); }
bool IsBuiltinRaster(std::string_view n) { return IsStillImage(n) && !IsEngineStill(n); }
bool IsRenderable(std::string_view n) { return IsEngineStill(n) || (IsBuiltinRaster(n) && base::LowerExt(n) != ".gif"); }
bool IsGoRaster(std::string_view n) { return IsBuiltinRaster(n); }
bool IsImage(std::string_view n) { return IsStillImage(n) || base::LowerExt(n) == ".svg"; }
bool IsBrowserRaster(std::string_view n) { return extIn(n, {".gif", ".bmp", ".ico", ".png", ".jpg", ".jpeg", ".webp"}); }
bool IsRasterOut(std::string_view n) { return extIn(n, {".jpg", ".jpeg", ".png", ".webp"}); }
bool IsAudio(std::string_view n) { return extIn(n, {".mp3", ".wav", ".ogg", ".oga", ".flac", ".m4a", ".aac"}); }
bool IsAudioOut(std::string_view n) { return extIn(n, {".wav"}); }
bool IsVideo(std::string_view n) {
  return extIn(n, {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".ogv", ".avi", ".wmv", ".flv", ".mpg", ".mpeg", ".3gp"});
}
bool IsPDF(std::string_view n) { return extIn(n, {".pdf"}); }
bool IsPlaylist(std::string_view n) { return extIn(n, {".playlist"}); }
bool IsExecutablePreview(std::string_view n) { return extIn(n, {".swf"}); }
bool IsMedia(std::string_view n) {
  return extIn(n, {".aac", ".avif", ".flac", ".heic", ".heif", ".it",  ".m4a", ".mkv", ".mod", ".mov",
                   ".mp3", ".mp4",  ".oga",  ".ogg",  ".ogv",  ".otf", ".pdf", ".s3m", ".sid", ".tif",
                   ".tiff", ".ttf", ".wav",  ".webm", ".woff", ".woff2", ".xm"});
}

RasterType DetectRaster(std::string_view d) {
  if (d.size() >= 3 && kindStartsWith(d, "\xFF\xD8\xFF")) return {"image/jpeg", true};
  if (d.size() >= 8 && kindStartsWith(d, "\x89PNG\r\n\x1A\n")) return {"image/png", true};
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return {"image/webp", true};
  return {};
}

Status AcceptRaster(std::string_view name, std::string_view data) {
  if (!IsRasterOut(name)) return Fail(ErrNotStillImage);
  if (data.empty()) return Fail(ErrNotRaster);
  if (data.size() > kMaxWholeUpload) return Fail(ErrTooLargeWhole);
  RasterType t = DetectRaster(data);
  if (!t.ok || t.mime != MIME(name)) return Fail(ErrNotRaster);
  return {};
}

Status AcceptAudio(std::string_view name, std::string_view data) {
  if (!IsAudioOut(name)) return Fail(ErrNotWavPath);
  if (data.empty()) return Fail(ErrNotWav);
  if (data.size() > kMaxWholeUpload) return Fail(ErrTooLargeWhole);
  if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WAVE" || MIME(name) != "audio/wav")
    return Fail(ErrNotWav);
  return {};
}

}  // namespace zar::files
