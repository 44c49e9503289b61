#include "executable/poster.h"

#include "base/unicode.h"
#include "executable/inspect.h"
#include "executable/launch.h"

namespace zar::executable {

namespace {

std::string_view orDefault(std::string_view v, std::string_view fallback) { return v.empty() ? fallback : v; }

}  // namespace

std::string PosterGeneratorID(const PosterMeta& m) {
  std::string id = "executable-poster:";
  id.append(m.ProviderID).append("@").append(m.ProviderVersion);
  id.append(";").append(m.EngineID).append("@").append(m.EngineBuild);
  id.append(";").append(m.WrapperBuild);
  id.append(";src=").append(m.SourceSHA256);
  id.append(";recipe=").append(m.ProfileID).append(":entry=").append(orDefault(m.EntryID, "-"));
  id.append(";rom=").append(m.ROMFingerprints);
  id.append(";algo=").append(orDefault(m.PosterAlgorithm, "poster-v1"));
  id.append(";enc=").append(orDefault(m.PosterEncoder, "jpeg"));
  id.append(";be=").append(orDefault(m.PosterBackend, "stub"));
  id.append(";rev=").append(m.ArtifactsRevision);
  return id;
}

Result<PreparedPoster> PreparePoster(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                     std::string_view salt, const PosterRequest& req) {
  ZAR_CHECK(ctx.Err());
  const std::string& rev = req.SourceRevision;
  if (!previews.ExecutionEnabled) return Fail(ProblemErr(kProblemExecutionDisabled, "execution disabled", rev));
  if (base::TrimUnicodeSpace(req.ProfileID).empty()) return Fail(ProblemErr(kProblemParse, "profile id required", rev));
  // The whole source is read only for its checks: unchanged and within its limit.
  ZAR_CHECK(readSourceForLaunch(ctx, root, req.Rel, rev, 0));
  Manifest m = ZAR_TRY(InspectPathProject(ctx, root, root, req.Rel, previews, salt));
  if (m.Poster.Available) {
    return Fail(ProblemErr(kProblemParse, "no server poster renderer; use browser capture", rev));
  }
  return Fail(ProblemErr(kProblemParse, "poster not available", rev));
}

Result<PosterImage> DrawPosterFromSpool(const PosterMeta& m) {
  ZAR_CHECK(ReadSpool(m.SpoolPath, m.SourceSHA256, m.SourceSize, m.Roles));
  return Fail(ProblemErr(kProblemParse, "unsupported poster engine", m.SourceSHA256));
}

}  // namespace zar::executable
