// The media engines of one project: the FFmpeg engine (probes, frames and stills,
// transcoding, remuxing, audio and still encoding, every job run through clipvm), the
// pool of PDF engine instances (page counts, geometry, text and drawing) and the
// Ghostscript engine (PostScript to PDF, a WASI module named by ZAR_GS_MODULE). One Engines per project root and process, handed out
// by For and closed by Release; each engine is built on first use, at most once, and
// keeps compiled code in the project's compilation cache (CacheDir).
// Thread-safe: every method may be called from any number of threads at once. A caller
// must not use an Engines after Release of its root.
// Lock order: the registry lock, mu_, the PDF pool's lock and the gates' locks are leaf
// locks; no engine is built or closed under the registry lock, and none of them is
// held while an engine runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "media/image.h"

namespace zar::clipvm {
class Runtime;
}  // namespace zar::clipvm

namespace zar::wasm {
class Runtime;
class CompiledModule;
}  // namespace zar::wasm

namespace zar::media {

// The input cannot give what was asked: wrong or unsupported type, empty or too large
// file, page out of range, no usable stream, the engine produced nothing. Wrapped forms read "<text>: <detail>".
inline const Sentinel ErrNothingToExtract{"media: nothing to extract"};
// The Ghostscript engine was asked for without a module file.
inline const Sentinel ErrGSModuleNotSet{"media: ZAR_GS_MODULE is not set"};
// A job's deadline passed while it waited for the project's engine, which was busy
// with other jobs, or no PDF engine instance came free within the wait: overload,
// which says nothing about the file. For FFmpeg jobs it wraps the runtime's error, so
// it also matches the deadline error.
inline const Sentinel ErrEngineBusy{"media: timed out waiting for the engine"};
// The project's PDF engine pool was closed (its engines were released).
inline const Sentinel ErrPDFPoolClosed{"media: PDF engine pool closed"};

// The probe of a video or an engine-decoded still.
struct VideoInfo {
  double Duration = 0;  // seconds; 0 when unknown
  int64_t Width = 0;    // of the first video stream; 0 without one
  int64_t Height = 0;
  std::string Codec;  // of the first video stream, as the engine names it
};

// The output of Transcode and Remux.
struct EncodedMedia {
  std::string Data;     // the whole output file
  double Duration = 0;  // as probed; 0 when the probe fails
  int64_t Width = 0;    // of the output's first video stream
  int64_t Height = 0;
  std::string Codec;
  std::string Format;  // container, as the engine names it
};

// The output of ConvertAudio.
struct EncodedAudio {
  std::string Data;
  double Duration = 0;  // seconds
  int64_t Bitrate = 0;  // bits per second; 0 when the duration is unknown
};

// The answer of PDFText, PDFPageText and ExtractTextPage: OK once a text was found
// (PDFText: once the document opened and its page count was read).
struct PDFTextResult {
  std::string Text;
  bool OK = false;
};

// The geometry of one page of a paged source (a PDF, or a still image as one page).
struct PageInfo {
  int64_t Width = 0;     // pixels at 96 DPI; a still image: its width
  int64_t Height = 0;    // pixels at 96 DPI; a still image: its height
  int64_t Rotation = 0;  // 0 none, 1 90° clockwise, 2 180°, 3 270° clockwise; stills: 0
  int64_t Pages = 0;     // pages in the source; stills: 1
  int64_t Index = 0;     // the page asked for, from 0
};

// What ClassifyPageAt tells of a page.
struct PageClass {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Rotation = 0;
  bool HasTextLayer = false;
  bool LooksLikeRaster = false;
};

// Limits of the FFmpeg slot and its jobs.
inline constexpr int64_t kVideoMemoryLimit = 536870912;  // per engine instance, 512 MiB
inline constexpr std::chrono::seconds kVideoRuntimeTimeout{60};
inline constexpr std::chrono::seconds kVideoJobDeadline{60};
inline constexpr std::chrono::seconds kTranscodeJobDeadline{720};
inline constexpr int kVideoGate = 2;  // jobs admitted per project; the runtime runs one
// A ZAR_FFMPEG_MODULE file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxModuleBytes = size_t(512) << 20;

// Bounds of the PDF engines: a PDF above kMaxPDFBytes is refused (every document is
// held whole in memory); PDFText reads at most kPDFPages pages; at most kPDFInstances
// operations run at once per project, and a wait for an instance lasts kPDFWait.
inline constexpr int64_t kMaxPDFBytes = 128LL << 20;
inline constexpr int kPDFPages = 50;
inline constexpr int kPDFInstances = 4;
inline constexpr std::chrono::seconds kPDFWait{30};
inline constexpr int64_t kPDFTextLimit = 524288;  // PDFPageText's limit when none is given
inline constexpr int kDefaultDPI = 96;
// A page drawn by PDFPageAt holds at most this many pixels (256 MiB of RGBA), whatever
// the page size and DPI a caller asks for.
inline constexpr int64_t kMaxRenderPixels = int64_t(1) << 26;

// A Ghostscript run, its wait for the project's Ghostscript slot included, is stopped
// after kGSDeadline. The module's standard error is kept up to kGSStderrLimit bytes.
inline constexpr std::chrono::seconds kGSDeadline{60};
inline constexpr size_t kGSStderrLimit = size_t(1) << 20;
// A PDF that Ghostscript writes is read back up to this size.
inline constexpr size_t kMaxGSOutputBytes = size_t(1) << 30;

class Gate;
class videoJob;
class pdfPool;
struct pdfDocument;

class Engines {
 public:
  // For makes them; cacheDir is CacheDir of the root.
  explicit Engines(std::string cacheDir);
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // Builds the FFmpeg slot on the first call and keeps it; the build's error, every call.
  Status StartVideo();
  // Duration, frame size and codec of the file at path.
  Result<VideoInfo> VideoProbe(const std::string& path);
  // One still of an engine-decoded picture; maxEdge 0 or less is full size.
  Result<Image> StillFrame(const std::string& path, int64_t maxEdge);
  // The poster frame of a video, its longer side at most maxEdge (0: full size).
  Result<Image> VideoFrame(const std::string& path, int64_t maxEdge);
  // The video re-encoded as VP8 (and Opus when it has sound) into container format,
  // longer side at most maxEdge (0 or less: no scaling). ctx bounds the wait and the job.
  Result<EncodedMedia> Transcode(const base::Context& ctx, const std::string& path, const std::string& ext,
                                 const std::string& format, int64_t maxEdge);
  // Every video and audio stream copied unchanged into container format.
  Result<EncodedMedia> Remux(const std::string& path, const std::string& ext, const std::string& format);
  // The audio re-encoded with the encoder codec into container format.
  Result<EncodedAudio> ConvertAudio(const std::string& path, const std::string& ext, const std::string& format,
                                    const std::string& codec);
  // img encoded by the engine's encoder codec; outPath lies in "zar-frames".
  Result<std::string> EncodeStill(const Image& img, const std::string& codec, const std::string& outPath);
  // The same, taking img over: its pixels are freed once the engine has its own
  // picture of them, so they are not held beside the encoder's work.
  Result<std::string> EncodeStill(Image&& img, const std::string& codec, const std::string& outPath);
  // Text of the PDF at abs: each non-empty page text of the first kPDFPages pages plus
  // "\n", stopping after the page at which the text reaches limit.
  PDFTextResult PDFText(const std::string& abs, int64_t limit);
  // Number of pages of the PDF at path.
  Result<int64_t> PDFPageCount(const std::string& path);
  // Page index (from 0) drawn on white at dpi (0 or less: 96), as an RGBA image at (0, 0).
  Result<Image> PDFPageAt(const std::string& path, int64_t index, int64_t dpi);
  // The text of page index with white space trimmed at both ends, cut to its first
  // limit bytes (0 or less: kPDFTextLimit); not OK when blank or unreadable.
  PDFTextResult PDFPageText(const std::string& path, int64_t index, int64_t limit);
  // The PDF made by Ghostscript from the PostScript or EPS file at path.
  Result<std::string> PSToPDF(const std::string& path);

