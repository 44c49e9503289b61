#include "media/engines.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "clipvm/clipvm.h"
#include "media/jobs.h"
#include "media/native.h"
#include "media/pdf_pool.h"

namespace zar::media {
namespace {

Result<const zar_media_native*> loadNative() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Errorf("media engine unavailable: %w", base::OsErr("readlink", "/proc/self/exe", errno)));
  buf.resize(static_cast<size_t>(n));
  std::string path = buf.substr(0, buf.rfind('/')) + "/" ZAR_MEDIA_NATIVE_FILE;
  // RTLD_LOCAL keeps the libraries' symbols out of the global scope, so nothing loaded
  // later binds to them by accident. The handle is never closed: loaded once, the
  // module lives as long as the process.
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


// The module named by ZAR_FFMPEG_MODULE, or none: the built-in engine.
Result<std::optional<std::vector<uint8_t>>> ffmpegModuleBytes() {
  const char* env = std::getenv("ZAR_FFMPEG_MODULE");
  if (!env || !*env) return std::optional<std::vector<uint8_t>>();
  std::string bytes = ZAR_TRY(base::ReadFileLimited(env, kMaxModuleBytes));
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::mutex registryMu;
std::map<std::string, std::shared_ptr<Engines>, std::less<>>& registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<Engines>, std::less<>>();
  return *m;
}

}  // namespace

const Result<const zar_media_native*>& nativeMedia() {
  static const Result<const zar_media_native*> api = loadNative();
  return api;
}

Result<std::string> openWasmCache(const std::string& dir) {
  if (dir.empty()) return std::string();
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  return dir;
}

std::string CacheDir(std::string_view root) { return base::Join(root, ".zevarizov", "cache", "wasm"); }

std::shared_ptr<Engines> For(std::string_view root) {
  std::lock_guard lock(registryMu);
  auto& m = registry();
  auto it = m.find(root);
  if (it != m.end()) return it->second;
  auto e = std::make_shared<Engines>(CacheDir(root));
  m.emplace(std::string(root), e);
  return e;
}

Status Release(std::string_view root) {
  std::shared_ptr<Engines> e;
  {
    std::lock_guard lock(registryMu);
    auto& m = registry();
    auto it = m.find(root);
    if (it == m.end()) return {};
    e = std::move(it->second);
    m.erase(it);
  }
  // Outside the registry lock: closing waits for the FFmpeg job in flight.
  return e->Close();
}

Engines::Engines(std::string cacheDir) : cache_dir_(std::move(cacheDir)) {}

Engines::~Engines() = default;

void Engines::buildVideo() {
  Result<std::optional<std::vector<uint8_t>>> module = ffmpegModuleBytes();
  if (!module) {
    video_.err = module.error();
    return;
  }
  auto gate = std::make_shared<Gate>(kVideoGate);
  std::vector<clipvm::Option> opts;
  // Without a module file the FFmpeg libraries of the system are the built-in engine.
  opts.push_back(*module ? clipvm::WithModuleBytes(std::move(**module)) : clipvm::WithNativeEngine());
  opts.push_back(clipvm::WithMemoryLimit(kVideoMemoryLimit));
  opts.push_back(clipvm::WithTimeout(kVideoRuntimeTimeout));
  // A cache that cannot be made only costs compilation time, so its error is dropped.
  Result<std::string> cache = openWasmCache(cache_dir_);
  if (cache && !cache->empty()) opts.push_back(clipvm::WithCompilationCache(*cache));
  zar::Result<std::shared_ptr<clipvm::Runtime>> rt = clipvm::Runtime::New(base::Context::Background(), opts);
  std::lock_guard lock(mu_);
  if (cache) video_.cache = *cache;
  video_.gate = std::move(gate);
  if (rt) {
    video_.rt = *rt;
  } else {
    video_.err = rt.error();
  }
}

Result<std::shared_ptr<clipvm::Runtime>> Engines::videoRuntime() {
  std::call_once(video_.once, [this] { buildVideo(); });
  std::lock_guard lock(mu_);
  if (video_.err) return Fail(*video_.err);
  if (!video_.rt) return Fail(Error(std::string("media: engines released")));
  return video_.rt;
}

Status Engines::StartVideo() {
  Result<std::shared_ptr<clipvm::Runtime>> rt = videoRuntime();
  if (!rt) return Fail(rt.error());
  return {};
}

void Engines::setJobDeadline(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  job_deadline_ = d;
}

Result<std::unique_ptr<videoJob>> Engines::admit(const std::optional<base::Context>& caller, const std::string& path) {
  if (caller) ZAR_CHECK(caller->Err());
  std::shared_ptr<clipvm::Runtime> rt = ZAR_TRY(videoRuntime());
  std::shared_ptr<jobTree> fs = ZAR_TRY(singleFileFS(path));
  std::shared_ptr<Gate> gate;
  std::chrono::nanoseconds deadline;
  {
    std::lock_guard lock(mu_);
    gate = video_.gate;
    deadline = job_deadline_;
  }
  // The deadline starts once the job is past the gate: a job waiting there holds
  // nothing, so it may wait as long as it takes (a caller's context cuts it short).
  if (caller) {
    ZAR_CHECK(gate->Enter(*caller));
  } else {
    gate->Enter();
  }
  base::CancelableContext ctx = caller ? base::WithTimeout(*caller, kTranscodeJobDeadline)
                                       : base::WithTimeout(base::Context::Background(), deadline);
  std::string name = base::Base(path);
  return std::make_unique<videoJob>(std::move(rt), std::move(fs), std::move(name), std::move(ctx), std::move(gate));
}

Result<std::unique_ptr<videoJob>> Engines::newVideoJob(const std::string& path) { return admit(std::nullopt, path); }

Result<std::unique_ptr<videoJob>> Engines::newTranscodeJob(const base::Context& ctx, const std::string& path) {
  return admit(ctx, path);
}

Result<Image> decodeJPEG(const std::string& bytes) {
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  Image img;
  auto sink = [](void* opaque, uint32_t w, uint32_t h) -> uint8_t* {
    auto* im = static_cast<Image*>(opaque);
    im->Width = w;
    im->Height = h;
    im->Stride = int64_t(w) * 4;
    im->Pix.resize(size_t(w) * h * 4);
    return im->Pix.data();
  };
  if (!(*api)->decode_jpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sink, &img)) {
    return Fail(ErrNothingToExtract);
  }
  return img;
}

Status Engines::Close() {
  std::optional<Error> first;
  std::shared_ptr<pdfPool> pool;
  {
    std::lock_guard lock(mu_);
    pool = pdf_.pool;
  }
  if (pool) {
    // A pool that does not close stays in the slot, as it is.
    Status st = pool->Close();
    if (!st) {
      first = st.error();
    } else {
      std::lock_guard lock(mu_);
      pdf_.pool.reset();
    }
  }
  std::shared_ptr<clipvm::Runtime> rt;
  {
    std::lock_guard lock(mu_);
    rt = std::move(video_.rt);
    video_.rt.reset();
  }
  if (rt) {
    // Never ends: closing waits for the job in flight rather than cut it off.
    Status st = rt->Close(base::Context::Background());
    std::lock_guard lock(mu_);
    video_.cache.clear();
    if (!st && !first) first = st.error();
  }
  if (Status st = closeGS(); !st && !first) first = st.error();
  if (first) return Fail(*first);
  return {};
}

}  // namespace zar::media
