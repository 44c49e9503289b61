// Transcoding, remuxing, audio conversion and still encoding by the FFmpeg engine.
// Outputs are written into the job's memory tree and handed back whole.
#include "clipvm/clipvm.h"
#include "media/engines.h"
#include "media/jobs.h"

namespace zar::media {
namespace {

// Cancellation and deadlines pass unchanged, so a caller can tell a cancelled
// conversion from a failed one; everything else is nothing to extract.
Error transcodeErr(const std::optional<Error>& err) {
  if (!err) return ErrNothingToExtract;
  if (std::optional<Error> busy = engineBusy(*err)) return *busy;
  if (err->Is(base::ErrCanceled) || err->Is(base::ErrDeadlineExceeded)) return *err;
  return Errorf("%w: %v", ErrNothingToExtract, *err);
}

Error ctxErr(const base::Context& ctx) {
  Status st = ctx.Err();
  return st ? Error(base::ErrCanceled) : st.error();
}

// The engine's own account of a failed run.
Error diagnostics(const clipvm::Result& r) { return Errorf("%w: %s", ErrNothingToExtract, tailOf(r.Stderr, kStderrTail)); }

// Fills the output's description from its probe; a failed probe leaves it empty.
void describe(videoJob& job, const std::string& out, EncodedMedia& m) {
  zar::Result<clipvm::ProbeResult> p = job.rt->ProbeInput(job.ctx, job.fs, clipvm::Input{.Path = out});
  if (!p) return;
  m.Duration = p->DurationSec;
  m.Format = p->Format;
  for (const clipvm::ProbeStream& s : p->Streams) {
    if (s.Type != "video") continue;
    m.Width = s.Width;
    m.Height = s.Height;
    m.Codec = s.Codec;
    break;
  }
}

}  // namespace

Result<EncodedMedia> Engines::Transcode(const base::Context& ctx, const std::string& path, const std::string& ext,
                                        const std::string& format, int64_t maxEdge) {
  if (format.empty()) return Fail(ErrNothingToExtract);
  std::unique_ptr<videoJob> job = ZAR_TRY(newTranscodeJob(ctx, path));
  zar::Result<clipvm::ProbeResult> probe = job->rt->ProbeInput(job->ctx, job->fs, clipvm::Input{.Path = job->name});
  if (!probe) return Fail(transcodeErr(probe.error()));
  std::optional<transcodeSource> src = transcodeSourceOf(*probe);
  if (!src) return Fail(ErrNothingToExtract);
  if (job->ctx.Done()) return Fail(ctxErr(job->ctx));
  clipvm::Command cmd = transcodeCommand(job->name, *src, ext, format, maxEdge);
  const std::string out = cmd.Outputs[0].Path;
  zar::Result<clipvm::Result> r = job->rt->RunJob(job->ctx, job->fs, cmd);
  if (!r) return Fail(transcodeErr(r.error()));
  if (r->ExitCode != 0) {
    if (job->ctx.Done()) return Fail(ctxErr(job->ctx));
    return Fail(diagnostics(*r));
  }
  zar::Result<std::string> data = job->fs->upper().ReadFile(out);
  if (!data || data->empty()) {
    if (job->ctx.Done()) return Fail(ctxErr(job->ctx));
    return Fail(ErrNothingToExtract);
  }
  EncodedMedia m;
  describe(*job, out, m);
  m.Data = std::move(*data);
  return m;
}

Result<EncodedMedia> Engines::Remux(const std::string& path, const std::string& ext, const std::string& format) {
  if (format.empty()) return Fail(ErrNothingToExtract);
  std::unique_ptr<videoJob> job = ZAR_TRY(newVideoJob(path));
  zar::Result<clipvm::ProbeResult> probe = job->rt->ProbeInput(job->ctx, job->fs, clipvm::Input{.Path = job->name});
  if (!probe) return Fail(engineBusy(probe.error()).value_or(Error(ErrNothingToExtract)));
  std::vector<std::string> maps = remuxMaps(probe->Streams);
  if (maps.empty()) return Fail(ErrNothingToExtract);
  clipvm::Command cmd = remuxCommand(job->name, std::move(maps), ext, format);
  const std::string out = cmd.Outputs[0].Path;
  zar::Result<clipvm::Result> r = job->rt->RunJob(job->ctx, job->fs, cmd);
  if (!r) return Fail(engineBusy(r.error()).value_or(Errorf("%w: %v", ErrNothingToExtract, r.error())));
  // A container that refuses a copied codec ends here.
  if (r->ExitCode != 0) return Fail(diagnostics(*r));
  zar::Result<std::string> data = job->fs->upper().ReadFile(out);
  if (!data || data->empty()) return Fail(ErrNothingToExtract);
  EncodedMedia m;
  describe(*job, out, m);
  m.Data = std::move(*data);
  return m;
}

Result<EncodedAudio> Engines::ConvertAudio(const std::string& path, const std::string& ext, const std::string& format,
                                           const std::string& codec) {
  if (format.empty() || codec.empty()) return Fail(ErrNothingToExtract);
  std::unique_ptr<videoJob> job = ZAR_TRY(newVideoJob(path));
  clipvm::Command cmd = audioCommand(job->name, ext, format, codec);
  const std::string out = cmd.Outputs[0].Path;
  zar::Result<clipvm::Result> r = job->rt->RunJob(job->ctx, job->fs, cmd);
  if (!r) return Fail(engineBusy(r.error()).value_or(r.error()));
  if (r->ExitCode != 0) return Fail(diagnostics(*r));
  zar::Result<std::string> data = job->fs->upper().ReadFile(out);
  if (!data || data->empty()) return Fail(ErrNothingToExtract);
  EncodedAudio a;
  zar::Result<clipvm::ProbeResult> p = job->rt->ProbeInput(job->ctx, job->fs, clipvm::Input{.Path = out});
  if (p) a.Duration = p->DurationSec;
  if (a.Duration <= 0) {
    zar::Result<clipvm::ProbeResult> source = job->rt->ProbeInput(job->ctx, job->fs, clipvm::Input{.Path = job->name});
    if (source) a.Duration = source->DurationSec;
  }
  if (a.Duration > 0) a.Bitrate = int64_t(double(data->size()) * 8 / a.Duration);
  a.Data = std::move(*data);
  return a;
}

Result<std::string> Engines::EncodeStill(const Image& img, const std::string& codec, const std::string& outPath) {
  return encodeStill(img, codec, outPath, nullptr);
}

Result<std::string> Engines::EncodeStill(Image&& img, const std::string& codec, const std::string& outPath) {
  auto owned = std::make_shared<Image>(std::move(img));
  return encodeStill(*owned, codec, outPath, owned);
}

Result<std::string> Engines::encodeStill(const Image& img, const std::string& codec, const std::string& outPath,
                                         std::shared_ptr<Image> owned) {
  std::shared_ptr<clipvm::Runtime> rt = ZAR_TRY(videoRuntime());
  auto scratch = std::make_shared<std::string>();
  const std::string_view px = ZAR_TRY(packedRows(img, *scratch));
  // The engine sees nothing of the disk in this job: only the pixels and the scratch
  // folder. The pixels are shown where they lie instead of being copied into the tree:
  // the job ends before this call returns, and img and scratch outlive it, or, when
  // the picture is ours, go as soon as the engine lets go of them.
  std::function<void()> release;
  if (owned) {
    release = [owned = std::move(owned), scratch] {
      std::vector<uint8_t>().swap(owned->Pix);
      std::string().swap(*scratch);
    };
  }
  auto tree = std::make_shared<jobTree>(std::make_shared<viewFolder>("pixels", px, std::move(release)), "pixels");
  std::shared_ptr<Gate> gate;
  std::chrono::nanoseconds deadline;
  {
    std::lock_guard lock(mu_);
    gate = video_.gate;
    deadline = job_deadline_;
  }
  gate->Enter();
  base::CancelableContext ctx = base::WithTimeout(base::Context::Background(), deadline);
  zar::Result<clipvm::Result> r = rt->RunJob(ctx.ctx, tree, stillCommand(img.Width, img.Height, codec, outPath));
  ctx.cancel();
  gate->Leave();
  if (!r) return Fail(engineBusy(r.error()).value_or(r.error()));
  if (r->ExitCode != 0) return Fail(ErrNothingToExtract);
  return firstFrame(tree->upper());
}

}  // namespace zar::media
