// Video probes through libavformat. Input is opened only through the "file" protocol,
// so a crafted name or playlist cannot make the demuxer read other protocols (network,
// concat, pipes).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <chrono>
#include <cstdio>
#include <string>

#include "media/native/module.h"

namespace zar::media::native {
namespace {

int interrupted(void* opaque) {
  int64_t deadline_ns = *static_cast<const int64_t*>(opaque);
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() >= deadline_ns ? 1 : 0;
}

}  // namespace

unsigned prepareVideo() {
  // The libraries log to stderr by default, which would garble the console of a scan.
  av_log_set_level(AV_LOG_QUIET);
  return avformat_version();
}

int probeVideo(const char* path, int64_t deadline_ns, zar_media_video_info* out) {
  *out = zar_media_video_info{};
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return 0;
  fmt->interrupt_callback.callback = interrupted;
  fmt->interrupt_callback.opaque = &deadline_ns;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  std::string url = std::string("file:") + path;
  int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);  // frees fmt on failure
  av_dict_free(&opts);
  if (rc < 0) return 0;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return 0;
  }
  bool video = false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    out->width = par->width;
    out->height = par->height;
    std::snprintf(out->codec, sizeof out->codec, "%s", avcodec_get_name(par->codec_id));
    video = true;
    break;
  }
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    out->duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&fmt);
  return video || out->duration != 0 ? 1 : 0;
}

}  // namespace zar::media::native
