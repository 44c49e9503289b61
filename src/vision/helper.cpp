// Labelling one file with the helper module: the file is staged in a private temporary
// folder, whose "in" is all the module sees, and the folder is gone when the call returns.
#include <algorithm>
#include <cstdlib>

#include "base/copyfile.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "vision/engine.h"
#include "wasm/runtime.h"

namespace zar::vision {

namespace {

// The largest module file read from ZAR_VISION_HELPER.
constexpr size_t kMaxHelperBytes = size_t{256} << 20;

struct helperRequest {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &helperRequest::Path)); }
};

struct helperResponse {
  std::vector<HelperLabel> Labels;
  static constexpr auto JsonFields() { return json::Fields(json::Field("labels", &helperResponse::Labels)); }
};

// Removes the folder with everything in it when the run returns, however.
struct removeOnExit {
  std::string dir;
  ~removeOnExit() { (void)base::RemoveAll(dir); }
};

}  // namespace

bool HelperPresent() {
  const char* env = std::getenv("ZAR_VISION_HELPER");
  if (env == nullptr || *env == '\0') return false;
  Result<base::FileInfo> st = base::Stat(env);
  return st && st->IsRegular();
}

Result<std::string> helperModuleBytes() {
  const char* env = std::getenv("ZAR_VISION_HELPER");
  if (env == nullptr || *env == '\0') return Fail(ErrHelperNotSet);
  return base::ReadFileLimited(env, kMaxHelperBytes);
}

Status copyFile(const std::string& dst, const std::string& src) { return base::CopyFile(dst, src); }

void Engine::setUpHelper() {
  Result<std::string> bytes = helperModuleBytes();
  std::lock_guard lk(helper_.mu);
  if (!bytes) {
    helper_.err = bytes.error();
    return;
  }
  wasm::RuntimeConfig cfg;
  // A cache that cannot be made only costs compilation time, so its error is dropped.
  if (Result<std::string> c = openWasmCache(cacheDir_.empty() ? "" : base::Join(cacheDir_, "vision-helper")); c) {
    helper_.cache = *c;
    cfg.CacheDir = *c;
  }
  Result<std::shared_ptr<wasm::Runtime>> rt = wasm::Runtime::New(cfg);
  if (!rt) {
    helper_.err = rt.error();
    return;
  }
  if (Status st = (*rt)->AddWasi(); !st) {
    (void)(*rt)->Close();
    helper_.err = st.error();
    return;
  }
  auto compiled = (*rt)->Compile(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!compiled) {
    (void)(*rt)->Close();
    helper_.err = compiled.error();
    return;
  }
  helper_.rt = std::move(*rt);
  helper_.compiled = std::move(*compiled);
}

Result<std::pair<std::shared_ptr<wasm::Runtime>, std::shared_ptr<const wasm::CompiledModule>>> Engine::helperRuntime() {
  std::call_once(helper_.once, [this] { setUpHelper(); });
  std::lock_guard lk(helper_.mu);
  if (helper_.err) return Fail(*helper_.err);
  if (!helper_.rt || closing_->load()) return Fail(ErrEngineClosed);
  return std::pair{helper_.rt, helper_.compiled};
}

Status Engine::closeHelper() {
  std::shared_ptr<wasm::Runtime> rt;
  {
    std::lock_guard lk(helper_.mu);
    helper_.compiled.reset();
    rt = std::move(helper_.rt);
    helper_.rt.reset();
    helper_.cache.clear();
  }
  // A run in flight keeps its own references and is stopped by the close signal.
  if (rt) return rt->Close();
  return {};
}

Result<std::vector<HelperLabel>> Engine::HelperLabels(const base::Context& ctx, const std::string& path,
                                                      const std::string& file_path) {
  if (closing_->load()) return Fail(ErrEngineClosed);
  auto [rt, compiled] = ZAR_TRY(helperRuntime());
  base::FileInfo st = ZAR_TRY(base::Stat(file_path));
  if (st.IsDir()) return Fail(ErrUnsupportedRaster);

  removeOnExit tmp{ZAR_TRY(base::MakeTempDir("zar-vision-helper-"))};
  const std::string in = base::Join(tmp.dir, "in");
  ZAR_CHECK(base::MkdirAll(in, 0755));
  ZAR_CHECK(copyFile(base::Join(in, "image"), file_path));
  std::string request = ZAR_TRY(json::Encode(helperRequest{path}));
  std::shared_ptr<wasm::FileSystem> in_fs = ZAR_TRY(wasm::OpenHostDir(in));

  base::CancelableContext run = base::WithTimeout(
      ctx, std::chrono::duration_cast<base::Context::Clock::duration>(helper_.timeout));
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } cancel{run.cancel};
  uint64_t n = ++helper_.runs;
  auto out = std::make_shared<wasm::Buffer>();
  auto err = std::make_shared<wasm::Buffer>();
  wasm::InstanceConfig cfg;
  cfg.Name = Sprintf("vision-helper-%d", n);
  cfg.StartFunctions = {"_start"};
  cfg.Args = {"vision-helper"};
  cfg.Stdin = std::make_shared<wasm::BytesInput>(std::move(request));
  cfg.Stdout = out;
  cfg.Stderr = err;
  cfg.Mounts = {wasm::Mount{"/in", std::move(in_fs)}};
  Result<std::unique_ptr<wasm::Instance>> inst = rt->Instantiate(*compiled, std::move(cfg), callStop(run.ctx));
  if (!inst && wasm::ExitCodeOf(inst.error()) != std::optional<uint32_t>(0)) {
    return Fail(Errorf("vision: helper: %v: %s", inst.error(), err->Text()));
  }
  if (inst) inst->reset();

  helperResponse resp;
  if (Status dec = json::Decode(out->Text(), resp); !dec) return Fail(Errorf("vision: helper json: %w", dec.error()));
  std::vector<HelperLabel> labels;
  for (HelperLabel& l : resp.Labels) {
    if (!l.Name.empty()) labels.push_back(std::move(l));
  }
  std::sort(labels.begin(), labels.end(), [](const HelperLabel& a, const HelperLabel& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Name < b.Name;
  });
  if (labels.size() > 3) labels.resize(3);
  return labels;
}

}  // namespace zar::vision
