// Probes, poster frames, stills and single frames of the FFmpeg engine.
#include "clipvm/clipvm.h"
#include "media/engines.h"
#include "media/jobs.h"

namespace zar::media {
namespace {

// ErrNothingToExtract, unless the failure was the engine being busy.
Error nothingUnlessBusy(const Error& err) { return engineBusy(err).value_or(Error(ErrNothingToExtract)); }

}  // namespace

Result<VideoInfo> Engines::VideoProbe(const std::string& path) {
  std::unique_ptr<videoJob> job = ZAR_TRY(newVideoJob(path));
  return job->probe();
}

Result<Image> Engines::StillFrame(const std::string& path, int64_t maxEdge) {
  std::unique_ptr<videoJob> job = ZAR_TRY(newVideoJob(path));
  VideoInfo info = ZAR_TRY(job->probe());
  Result<std::string> jpeg = job->poster(posterFilter(info, maxEdge, 0), 0);
  if (!jpeg) return Fail(nothingUnlessBusy(jpeg.error()));
  job->close();
  return decodeJPEG(*jpeg);
}

Result<Image> Engines::VideoFrame(const std::string& path, int64_t maxEdge) {
  std::unique_ptr<videoJob> job = ZAR_TRY(newVideoJob(path));
  VideoInfo info = ZAR_TRY(job->probe());
  double seek = info.Duration > 0 ? 0.1 * info.Duration : 0;
  // The thumbnail filter picks the most representative of the first 25 frames after
  // the seek point; when that fails, the first frame after it will do.
  Result<std::string> jpeg = job->poster(posterFilter(info, maxEdge, 25), seek);
  if (!jpeg) jpeg = job->poster(posterFilter(info, maxEdge, 0), seek);
  if (!jpeg) return Fail(nothingUnlessBusy(jpeg.error()));
  job->close();
  return decodeJPEG(*jpeg);
}

Result<VideoInfo> VideoHostProbe(std::string_view root, const std::string& path) {
  return For(root)->VideoProbe(path);
}

Result<std::string> VideoFrameJPEGAt(std::string_view root, const std::string& path, int64_t maxEdge,
                                     double seconds) {
  if (seconds < 0) return Fail(ErrNothingToExtract);
  maxEdge = clampVideoMaxEdge(maxEdge);
  std::unique_ptr<videoJob> job = ZAR_TRY(For(root)->newVideoJob(path));
  VideoInfo info = ZAR_TRY(job->probe());
  if (info.Duration > 0 && seconds > info.Duration) seconds = info.Duration;
  return job->poster(singleFrameFilter(info, maxEdge), seconds);
}

Result<std::string> VideoFrameJPEGAtIndex(std::string_view root, const std::string& path, int64_t index,
                                          int64_t maxEdge) {
  if (index < 0) return Fail(ErrNothingToExtract);
  maxEdge = clampVideoMaxEdge(maxEdge);
  std::unique_ptr<videoJob> job = ZAR_TRY(For(root)->newVideoJob(path));
  VideoInfo info = ZAR_TRY(job->probe());
  return job->poster(indexFrameFilter(info, maxEdge, index), 0);
}

}  // namespace zar::media