  // Closes the PDF, FFmpeg and Ghostscript slots, all three; the first error.
  Status Close();
  // The folder of the engines' compilation cache.
  const std::string& cacheDir() const { return cache_dir_; }

  // Package-private (media and its tests).
  // The FFmpeg slot's runtime and gate, built on first use; a build error stays.
  Result<std::shared_ptr<clipvm::Runtime>> videoRuntime();
  // Admits one job with the 60 s deadline, waiting at the gate as long as it takes.
  Result<std::unique_ptr<videoJob>> newVideoJob(const std::string& path);
  // Admits one transcoding job: ctx bounds the wait at the gate and the job, which
  // ends 12 minutes after admission at the latest.
  Result<std::unique_ptr<videoJob>> newTranscodeJob(const base::Context& ctx, const std::string& path);
  // Replaces the 60 s job deadline (tests shorten it; jobs already admitted keep theirs).
  void setJobDeadline(std::chrono::nanoseconds d);
  // The PDF slot's pool, built on first use; a build error stays.
  Result<std::shared_ptr<pdfPool>> pdfPoolOf();
  // Geometry of page index at dpi (0 or less: 96), with the page count.
  Result<PageInfo> pdfPageInfo(const std::string& path, int64_t index, int64_t dpi);
  // Page index drawn at dpi once check accepts its geometry at 96 DPI (its error
  // otherwise), the document opened once for both.
  Result<Image> pdfPageChecked(const std::string& path, int64_t index, int64_t dpi,
                               const std::function<Status(const PageInfo&)>& check);
  // Replaces the 30 s wait for a PDF instance and the 60 s Ghostscript deadline (tests
  // shorten them).
  void setPDFWait(std::chrono::nanoseconds d);
  void setGSDeadline(std::chrono::nanoseconds d);
  // The Ghostscript slot's runtime and compiled module, built on first use.
  struct gsParts {
    std::shared_ptr<wasm::Runtime> rt;
    std::shared_ptr<const wasm::CompiledModule> compiled;
    std::shared_ptr<Gate> turn;
  };
  Result<gsParts> gsRuntime();

