// Probes: the container and stream facts of one input, as the engine's probe reply
// carries them.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/ffversion.h>
}

#include <cstdio>
#include <string>
#include <vector>

#include "clipvm/native/engine.h"
#include "clipvm/native/io.h"

namespace zar::clipvm::native {
namespace {

struct dictView {
  std::vector<zar_clipvm_kv> items;
  explicit dictView(const AVDictionary* d) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) items.push_back({e->key, e->value});
  }
  zar_clipvm_dict view() const { return {items.data(), items.size()}; }
};

double seconds(int64_t t, AVRational tb) { return t == AV_NOPTS_VALUE ? 0 : double(t) * av_q2d(tb); }

}  // namespace

const char* version() { return av_version_info(); }

int probe(const zar_clipvm_input* in, const zar_clipvm_io* io, const zar_clipvm_probe_sink* sink, char* err,
          size_t errlen) {
  LogToJob log(io);
  InputFile input;
  std::string why;
  if (!input.Open(in, io, &why)) {
    if (io->stopped(io->opaque)) return ZAR_CLIPVM_STOPPED;
    std::snprintf(err, errlen, "%s", why.c_str());
    return ZAR_CLIPVM_FAILED;
  }
  AVFormatContext* ic = input.ctx();
  dictView tags(ic->metadata);
  double duration = ic->duration == AV_NOPTS_VALUE || ic->duration < 0 ? 0 : double(ic->duration) / AV_TIME_BASE;
  double start = ic->start_time == AV_NOPTS_VALUE ? 0 : double(ic->start_time) / AV_TIME_BASE;
  sink->format(sink->opaque, ic->iformat->name, duration, start, tags.view());
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const char* type = av_get_media_type_string(par->codec_type);
    const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
    std::vector<const char*> disposition;
    for (int bit = 0; bit < 31; ++bit) {
      if (st->disposition & (1 << bit)) {
        if (const char* name = av_disposition_to_string(1 << bit)) disposition.push_back(name);
      }
    }
    dictView stags(st->metadata);
    zar_clipvm_probe_stream s{};
    s.index = st->index;
    s.type = type ? type : "unknown";
    s.codec = par->codec_id == AV_CODEC_ID_NONE ? "" : avcodec_get_name(par->codec_id);
    s.width = par->width;
    s.height = par->height;
    s.sample_rate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    s.language = lang ? lang->value : "";
    s.disposition = {disposition.data(), disposition.size()};
    s.tags = stags.view();
    sink->stream(sink->opaque, &s);
  }
  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    const AVDictionaryEntry* title = av_dict_get(ch->metadata, "title", nullptr, 0);
    sink->chapter(sink->opaque, seconds(ch->start, ch->time_base), seconds(ch->end, ch->time_base),
                  title ? title->value : "");
  }
  return ZAR_CLIPVM_OK;
}

}  // namespace zar::clipvm::native
