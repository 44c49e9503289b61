// File kinds by name: the one set of extension tests that the scanner, inspectors,
// thumbnails and content reads share, plus the byte checks that guard raster and WAV
// uploads. Pure functions of their arguments; they touch no files. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "files/index/errors.h"

namespace zar::files {

// Largest upload the raster and audio checks accept (32 MiB).
inline constexpr size_t kMaxWholeUpload = 33554432;

bool IsStillImage(std::string_view name);         // raster stills of every decoder
bool IsEngineStill(std::string_view name);        // stills only the media engine decodes
bool IsBuiltinRaster(std::string_view name);      // stills the program decodes itself
bool IsRenderable(std::string_view name);         // images with a raster preview
bool IsImage(std::string_view name);              // stills and SVG
bool IsGoRaster(std::string_view name);           // stills that decode without the media engines
bool IsBrowserRaster(std::string_view name);      // rasters a browser shows unconverted
bool IsRasterOut(std::string_view name);          // formats an edited raster may be written in
bool IsAudio(std::string_view name);              // audio of the content route
bool IsAudioOut(std::string_view name);           // the one format recorded audio is written in
bool IsVideo(std::string_view name);              // video files
bool IsPDF(std::string_view name);                // PDF documents
bool IsPlaylist(std::string_view name);           // playlist files
bool IsExecutablePreview(std::string_view name);  // files previewed through executable plugins
bool IsMedia(std::string_view name);              // files read with the 32 MiB content limit

// The raster type of bytes by signature: "image/jpeg", "image/png" or "image/webp".
struct RasterType {
  std::string mime;
  bool ok = false;
};
// The raster type of data by its signature, or {"", false}.
RasterType DetectRaster(std::string_view data);
// No error when data is a JPEG, PNG or WebP matching the extension of name.
Status AcceptRaster(std::string_view name, std::string_view data);
// No error when data is a RIFF WAVE file and name ends in .wav.
Status AcceptAudio(std::string_view name, std::string_view data);

}  // namespace zar::files
