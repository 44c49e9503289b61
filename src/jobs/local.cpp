// The in-process runner: each kind dispatched to the engine that does the work.
#include <unistd.h>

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
  m.Roles.reserve(req.SpoolRoles.size());
  for (const SpoolRoleRef& r : req.SpoolRoles) m.Roles.push_back({r.Role, r.Size, r.SHA256});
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

zar::Result<Poster> drawPosterFromSpool(const PosterMeta&) { return Fail("parse: unsupported poster engine"); }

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
    zar::Result<Poster> poster = drawPosterFromSpool(posterMetaFromRequest(req));
    // The spool is the poster's private copy of the program's inputs: it goes whatever
    // the drawing gave.
    if (!req.SpoolPath.empty()) (void)::unlink(req.SpoolPath.c_str());
    if (!poster) return Fail(poster.error());
    Result out;
    out.Data = std::move(poster->Data);
    out.Type = std::move(poster->Generator);
    return out;
  }
  return Fail(Errorf("jobs: unknown kind %q", kind));
}

}  // namespace zar::jobs
