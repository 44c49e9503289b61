// The in-process runner: each kind dispatched to the engine that does the work.
#include "convert/formats.h"
#include "convert/run.h"
#include "jobs/runner.h"
#include "media/engines.h"
#include "thumbs/render.h"

namespace zar::jobs {

zar::Result<Result> encoded(const zar::Result<media::Image>& picture, int64_t maxEdge) {
  if (!picture) return Fail(picture.error());
  thumbs::Picture pic = ZAR_TRY(thumbs::FromImage(*picture, maxEdge));
  Result out;
  out.Data = std::move(pic.Data);
  out.Type = std::move(pic.Type);
  return out;
}

PosterMeta posterMetaFromRequest(const Request& req) {
  PosterMeta m;
  m.SpoolPath = req.SpoolPath;
  m.SourceSHA256 = req.SourceSHA256;
  m.SourceSize = req.SourceSize;
  m.Roles = req.SpoolRoles;
  m.ProviderID = req.ProviderID;
  m.ProviderVersion = req.ProviderVersion;
  m.ProfileID = req.ProfileID;
  m.EntryID = req.EntryID;
  m.EngineID = req.EngineID;
  m.EngineBuild = req.EngineBuild;
  m.WrapperBuild = req.WrapperBuild;
  m.ArtifactsRevision = req.ArtifactsRevision;
  m.PosterAlgorithm = req.PosterAlgorithm;
  m.PosterEncoder = req.PosterEncoder;
  m.PosterBackend = req.PosterBackend;
  m.ROMFingerprints = req.ROMFingerprints;
  m.MaxEdge = req.MaxEdge;
  m.VirtualBudgetUS = req.VirtualBudgetUS;
  m.HostBudgetMS = req.HostBudgetMS;
  return m;
}

zar::Result<Result> Local::Run(const base::Context& ctx, Request req) {
  ZAR_CHECK(ctx.Err());
  const std::string& kind = req.Kind;
  if (kind == kWarm) {
    ZAR_CHECK(media::For(req.Root)->StartVideo());
    return Result{};
  }
  if (kind == kDrawStill) return encoded(media::For(req.Root)->StillFrame(req.Path, req.MaxEdge), req.MaxEdge);
  if (kind == kDrawVideo) return encoded(media::For(req.Root)->VideoFrame(req.Path, req.MaxEdge), req.MaxEdge);
  if (kind == kDrawRaster) {
    thumbs::Rendered r = ZAR_TRY(thumbs::Render(req.Path, req.MaxEdge));
    Result out;
    out.Data = std::move(r.Data);
    out.Type = std::move(r.Type);
    return out;
  }
  if (kind == kConvert) {
    convert::Options opts;
    opts.MaxEdge = static_cast<int>(req.MaxEdge);
    opts.Page = static_cast<int>(req.Page);
    opts.DPI = static_cast<int>(req.DPI);
    convert::Result c = ZAR_TRY(convert::Run(ctx, req.Root, req.Path, convert::Format(req.Format), opts));
    Result out;
    out.Data = std::move(c.Data);
    out.Type = std::move(c.Type);
    out.Width = c.Width;
    out.Height = c.Height;
    out.Duration = c.Duration;
    out.Bitrate = c.Bitrate;
    return out;
  }
  if (kind == kDrawExecutablePoster) {
    PosterMeta meta = posterMetaFromRequest(req);
    zar::Result<executable::PosterImage> poster = executable::DrawPosterFromSpool(meta);
    // The spool is the job's private copy of the program's inputs: it goes whatever the
    // drawing gave, and a failed removal changes nothing about the answer.
    (void)executable::RemoveSpool(meta.SpoolPath);
    if (!poster) return Fail(poster.error());
    Result out;
    out.Data = std::move(poster->Data);
    out.Type = std::move(poster->MediaType);
    out.Width = poster->Width;
    out.Height = poster->Height;
    return out;
  }
  return Fail(Errorf("jobs: unknown kind %q", kind));
}

}  // namespace zar::jobs
