// Video probes through libavformat, inside this process. Input is opened only through
// the "file" protocol, so a crafted name or playlist cannot make the demuxer read
// other protocols (network, concat, pipes).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "base/error.h"
#include "media/native.h"

namespace zar::media::internal {
namespace {

int interrupted(void* opaque) {
  auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(opaque);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

}  // namespace

Result<VideoRuntime> prepareVideo() {
  // The libraries log to stderr by default, which would garble the console of a scan.
  av_log_set_level(AV_LOG_QUIET);
  unsigned v = avformat_version();
  return VideoRuntime{Sprintf("%d.%d.%d", v >> 16, (v >> 8) & 0xff, v & 0xff)};
}

Result<VideoInfo> probeVideo(const std::string& abs, std::chrono::steady_clock::time_point deadline) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return Fail(ErrNothingToExtract);
  fmt->interrupt_callback.callback = interrupted;
  fmt->interrupt_callback.opaque = &deadline;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  std::string url = "file:" + abs;
  int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);  // frees fmt on failure
  av_dict_free(&opts);
  if (rc < 0) return Fail(ErrNothingToExtract);
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return Fail(ErrNothingToExtract);
  }
  VideoInfo info;
  bool video = false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    info.Width = par->width;
    info.Height = par->height;
    info.Codec = avcodec_get_name(par->codec_id);
    video = true;
    break;
  }
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    info.Duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&fmt);
  if (!video && info.Duration == 0) return Fail(ErrNothingToExtract);
  return info;
}

}  // namespace zar::media::internal
