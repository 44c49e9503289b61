#include "media/engines.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <semaphore>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "media/native.h"

namespace zar::media {
namespace {

Result<std::string> moduleDir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(base::OsErr("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  buf.resize(slash == std::string::npos ? 0 : slash);
  return buf;
}

Result<const zar_media_native*> loadNative() {
  Result<std::string> dir = moduleDir();
  if (!dir) return Fail(Errorf("media engine unavailable: %w", dir.error()));
  std::string path = *dir + "/" ZAR_MEDIA_NATIVE_FILE;
  // RTLD_LOCAL keeps the media libraries' symbols out of the global scope, so nothing
  // loaded later binds to them by accident. The handle is never closed: the engines
  // live as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Sprintf("media engine unavailable: %s", dlerror()));
  auto entry = reinterpret_cast<zar_media_native_entry>(dlsym(handle, ZAR_MEDIA_NATIVE_ENTRY));
  if (!entry) return Fail(Sprintf("media engine unavailable: %s", dlerror()));
  const zar_media_native* api = entry();
  if (!api || api->abi != ZAR_MEDIA_NATIVE_ABI) {
    return Fail(Sprintf("media engine unavailable: %s: interface %d, want %d", path, api ? int(api->abi) : 0,
                        ZAR_MEDIA_NATIVE_ABI));
  }
  return api;
}

// The native module, loaded by the first caller of any media engine; every later
// caller (and every root) shares that one outcome, a failure included.
const Result<const zar_media_native*>& native() {
  static const Result<const zar_media_native*> api = loadNative();
  return api;
}

void appendText(void* opaque, const char* text, size_t len) { static_cast<std::string*>(opaque)->append(text, len); }

// The engines that run inside this process: MuPDF for PDF text and libavformat for
// probes, both in the native module. Instances are bounded by semaphores because both
// libraries hold large per-document state and a scan runs many media threads at once.
class NativeEngines final : public Engines {
 public:
  explicit NativeEngines(std::string root)
      : root_(std::move(root)), cache_dir_(base::Join(root_, ".zevarizov", "cache", "wasm")) {}

  PDFTextResult PDFText(const std::string& abs, int64_t limit) override {
    Result<base::FileInfo> st = base::Stat(abs);
    if (!st || st->IsDir() || st->size <= 0 || st->size > kMaxPDFBytes) return {};
    Result<std::string> data = base::ReadFileLimited(abs, static_cast<size_t>(kMaxPDFBytes));
    if (!data || data->empty()) return {};
    const Result<const zar_media_native*>& api = native();
    if (!api) return {};
    if (!pdf_gate_.try_acquire_for(std::chrono::seconds(kPDFWaitSeconds))) return {};
    PDFTextResult r;
    r.OK = (*api)->pdf_text(data->data(), data->size(), limit, kPDFPages, appendText, &r.Text) != 0;
    pdf_gate_.release();
    if (!r.OK) return {};
    return r;
  }

  Result<VideoInfo> VideoProbe(const std::string& abs) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kVideoProbeSeconds);
    Result<VideoRuntime> rt = videoRuntime();
    if (!rt) return Fail(rt.error());
    // The admission wait counts against the probe's own deadline, so a caller never
    // waits longer than one probe may take.
    if (!video_gate_.try_acquire_until(deadline)) return Fail(ErrNothingToExtract);
    int64_t deadline_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    zar_media_video_info out;
    int found = (*native())->probe_video(abs.c_str(), deadline_ns, &out);
    video_gate_.release();
    if (!found) return Fail(ErrNothingToExtract);
    return VideoInfo{out.width, out.height, std::string(out.codec), out.duration};
  }

  Result<VideoRuntime> videoRuntime() override {
    std::call_once(runtime_once_, [this] { runtime_ = prepareVideo(); });
    return runtime_;
  }

  const std::string& Root() const override { return root_; }
  const std::string& CacheDir() const override { return cache_dir_; }

 private:
  static Result<VideoRuntime> prepareVideo() {
    const Result<const zar_media_native*>& api = native();
    if (!api) return Fail(api.error());
    unsigned v = (*api)->prepare_video();
    return VideoRuntime{Sprintf("%d.%d.%d", v >> 16, (v >> 8) & 0xff, v & 0xff)};
  }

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
