// The Ghostscript slot: PostScript and EPS to PDF with a WASI build of Ghostscript that
// an operator names in ZAR_GS_MODULE. Each conversion stages its source in a private
// temporary folder and the module sees only that folder's "in" and "out".
#include <cstdlib>

#include "base/copyfile.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "media/engines.h"
#include "media/jobs.h"
#include "media/pdf_pool.h"
#include "wasm/runtime.h"

namespace zar::media {
namespace {

Result<std::string> gsModuleBytes() {
  const char* env = std::getenv("ZAR_GS_MODULE");
  if (!env || !*env) return Fail(ErrGSModuleNotSet);
  return base::ReadFileLimited(env, kMaxModuleBytes);
}

// The source's extension in lower case: from its last "." on, unless a separator
// follows that dot; ".ps" without one.
std::string stagedExt(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return ".ps";
  return base::ToLowerAscii(path.substr(dot));
}

// Removes the folder with everything in it when the conversion returns, however.
struct removeOnExit {
  std::string dir;
  ~removeOnExit() { (void)base::RemoveAll(dir); }
};

}  // namespace

bool GSModulePresent() {
  const char* env = std::getenv("ZAR_GS_MODULE");
  if (!env || !*env) return false;
  Result<base::FileInfo> st = base::Stat(env);
  return st && st->IsRegular();
}

void Engines::buildGS() {
  Result<std::string> bytes = gsModuleBytes();
  if (!bytes) {
    std::lock_guard lock(mu_);
    gs_.err = bytes.error();
    return;
  }
  wasm::RuntimeConfig rc;
  // A cache that cannot be made only costs compilation time, so its error is dropped.
  Result<std::string> cache = openWasmCache(cache_dir_);
  if (cache) rc.CacheDir = *cache;
  Result<std::shared_ptr<wasm::Runtime>> rt = wasm::Runtime::New(rc);
  std::optional<Error> err;
  std::shared_ptr<const wasm::CompiledModule> compiled;
  if (!rt) {
    err = rt.error();
  } else if (Status st = (*rt)->AddWasi(); !st) {
    err = st.error();
  } else {
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    Result<std::shared_ptr<const wasm::CompiledModule>> mod = (*rt)->Compile(span);
    if (mod) {
      compiled = *mod;
    } else {
      err = mod.error();
    }
  }
  if (err && rt) (void)(*rt)->Close();
  std::lock_guard lock(mu_);
  if (cache) gs_.cache = *cache;
  if (err) {
    gs_.err = *err;
    return;
  }
  gs_.rt = *rt;
  gs_.compiled = std::move(compiled);
  gs_.turn = std::make_shared<Gate>(1);
}

Result<Engines::gsParts> Engines::gsRuntime() {
  std::call_once(gs_.once, [this] { buildGS(); });
  std::lock_guard lock(mu_);
  if (gs_.err) return Fail(*gs_.err);
  if (!gs_.rt) return Fail(Error(std::string("media: engines released")));
  return gsParts{gs_.rt, gs_.compiled, gs_.turn};
}

void Engines::setGSDeadline(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  gs_deadline_ = d;
}

Status Engines::closeGS() {
  std::shared_ptr<wasm::Runtime> rt;
  {
    std::lock_guard lock(mu_);
    gs_.compiled.reset();
    rt = std::move(gs_.rt);
    gs_.rt.reset();
    gs_.turn.reset();
    gs_.cache.clear();
  }
  // Runs in flight keep their own references and finish; the runtime refuses new ones.
  if (rt) return rt->Close();
  return {};
}

Result<std::string> Engines::PSToPDF(const std::string& path) {
  gsParts gs = ZAR_TRY(gsRuntime());
  base::FileInfo st = ZAR_TRY(base::Stat(path));
  if (st.IsDir() || st.size <= 0) return Fail(ErrNothingToExtract);

  removeOnExit tmp{ZAR_TRY(base::MakeTempDir("zar-gs-"))};
  const std::string in = base::Join(tmp.dir, "in"), out = base::Join(tmp.dir, "out");
  ZAR_CHECK(base::MkdirAll(in, 0755));
  ZAR_CHECK(base::MkdirAll(out, 0755));
  const std::string staged = "src" + stagedExt(path);
  ZAR_CHECK(base::CopyFile(base::Join(in, staged), path));
  std::shared_ptr<wasm::FileSystem> in_fs = ZAR_TRY(wasm::OpenHostDir(in));
  std::shared_ptr<wasm::FileSystem> out_fs = ZAR_TRY(wasm::OpenHostDir(out));

  std::chrono::nanoseconds deadline;
  {
    std::lock_guard lock(mu_);
    deadline = gs_deadline_;
  }
  base::CancelableContext ctx = base::WithTimeout(base::Context::Background(), deadline);
  auto stderr_buf = std::make_shared<wasm::Buffer>(kGSStderrLimit);
  auto fail = [&](const Error& err) {
    return Fail(Error(Sprintf("media: gs: %s: %s", err.Message(), stderr_buf->Text())));
  };
  // The runtime runs one instance named "gs" at a time; a second conversion waits for
  // its turn within its own deadline.
  if (Status entered = gs.turn->Enter(ctx.ctx); !entered) {
    ctx.cancel();
    return fail(entered.error());
  }
  wasm::InstanceConfig ic;
  ic.Name = "gs";
  ic.StartFunctions = {"_start"};
  ic.Args = {"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=/out/out.pdf", "/in/" + staged};
  ic.Stdin = std::make_shared<wasm::BytesInput>("");
  ic.Stdout = std::make_shared<wasm::Buffer>(kGSStderrLimit);
  ic.Stderr = stderr_buf;
  ic.Mounts = {wasm::Mount{"/in", in_fs}, wasm::Mount{"/out", out_fs}};
  Result<std::unique_ptr<wasm::Instance>> inst = gs.rt->Instantiate(*gs.compiled, std::move(ic), wasm::StopOnDone(ctx.ctx));
  // Closed before the turn passes on, so the next run's name is free.
  if (inst) inst->reset();
  gs.turn->Leave();
  ctx.cancel();
  if (!inst && wasm::ExitCodeOf(inst.error()) != std::optional<uint32_t>(0)) return fail(inst.error());

  Result<std::string> pdf = base::ReadFileLimited(base::Join(out, "out.pdf"), kMaxGSOutputBytes);
  if (!pdf || pdf->empty()) return Fail(ErrNothingToExtract);
  return std::move(*pdf);
}

}  // namespace zar::media
