#include "media/engines.h"

#include <map>
#include <mutex>
#include <semaphore>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "media/native.h"

namespace zar::media {
namespace {

// The engines that run inside this process: MuPDF for PDF text and libavformat for
// probes. Instances are bounded by semaphores because both libraries hold large
// per-document state and a scan runs many media threads at once.
class NativeEngines final : public Engines {
 public:
  explicit NativeEngines(std::string root)
      : root_(std::move(root)), cache_dir_(base::Join(root_, ".zevarizov", "cache", "wasm")) {}

  PDFTextResult PDFText(const std::string& abs, int64_t limit) override {
    Result<base::FileInfo> st = base::Stat(abs);
    if (!st || st->IsDir() || st->size <= 0 || st->size > kMaxPDFBytes) return {};
    Result<std::string> data = base::ReadFileLimited(abs, static_cast<size_t>(kMaxPDFBytes));
    if (!data || data->empty()) return {};
    if (!pdf_gate_.try_acquire_for(std::chrono::seconds(kPDFWaitSeconds))) return {};
    std::optional<std::string> text = internal::pdfTextOf(*data, limit);
    pdf_gate_.release();
    if (!text) return {};
    return PDFTextResult{std::move(*text), true};
  }

  Result<VideoInfo> VideoProbe(const std::string& abs) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kVideoProbeSeconds);
    Result<VideoRuntime> rt = videoRuntime();
    if (!rt) return Fail(rt.error());
    // The admission wait counts against the probe's own deadline, so a caller never
    // waits longer than one probe may take.
    if (!video_gate_.try_acquire_until(deadline)) return Fail(ErrNothingToExtract);
    Result<VideoInfo> info = internal::probeVideo(abs, deadline);
    video_gate_.release();
    return info;
  }

  Result<VideoRuntime> videoRuntime() override {
    std::call_once(runtime_once_, [this] { runtime_ = internal::prepareVideo(); });
    return runtime_;
  }

  const std::string& Root() const override { return root_; }
  const std::string& CacheDir() const override { return cache_dir_; }

 private:
  const std::string root_;
  const std::string cache_dir_;
  std::counting_semaphore<kPDFInstances> pdf_gate_{kPDFInstances};
  std::counting_semaphore<kVideoSlots> video_gate_{kVideoSlots};
  std::once_flag runtime_once_;
  Result<VideoRuntime> runtime_{VideoRuntime{}};  // written once under runtime_once_
};

}  // namespace

std::shared_ptr<Engines> For(std::string_view root) {
  // Engines live for the whole process, so a map that never shrinks is the point:
  // every caller with the same root shares one set of gates.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Engines>, std::less<>> engines;
  std::lock_guard lock(mu);
  auto it = engines.find(root);
  if (it != engines.end()) return it->second;
  auto e = std::make_shared<NativeEngines>(std::string(root));
  engines.emplace(std::string(root), e);
  return e;
}

}  // namespace zar::media