 private:
  // img encoded by the engine; owned, when given, holds img, whose pixels go as soon
  // as the engine has taken its own picture of them.
  Result<std::string> encodeStill(const Image& img, const std::string& codec, const std::string& outPath,
                                  std::shared_ptr<Image> owned);
  // The PDF slot. Its engine is native code, so it has nothing to compile and no
  // compilation cache.
  struct pdfEngine {
    std::once_flag once;
    std::shared_ptr<pdfPool> pool;
    std::optional<Error> err;
  };
  struct videoEngine {
    std::once_flag once;
    std::shared_ptr<clipvm::Runtime> rt;
    std::shared_ptr<Gate> gate;  // admission, capacity kVideoGate
    std::string cache;
    std::optional<Error> err;
  };
  struct gsEngine {
    std::once_flag once;
    std::shared_ptr<wasm::Runtime> rt;  // with WASI preview 1
    std::shared_ptr<const wasm::CompiledModule> compiled;
    // One run at a time: every run is the runtime's instance "gs", of which a runtime
    // holds one, so a second run waits for its turn (within its deadline) rather than
    // fail on the name.
    std::shared_ptr<Gate> turn;
    std::string cache;
    std::optional<Error> err;
  };

  void buildVideo();
  void buildPDF();
  void buildGS();
  Status closeGS();
  // Reads the PDF at path, borrows an instance and opens the document, then runs fn on
  // it; the document is closed and the instance given back on every way out. Errors of
  // reading, building and borrowing come back unchanged; ErrNothingToExtract when the
  // document does not open.
  Status withPDF(const std::string& path, const std::function<Status(pdfDocument&)>& fn);
  Result<std::unique_ptr<videoJob>> admit(const std::optional<base::Context>& caller, const std::string& path);

  const std::string cache_dir_;
  pdfEngine pdf_;
  videoEngine video_;
  gsEngine gs_;
  // Guards what the slots hold once built against Close, and the job deadline.
  std::mutex mu_;
  std::chrono::nanoseconds job_deadline_ = kVideoJobDeadline;
  std::chrono::nanoseconds pdf_wait_ = kPDFWait;
  std::chrono::nanoseconds gs_deadline_ = kGSDeadline;
};

// The engines of the project at root (the text as given: no cleaning, no case folding),
// created empty on first use. Never fails and builds no engine.
std::shared_ptr<Engines> For(std::string_view root);
// Removes the project's engines from the registry, then closes them; no error when
// there were none. A later For gets a fresh record.
Status Release(std::string_view root);
// "<root>/.zevarizov/cache/wasm", the compilation cache of every engine of a project.
std::string CacheDir(std::string_view root);

// Whether ZAR_GS_MODULE is set, not empty, and names an existing regular file; read
// afresh on every call.
bool GSModulePresent();

// VideoProbe on the engines of root.
Result<VideoInfo> VideoHostProbe(std::string_view root, const std::string& path);
// The frame at seconds as JPEG bytes, longer side clamped to [1, 4096] (below 1: 1280).
Result<std::string> VideoFrameJPEGAt(std::string_view root, const std::string& path, int64_t maxEdge,
                                     double seconds);
// The frame numbered index (from 0) as JPEG bytes, maxEdge clamped as above.
Result<std::string> VideoFrameJPEGAtIndex(std::string_view root, const std::string& path, int64_t index,
                                          int64_t maxEdge);

}  // namespace zar::media
