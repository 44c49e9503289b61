// The media engines of one project as the file index sees them: text of a PDF and a
// probe of a video or an engine-only still. One Engines value per project root for the
// life of the process (For); the PDF and FFmpeg libraries stay behind this header.
// Thread-safe: every method may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::media {

// The answer of VideoProbe: the first video stream's frame size and codec, and the
// whole file's duration.
struct VideoInfo {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Codec;
  double Duration = 0;  // seconds
};

// The answer of PDFText: ok once the document opened and its page count was read.
struct PDFTextResult {
  std::string Text;
  bool OK = false;
};

// The prepared video engine: what videoRuntime hands out.
struct VideoRuntime {
  std::string Version;  // the libavformat version, "59.27.100"
};

// Refusals of the media engines.
inline const Sentinel ErrNothingToExtract{"media: nothing to extract"};

// Bounds of the engines: a PDF above kMaxPDFBytes is refused; at most kPDFPages pages
// are read; waits for an engine instance or a probe are bounded by the deadlines.
inline constexpr int64_t kMaxPDFBytes = 128LL << 20;
inline constexpr int kPDFPages = 50;
inline constexpr int kPDFInstances = 4;
inline constexpr int kVideoSlots = 4;
inline constexpr int kPDFWaitSeconds = 30;
inline constexpr int kVideoProbeSeconds = 60;

// The media engines of one project root. The interface lets later engines (a worker
// pool, conversion, thumbnails) stand behind the same calls.
class Engines {
 public:
  virtual ~Engines() = default;
  // Text of the PDF at abs: each non-empty page text of the first kPDFPages pages plus
  // "\n", stopping after the page at which the text reaches limit.
  virtual PDFTextResult PDFText(const std::string& abs, int64_t limit) = 0;
  // Frame size and codec of the first video stream and the duration of the file at abs.
  virtual Result<VideoInfo> VideoProbe(const std::string& abs) = 0;
  // Prepares the video engine once; later calls answer the same pair.
  virtual Result<VideoRuntime> videoRuntime() = 0;
  // The project root these engines belong to.
  virtual const std::string& Root() const = 0;
  // The folder of the engines' compilation cache ("<root>/.zevarizov/cache/wasm").
  virtual const std::string& CacheDir() const = 0;
};

// The engines of the project at root: created on first use under a process-wide lock,
// the same value for every later call with the same root. Never fails.
std::shared_ptr<Engines> For(std::string_view root);

}  // namespace zar::media
