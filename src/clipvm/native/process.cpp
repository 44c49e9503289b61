// Processing jobs: inputs decoded or copied, one filter graph whose pads the outputs
// map, encoders and muxers writing into the job's tree. Pictures and sound pass
// through the graph; "N:spec" map entries copy streams (or, with an encoder named,
// go through an implicit pass-through chain of the graph).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipvm/native/engine.h"
#include "clipvm/native/io.h"

namespace zar::clipvm::native {
namespace {

// Every step returns false once it has recorded why in Job::err_; TRY passes that on.
#define TRY(expr)          \
  do {                     \
    if (!(expr)) return false; \
  } while (0)

struct FrameDel {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDel {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDel>;

// Filters that open files, devices, sockets or plugins by themselves (a media source,
// subtitle and font files, command and statistics files, models, LADSPA/LV2/frei0r
// plugins, ZeroMQ), past the job's file system; a graph naming one is refused.
constexpr const char* kRefusedFilters =
    "movie,amovie,subtitles,ass,drawtext,zmq,azmq,sendcmd,asendcmd,ladspa,lv2,frei0r,frei0r_src,lut3d,lut1d,"
    "find_rect,cover_rect,removelogo,signature,vidstabdetect,vidstabtransform,ocr,metadata,ametadata,psnr,ssim,"
    "vmafmotion,libvmaf,firequalizer,arnndn,sofalizer,asr,dnn_processing,dnn_classify,dnn_detect,sr,derain,"
    "lensfun,coreimage,coreimagesrc,openclsrc,program_opencl";
using PacketPtr = std::unique_ptr<AVPacket, PacketDel>;

std::string str(const char* s) { return s ? s : ""; }

// The first filter of text that kRefusedFilters names, or "". Reads the graph the
// way libavfilter's parser does (labels, name, '=' and quoted or escaped options),
// because parsing the graph already initialises its filters, and a media source opens
// its file right then.
std::string refusedFilter(const std::string& text) {
  constexpr const char* kSpace = " \n\t\r";
  const char* p = text.c_str();
  auto skipLabels = [&p, kSpace] {
    p += std::strspn(p, kSpace);
    while (*p == '[') {
      const char* close = std::strchr(p, ']');
      p = close ? close + 1 : p + std::strlen(p);
      p += std::strspn(p, kSpace);
    }
  };
  while (*p) {
    skipLabels();
    char* name = av_get_token(&p, "=,;[");
    std::string filter = name ? name : "";
    av_free(name);
    filter = filter.substr(0, filter.find('@'));
    if (!filter.empty() && av_match_list(filter.c_str(), kRefusedFilters, ',') > 0) return filter;
    if (*p == '=') {
      ++p;
      av_free(av_get_token(&p, "[],;"));
    }
    skipLabels();
    if (*p != ',' && *p != ';') break;
    ++p;
  }
  return {};
}

struct OutStream;

struct InStream {
  AVStream* st = nullptr;
  AVCodecContext* dec = nullptr;
  std::vector<AVFilterContext*> srcs;  // one buffer source per graph input fed by this stream
  std::vector<bool> src_open;
  std::vector<OutStream*> copies;
  // Set when the input converts its pictures itself (see convertAtSources).
  SwsContext* sws = nullptr;
  AVPixelFormat convert_to = AV_PIX_FMT_NONE;
  bool threaded = false;  // sws converts bands on several threads (see sourceScaler)
};

struct InFile {
  std::unique_ptr<InputFile> file;
  std::vector<InStream> streams;
  int64_t offset = 0;  // AV_TIME_BASE units added to every timestamp
  bool accurate = false;
  bool eof = false;
  int64_t last_us = std::numeric_limits<int64_t>::min();
};

struct OutStream {
  size_t out = 0;
  AVStream* st = nullptr;
  AVCodecContext* enc = nullptr;
  const AVCodec* codec = nullptr;
  AVFilterContext* sink = nullptr;
  InStream* copy_from = nullptr;
  bool done = false;
  bool flushed = false;
  int64_t last_dts = AV_NOPTS_VALUE;  // of the last packet written, in st->time_base
};

struct OutFile {
  std::unique_ptr<OutputFile> file;
  double limit = 0;  // seconds of the output timeline; 0: none
};

// A pad of the graph that an output map entry names.
struct PadUse {
  OutStream* stream;  // made when the map entry was read, so streams keep map order
  std::string label;
};

class Job {
 public:
  Job(const zar_clipvm_job* job, const zar_clipvm_io* io) : job_(job), io_(io) {}
  ~Job() {
    for (auto& f : ins_)
      for (auto& s : f.streams) {
        avcodec_free_context(&s.dec);
        sws_freeContext(s.sws);
      }
    for (auto& s : outs_) avcodec_free_context(&s->enc);
    avfilter_graph_free(&graph_);
  }

  int Run() {
    bool ok = openInputs() && openOutputs() && buildGraph() && openEncoders() && writeHeaders() && loop() && finish();
    if (stopped()) return ZAR_CLIPVM_STOPPED;
    if (ok) return ZAR_CLIPVM_OK;
    diag("ffmpeg: " + err_ + "\n");
    return ZAR_CLIPVM_FAILED;
  }

 private:
  bool fail(const std::string& text) {
    err_ = text;
    return false;
  }
  bool check(int rc, const std::string& what) { return rc >= 0 || fail(what + ": " + avError(rc)); }
  void diag(const std::string& s) { io_->diag(io_->opaque, s.data(), s.size()); }
  bool stopped() const { return io_->stopped(io_->opaque) != 0; }

  bool openInputs() {
    bool copy_ts = false;
    for (size_t i = 0; i < job_->n_outputs; ++i) copy_ts = copy_ts || job_->outputs[i].copy_ts;
    for (size_t i = 0; i < job_->n_inputs; ++i) {
      const zar_clipvm_input& in = job_->inputs[i];
      InFile f;
      f.file = std::make_unique<InputFile>();
      std::string err;
      if (!f.file->Open(&in, io_, &err, true)) return fail("input " + std::to_string(i) + ": " + err);
      AVFormatContext* ic = f.file->ctx();
      int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
      if (in.has_seek) {
        int64_t ts = start + int64_t(std::llround(in.seek_start * AV_TIME_BASE));
        // The keyframe at or before the point; an accurate seek then drops what
        // decodes before it.
        int rc = avformat_seek_file(ic, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0);
        if (rc < 0) diag("ffmpeg: input " + std::to_string(i) + ": seek: " + avError(rc) + "\n");
        f.offset = -ts;
        f.accurate = in.seek_accurate != 0;
      } else {
        f.offset = -start;
      }
      if (copy_ts) f.offset = 0;
      f.streams.resize(ic->nb_streams);
      for (unsigned s = 0; s < ic->nb_streams; ++s) {
        f.streams[s].st = ic->streams[s];
        ic->streams[s]->discard = AVDISCARD_ALL;  // until something uses it
      }
      ins_.push_back(std::move(f));
    }
    return true;
  }

  bool openOutputs() {
    for (size_t i = 0; i < job_->n_outputs; ++i) {
      const zar_clipvm_output& o = job_->outputs[i];
      OutFile f;
      f.file = std::make_unique<OutputFile>();
      std::string err;
      if (!f.file->Open(o.path, o.format, io_, &err)) return fail(err);
      f.limit = o.duration > 0 ? o.duration : o.end;
      if (o.bitstream_filters.n > 0) return fail(std::string("output \"") + o.path + "\": bitstream filters are not supported");
      if (o.chapters && o.chapters[0]) return fail(std::string("output \"") + o.path + "\": chapters are not supported");
      outfiles_.push_back(std::move(f));
    }
    return true;
  }

  // The encoder an output names for a media type; "" lets the muxer choose.
  std::string codecName(size_t out, AVMediaType type) const {
    const zar_clipvm_output& o = job_->outputs[out];
    switch (type) {
      case AVMEDIA_TYPE_VIDEO: return str(o.video_codec);
      case AVMEDIA_TYPE_AUDIO: return str(o.audio_codec);
      case AVMEDIA_TYPE_SUBTITLE: return str(o.subtitle_codec);
      default: return "copy";
    }
  }

  bool encoderFor(size_t out, AVMediaType type, const AVCodec** codec) {
    std::string name = codecName(out, type);
    AVFormatContext* oc = outfiles_[out].file->ctx();
    const AVCodec* c = nullptr;
    if (name.empty()) {
      AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
      c = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    } else {
      c = avcodec_find_encoder_by_name(name.c_str());
    }
    if (!c || c->type != type) return fail("output \"" + std::string(oc->url) + "\": no encoder \"" + name + "\"");
    *codec = c;
    return true;
  }

  // Entries "N" or "N:spec" name streams of input N.
  bool selectStreams(const std::string& entry, std::vector<InStream*>* out) {
    size_t colon = entry.find(':');
    std::string num = entry.substr(0, colon);
    std::string spec = colon == std::string::npos ? "" : entry.substr(colon + 1);
    char* end = nullptr;
    long n = std::strtol(num.c_str(), &end, 10);
    if (num.empty() || *end || n < 0 || size_t(n) >= ins_.size()) return fail("map \"" + entry + "\": no such input");
    out->clear();
    InFile& f = ins_[size_t(n)];
    for (auto& s : f.streams) {
      int m = avformat_match_stream_specifier(f.file->ctx(), s.st, spec.c_str());
      if (m < 0) return fail("map \"" + entry + "\": invalid stream specifier");
      if (m > 0) out->push_back(&s);
    }
    return true;
  }

  bool streamForPad(const std::string& label, AVMediaType type, InStream** found) {
    if (label.empty()) {
      for (auto& f : ins_)
        for (auto& s : f.streams)
          if (s.st->codecpar->codec_type == type) {
            *found = &s;
            return true;
          }
      return fail(std::string("no input stream for an unlabeled ") + av_get_media_type_string(type) + " input of the graph");
    }
    std::vector<InStream*> streams;
    TRY(selectStreams(label, &streams));
    for (InStream* s : streams) {
      if (s->st->codecpar->codec_type == type) {
        *found = s;
        return true;
      }
    }
    return fail("graph input [" + label + "] matches no " + av_get_media_type_string(type) + " stream");
  }

  bool openDecoder(InStream& s) {
    if (s.dec) return true;
    const AVCodec* c = avcodec_find_decoder(s.st->codecpar->codec_id);
    if (!c) return fail(std::string("no decoder for ") + avcodec_get_name(s.st->codecpar->codec_id));
    s.dec = avcodec_alloc_context3(c);
    if (!s.dec) return fail("out of memory");
    TRY(check(avcodec_parameters_to_context(s.dec, s.st->codecpar), "decoder"));
    s.dec->pkt_timebase = s.st->time_base;
    s.dec->flags |= AV_CODEC_FLAG_BITEXACT;
    s.dec->thread_count = 0;  // as many as the machine has; decoding stays deterministic
    TRY(check(avcodec_open2(s.dec, c, nullptr), std::string("decoder ") + c->name));
    s.st->discard = AVDISCARD_DEFAULT;
    return true;
  }

  bool makeSource(InStream& s, const std::string& name, AVFilterContext** out) {
    TRY(openDecoder(s));
    char args[512];
    AVFilterContext* src = nullptr;
    AVRational tb = s.st->time_base;
    if (s.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
      AVRational sar = s.dec->sample_aspect_ratio.num ? s.dec->sample_aspect_ratio : AVRational{1, 1};
      AVRational fr = av_guess_frame_rate(ins_[0].file->ctx(), s.st, nullptr);
      const AVPixelFormat fmt = s.sws ? s.convert_to : s.dec->pix_fmt;
      std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", s.dec->width,
                    s.dec->height, int(fmt), tb.num, tb.den, sar.num, sar.den);
      std::string a = args;
      if (fr.num > 0 && fr.den > 0) a += ":frame_rate=" + std::to_string(fr.num) + "/" + std::to_string(fr.den);
      TRY(check(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), name.c_str(), a.c_str(), nullptr, graph_),
            "graph source"));
    } else {
      char layout[128] = {0};
      if (s.dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&s.dec->ch_layout, s.dec->ch_layout.nb_channels);
      av_channel_layout_describe(&s.dec->ch_layout, layout, sizeof layout);
      std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", tb.num, tb.den,
                    s.dec->sample_rate, av_get_sample_fmt_name(s.dec->sample_fmt), layout);
      TRY(check(avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), name.c_str(), args, nullptr, graph_),
            "graph source"));
    }
    s.srcs.push_back(src);
    s.src_open.push_back(true);
    *out = src;
    return true;
  }

  bool makeSink(OutStream& o, AVMediaType type, const std::string& name) {
    AVFilterContext* sink = nullptr;
    if (type == AVMEDIA_TYPE_VIDEO) {
      TRY(check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), name.c_str(), nullptr, nullptr, graph_),
            "graph sink"));
      if (o.codec->pix_fmts) {
        std::vector<int> fmts;
        for (const AVPixelFormat* p = o.codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) fmts.push_back(*p);
        TRY(check(av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(fmts.data()),
                             int(fmts.size() * sizeof(int)), AV_OPT_SEARCH_CHILDREN),
              "graph sink formats"));
      }
    } else {
      TRY(check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), name.c_str(), nullptr, nullptr, graph_),
            "graph sink"));
      if (o.codec->sample_fmts) {
        std::vector<int> fmts;
        for (const AVSampleFormat* p = o.codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p) fmts.push_back(*p);
        TRY(check(av_opt_set_bin(sink, "sample_fmts", reinterpret_cast<const uint8_t*>(fmts.data()),
                             int(fmts.size() * sizeof(int)), AV_OPT_SEARCH_CHILDREN),
              "graph sink formats"));
      }
      if (o.codec->supported_samplerates) {
        std::vector<int> rates;
        for (const int* p = o.codec->supported_samplerates; *p; ++p) rates.push_back(*p);
        TRY(check(av_opt_set_bin(sink, "sample_rates", reinterpret_cast<const uint8_t*>(rates.data()),
                             int(rates.size() * sizeof(int)), AV_OPT_SEARCH_CHILDREN),
              "graph sink rates"));
      }
    }
    o.sink = sink;
    return true;
  }

  bool newOutStream(size_t out, OutStream** made) {
    auto o = std::make_unique<OutStream>();
    o->out = out;
    o->st = avformat_new_stream(outfiles_[out].file->ctx(), nullptr);
    if (!o->st) return fail("out of memory");
    outs_.push_back(std::move(o));
    *made = outs_.back().get();
    return true;
  }

  bool buildGraph() {
    // Pass 1: stream entries that are encoded become pass-through chains of the graph.
    std::string graph_text = str(job_->filter);
    std::vector<PadUse> pads;
    int implicit = 0;
    for (size_t out = 0; out < job_->n_outputs; ++out) {
      const zar_clipvm_output& o = job_->outputs[out];
      for (size_t e = 0; e < o.map.n; ++e) {
        std::string entry = o.map.items[e];
        if (entry.starts_with("[")) {
          if (entry.size() < 3 || entry.back() != ']') return fail("map \"" + entry + "\": malformed pad name");
          OutStream* os = nullptr;
          TRY(newOutStream(out, &os));
          pads.push_back({os, entry.substr(1, entry.size() - 2)});
          continue;
        }
        std::vector<InStream*> selected;
        TRY(selectStreams(entry, &selected));
        for (InStream* s : selected) {
          AVMediaType type = s->st->codecpar->codec_type;
          std::string codec = codecName(out, type);
          bool encode = (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && codec != "copy";
          if (!encode) {
            if (type == AVMEDIA_TYPE_SUBTITLE && !codec.empty() && codec != "copy") {
              return fail("subtitle encoding is not supported (\"" + codec + "\")");
            }
            OutStream* os = nullptr;
            TRY(newOutStream(out, &os));
            os->copy_from = s;
            s->copies.push_back(os);
            continue;
          }
          std::string label = "zar_map" + std::to_string(implicit++);
          if (!graph_text.empty()) graph_text += ";";
          size_t file = 0;
          for (; file < ins_.size(); ++file) {
            if (&ins_[file].streams[0] <= s && s < &ins_[file].streams[0] + ins_[file].streams.size()) break;
          }
          graph_text += "[" + std::to_string(file) + ":" + std::to_string(s->st->index) + "]" +
                        (type == AVMEDIA_TYPE_VIDEO ? "null" : "anull") + "[" + label + "]";
          OutStream* os = nullptr;
          TRY(newOutStream(out, &os));
          pads.push_back({os, label});
        }
      }
    }
    if (graph_text.empty()) {
      if (outs_.empty()) return fail("the job maps no stream");
      return true;
    }
    TRY(configureGraph(graph_text, pads));
    return convertAtSources(graph_text, pads);
  }

  // Pass 2: the graph parsed, its inputs fed by buffer sources and its mapped outputs
  // by sinks, configured.
  bool configureGraph(const std::string& graph_text, const std::vector<PadUse>& pads) {
    if (std::string f = refusedFilter(graph_text); !f.empty()) return fail("filter \"" + f + "\" is not available");
    graph_ = avfilter_graph_alloc();
    if (!graph_) return fail("out of memory");
    graph_->nb_threads = 1;
    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    int rc = avfilter_graph_parse2(graph_, graph_text.c_str(), &ins, &outs);
    if (rc < 0) {
      avfilter_inout_free(&ins);
      avfilter_inout_free(&outs);
      return fail("filter graph: " + avError(rc));
    }
    std::unique_ptr<AVFilterInOut, void (*)(AVFilterInOut*)> ins_guard(ins, [](AVFilterInOut* p) { avfilter_inout_free(&p); });
    std::unique_ptr<AVFilterInOut, void (*)(AVFilterInOut*)> outs_guard(outs, [](AVFilterInOut* p) { avfilter_inout_free(&p); });
    // The same refusal on what was parsed, should the reading above ever differ.
    for (unsigned i = 0; i < graph_->nb_filters; ++i) {
      const char* name = graph_->filters[i]->filter->name;
      if (av_match_list(name, kRefusedFilters, ',') > 0) return fail(std::string("filter \"") + name + "\" is not available");
    }
    int n = 0;
    for (AVFilterInOut* cur = ins; cur; cur = cur->next) {
      AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
      InStream* s = nullptr;
      AVFilterContext* src = nullptr;
      TRY(streamForPad(str(cur->name), type, &s));
      TRY(makeSource(*s, "zar_in" + std::to_string(n++), &src));
      TRY(check(avfilter_link(src, 0, cur->filter_ctx, unsigned(cur->pad_idx)), "graph input"));
    }
    // Output pads in map order, so the streams of each output follow its map.
    std::vector<bool> used;
    for (AVFilterInOut* cur = outs; cur; cur = cur->next) used.push_back(false);
    for (const PadUse& p : pads) {
      size_t i = 0;
      AVFilterInOut* cur = outs;
      for (; cur; cur = cur->next, ++i) {
        if (str(cur->name) == p.label && !used[i]) break;
      }
      if (!cur) return fail("map \"[" + p.label + "]\": the graph has no such free output");
      used[i] = true;
      AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return fail("graph output [" + p.label + "] is neither video nor audio");
      OutStream& os = *p.stream;
      TRY(encoderFor(os.out, type, &os.codec));
      TRY(makeSink(os, type, "zar_out" + std::to_string(i)));
      TRY(check(avfilter_link(cur->filter_ctx, unsigned(cur->pad_idx), os.sink, 0), "graph output"));
    }
    for (size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) return fail("a graph output is not mapped to any output");
    }
    return check(avfilter_graph_config(graph_, nullptr), "filter graph");
  }

  // A raw picture taken in place whose graph begins with nothing but a conversion of
  // its pixel format at the same size is converted by the input itself, band by band,
  // each band's bytes given back to their owner once converted, so the picture and its
  // conversion are never both held whole; the graph is then built again over converted
  // pictures. The scaler is set up exactly as the graph's own would be, and a scaler
  // fed slices in order writes what it writes from the whole picture.
  bool convertAtSources(const std::string& graph_text, const std::vector<PadUse>& pads) {
    bool any = false;
    for (auto& f : ins_) {
      if (!f.file->InPlace()) continue;
      for (auto& s : f.streams) {
        if (s.srcs.size() != 1 || !s.copies.empty() || !s.dec || s.dec->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        AVFilterContext* src = s.srcs[0];
        if (src->nb_outputs != 1 || !src->outputs[0]) continue;
        if ((s.sws = sourceScaler(src->outputs[0], &s.threaded))) {
          s.convert_to = AVPixelFormat(src->outputs[0]->dst->outputs[0]->format);
          any = true;
        }
      }
    }
    if (!any) return true;
    avfilter_graph_free(&graph_);
    for (auto& f : ins_) {
      for (auto& s : f.streams) {
        s.srcs.clear();
        s.src_open.clear();
      }
    }
    for (auto& o : outs_) o->sink = nullptr;
    return configureGraph(graph_text, pads);
  }

  // The scaler of the conversion the graph inserted on link by itself (no options of
  // the job's), when it only changes the pixel format of a one-plane picture; null for
  // anything else. It converts on several threads (which write the same bytes as one)
  // when the picture's height lets it be received in bands: this scaler takes only whole
  // pictures or bands aligned to the chroma's rows, so a picture of, say, an odd height
  // over halved chroma is fed to one thread in slices instead.
  static SwsContext* sourceScaler(const AVFilterLink* link, bool* threaded) {
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (SwsContext* sws = newScaler(link, threads)) {
      if (threads > 1 && link->h % int(sws_receive_slice_alignment(sws)) == 0) {
        *threaded = true;
        return sws;
      }
      sws_freeContext(sws);
    }
    *threaded = false;
    return newScaler(link, 1);
  }

  static SwsContext* newScaler(const AVFilterLink* link, int threads) {
    const AVFilterContext* conv = link->dst;
    if (std::strcmp(conv->filter->name, "scale") != 0 || std::strncmp(conv->name, "auto_scale", 10) != 0 ||
        conv->nb_outputs != 1 || !conv->outputs[0]) {
      return nullptr;
    }
    const AVFilterLink* out = conv->outputs[0];
    const AVPixFmtDescriptor* from = av_pix_fmt_desc_get(AVPixelFormat(link->format));
    if (!from || out->w != link->w || out->h != link->h || out->format == link->format ||
        av_pix_fmt_count_planes(AVPixelFormat(link->format)) != 1 || (from->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))) {
      return nullptr;
    }
    void* opts = conv->priv;
    uint8_t* flags = nullptr;
    int64_t interl = 0, in_range = 0, out_range = 0, in_h = 0, in_v = 0, out_h = 0, out_v = 0;
    double param0 = 0, param1 = 0;
    if (av_opt_get(opts, "flags", 0, &flags) < 0) return nullptr;
    std::string flag_text = str(reinterpret_cast<const char*>(flags));
    av_free(flags);
    if (av_opt_get_int(opts, "interl", 0, &interl) < 0 || interl != 0 || av_opt_get_int(opts, "in_range", 0, &in_range) < 0 ||
        av_opt_get_int(opts, "out_range", 0, &out_range) < 0 || av_opt_get_int(opts, "in_h_chr_pos", 0, &in_h) < 0 ||
        av_opt_get_int(opts, "in_v_chr_pos", 0, &in_v) < 0 || av_opt_get_int(opts, "out_h_chr_pos", 0, &out_h) < 0 ||
        av_opt_get_int(opts, "out_v_chr_pos", 0, &out_v) < 0 || av_opt_get_double(opts, "param0", 0, &param0) < 0 ||
        av_opt_get_double(opts, "param1", 0, &param1) < 0) {
      return nullptr;
    }
    SwsContext* sws = sws_alloc_context();
    if (!sws) return nullptr;
    // MPEG-2's chroma siting for 4:2:0 when none is given, as the scale filter does.
    if (link->format == AV_PIX_FMT_YUV420P && in_v == -513) in_v = 128;
    if (out->format == AV_PIX_FMT_YUV420P && out_v == -513) out_v = 128;
    bool ok = av_opt_set_int(sws, "srcw", link->w, 0) >= 0 && av_opt_set_int(sws, "srch", link->h, 0) >= 0 &&
              av_opt_set_int(sws, "src_format", link->format, 0) >= 0 && av_opt_set_int(sws, "dstw", out->w, 0) >= 0 &&
              av_opt_set_int(sws, "dsth", out->h, 0) >= 0 && av_opt_set_int(sws, "dst_format", out->format, 0) >= 0 &&
              (flag_text.empty() || av_opt_set(sws, "sws_flags", flag_text.c_str(), 0) >= 0) &&
              av_opt_set_double(sws, "param0", param0, 0) >= 0 && av_opt_set_double(sws, "param1", param1, 0) >= 0 &&
              av_opt_set_int(sws, "threads", threads, 0) >= 0 &&
              (in_range == AVCOL_RANGE_UNSPECIFIED || av_opt_set_int(sws, "src_range", in_range == AVCOL_RANGE_JPEG, 0) >= 0) &&
              (out_range == AVCOL_RANGE_UNSPECIFIED || av_opt_set_int(sws, "dst_range", out_range == AVCOL_RANGE_JPEG, 0) >= 0) &&
              av_opt_set_int(sws, "src_h_chr_pos", in_h, 0) >= 0 && av_opt_set_int(sws, "src_v_chr_pos", in_v, 0) >= 0 &&
              av_opt_set_int(sws, "dst_h_chr_pos", out_h, 0) >= 0 && av_opt_set_int(sws, "dst_v_chr_pos", out_v, 0) >= 0 &&
              sws_init_context(sws, nullptr, nullptr) >= 0;
    if (!ok) {
      sws_freeContext(sws);
      return nullptr;
    }
    return sws;
  }

  static void applyDict(AVDictionary** d, const zar_clipvm_dict& src) {
    for (size_t i = 0; i < src.n; ++i) av_dict_set(d, src.items[i].key, src.items[i].value, 0);
  }

  bool refuseLeftovers(AVDictionary* d, const std::string& what) {
    if (const AVDictionaryEntry* e = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
      std::string key = e->key;
      av_dict_free(&d);
      return fail(what + ": unknown option \"" + key + "\"");
    }
    av_dict_free(&d);
    return true;
  }

  bool openEncoders() {
    for (auto& up : outs_) {
      OutStream& o = *up;
      AVFormatContext* oc = outfiles_[o.out].file->ctx();
      const zar_clipvm_output& spec = job_->outputs[o.out];
      if (o.copy_from) {
        TRY(check(avcodec_parameters_copy(o.st->codecpar, o.copy_from->st->codecpar), "stream copy"));
        o.st->codecpar->codec_tag = 0;
        o.st->time_base = o.copy_from->st->time_base;
        o.st->disposition = o.copy_from->st->disposition;
        av_dict_copy(&o.st->metadata, o.copy_from->st->metadata, 0);
        o.copy_from->st->discard = AVDISCARD_DEFAULT;
        continue;
      }
      o.enc = avcodec_alloc_context3(o.codec);
      if (!o.enc) return fail("out of memory");
      AVDictionary* opts = nullptr;
      if (o.codec->type == AVMEDIA_TYPE_VIDEO) {
        o.enc->width = av_buffersink_get_w(o.sink);
        o.enc->height = av_buffersink_get_h(o.sink);
        o.enc->pix_fmt = AVPixelFormat(av_buffersink_get_format(o.sink));
        o.enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(o.sink);
        AVRational fr = av_buffersink_get_frame_rate(o.sink);
        o.enc->framerate = fr;
        o.enc->time_base = fr.num > 0 && fr.den > 0 ? av_inv_q(fr) : av_buffersink_get_time_base(o.sink);
        // Full-range JPEG pictures come out of the graph as plain YUV as often as not.
        if (o.codec->id == AV_CODEC_ID_MJPEG) o.enc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        applyDict(&opts, spec.video_options);
      } else {
        o.enc->sample_fmt = AVSampleFormat(av_buffersink_get_format(o.sink));
        o.enc->sample_rate = av_buffersink_get_sample_rate(o.sink);
        TRY(check(av_buffersink_get_ch_layout(o.sink, &o.enc->ch_layout), "channel layout"));
        o.enc->time_base = AVRational{1, o.enc->sample_rate};
        applyDict(&opts, spec.audio_options);
      }
      o.enc->flags |= AV_CODEC_FLAG_BITEXACT;
      if (oc->oformat->flags & AVFMT_GLOBALHEADER) o.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      int rc = avcodec_open2(o.enc, o.codec, &opts);
      if (rc < 0) {
        av_dict_free(&opts);
        TRY(check(rc, std::string("encoder ") + o.codec->name));
      }
      TRY(refuseLeftovers(opts, std::string("encoder ") + o.codec->name));
      if (o.codec->type == AVMEDIA_TYPE_AUDIO && !(o.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
          o.enc->frame_size > 0) {
        av_buffersink_set_frame_size(o.sink, unsigned(o.enc->frame_size));
      }
      TRY(check(avcodec_parameters_from_context(o.st->codecpar, o.enc), "encoder parameters"));
      o.st->time_base = o.enc->time_base;
    }
    return true;
  }

  bool writeHeaders() {
    for (size_t i = 0; i < outfiles_.size(); ++i) {
      const zar_clipvm_output& spec = job_->outputs[i];
      AVFormatContext* oc = outfiles_[i].file->ctx();
      if (oc->nb_streams == 0) return fail(std::string("output \"") + spec.path + "\" has no stream");
      applyDict(&oc->metadata, spec.metadata);
      for (size_t m = 0; m < spec.n_stream_metadata; ++m) {
        const zar_clipvm_stream_meta& sm = spec.stream_metadata[m];
        for (unsigned s = 0; s < oc->nb_streams; ++s) {
          int match = avformat_match_stream_specifier(oc, oc->streams[s], sm.spec);
          if (match < 0) return fail(std::string("stream metadata \"") + sm.spec + "\": invalid stream specifier");
          if (!match) continue;
          AVStream* st = oc->streams[s];
          if (sm.language && sm.language[0]) av_dict_set(&st->metadata, "language", sm.language, 0);
          applyDict(&st->metadata, sm.tags);
          if (sm.disposition.n > 0) st->disposition = 0;
          for (size_t d = 0; d < sm.disposition.n; ++d) {
            int flag = av_disposition_from_string(sm.disposition.items[d]);
            if (flag < 0) return fail(std::string("unknown disposition \"") + sm.disposition.items[d] + "\"");
            st->disposition |= flag;
          }
        }
      }
      AVDictionary* opts = nullptr;
      applyDict(&opts, spec.options);
      applyDict(&opts, spec.format_options);
      int rc = avformat_write_header(oc, &opts);
      if (rc < 0) {
        av_dict_free(&opts);
        TRY(check(rc, std::string("output \"") + spec.path + "\""));
      }
      TRY(refuseLeftovers(opts, std::string("output \"") + spec.path + "\""));
    }
    return true;
  }

  bool beyondLimit(const OutStream& o, int64_t ts, AVRational tb) const {
    double limit = outfiles_[o.out].limit;
    return limit > 0 && ts != AV_NOPTS_VALUE && double(ts) * av_q2d(tb) >= limit;
  }

  bool writePacket(OutStream& o, AVPacket* pkt) {
    pkt->stream_index = o.st->index;
    // Muxers refuse timestamps that go back (joined segments, damaged input): the
    // packet is moved just past the previous one instead.
    if (pkt->dts != AV_NOPTS_VALUE) {
      if (o.last_dts != AV_NOPTS_VALUE && pkt->dts <= o.last_dts) {
        int64_t fixed = o.last_dts + 1;
        if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < fixed) pkt->pts = fixed;
        pkt->dts = fixed;
      }
      o.last_dts = pkt->dts;
    }
    int rc = av_interleaved_write_frame(outfiles_[o.out].file->ctx(), pkt);
    return check(rc, std::string("output \"") + outfiles_[o.out].file->ctx()->url + "\"");
  }

  bool drainEncoder(OutStream& o) {
    PacketPtr pkt(av_packet_alloc());
    while (true) {
      int rc = avcodec_receive_packet(o.enc, pkt.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      TRY(check(rc, std::string("encoder ") + o.codec->name));
      av_packet_rescale_ts(pkt.get(), o.enc->time_base, o.st->time_base);
      TRY(writePacket(o, pkt.get()));
    }
  }

  bool endStream(OutStream& o) {
    o.done = true;
    if (o.enc && !o.flushed) {
      o.flushed = true;
      TRY(check(avcodec_send_frame(o.enc, nullptr), std::string("encoder ") + o.codec->name));
      TRY(drainEncoder(o));
    }
    return true;
  }

  bool drainSinks() {
    FramePtr frame(av_frame_alloc());
    for (auto& up : outs_) {
      OutStream& o = *up;
      if (!o.sink || o.done) continue;
      while (true) {
        int rc = av_buffersink_get_frame(o.sink, frame.get());
        if (rc == AVERROR(EAGAIN)) break;
        if (rc == AVERROR_EOF) {
          TRY(endStream(o));
          break;
        }
        TRY(check(rc, "filter graph"));
        AVRational tb = av_buffersink_get_time_base(o.sink);
        if (beyondLimit(o, frame->pts, tb)) {
          av_frame_unref(frame.get());
          TRY(endStream(o));
          break;
        }
        if (frame->pts != AV_NOPTS_VALUE) frame->pts = av_rescale_q(frame->pts, tb, o.enc->time_base);
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        rc = avcodec_send_frame(o.enc, frame.get());
        av_frame_unref(frame.get());
        TRY(check(rc, std::string("encoder ") + o.codec->name));
        TRY(drainEncoder(o));
      }
    }
    return true;
  }

  bool pushFrame(InFile& f, InStream& s, AVFrame* frame) {
    frame->pts = frame->best_effort_timestamp;
    if (frame->pts != AV_NOPTS_VALUE) {
      frame->pts += av_rescale_q(f.offset, AV_TIME_BASE_Q, s.st->time_base);
      if (f.accurate && frame->pts < 0) return true;
    }
    for (size_t i = 0; i < s.srcs.size(); ++i) {
      if (!s.src_open[i]) continue;
      int rc = av_buffersrc_add_frame_flags(s.srcs[i], frame, AV_BUFFERSRC_FLAG_KEEP_REF);
      if (rc == AVERROR_EOF) {
        s.src_open[i] = false;
        continue;
      }
      TRY(check(rc, "filter graph"));
    }
    return true;
  }

  bool decode(InFile& f, InStream& s, AVPacket* pkt) {
    int rc = avcodec_send_packet(s.dec, pkt);
    if (rc < 0 && rc != AVERROR_EOF) {
      // A damaged packet costs its picture, not the job.
      if (pkt) return true;
      TRY(check(rc, "decoder"));
    }
    FramePtr frame(av_frame_alloc());
    while (true) {
      rc = avcodec_receive_frame(s.dec, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) break;
      bool ok = pushFrame(f, s, frame.get());
      av_frame_unref(frame.get());
      TRY(ok);
    }
    return true;
  }

  // One picture of an input that converts its own pictures (see convertAtSources),
  // band by band, each band's bytes let go once converted.
  bool convert(InFile& f, InStream& s, AVPacket* pkt) {
    constexpr int kBand = 64;  // rows: a mebibyte of a wide picture
    const AVPixelFormat from = AVPixelFormat(s.st->codecpar->format);
    const int w = s.st->codecpar->width, h = s.st->codecpar->height;
    const int need = av_image_get_buffer_size(from, w, h, 1);
    // A short piece is the decoder's to refuse, as for every other input.
    if (need < 0 || pkt->size < need) return decode(f, s, pkt);
    const int stride = av_image_get_linesize(from, w, 0);
    FramePtr frame(av_frame_alloc());
    if (!frame) return fail("out of memory");
    frame->format = s.convert_to;
    frame->width = w;
    frame->height = h;
    TRY(check(av_frame_get_buffer(frame.get(), 0), "conversion"));
    const size_t start = size_t(pkt->pos);
    if (s.threaded) {
      TRY(convertThreaded(f, s, pkt, frame.get(), stride));
    } else {
      for (int y = 0; y < h; y += kBand) {
        const int n = std::min(kBand, h - y);
        const uint8_t* rows[4] = {pkt->data + size_t(y) * size_t(stride), nullptr, nullptr, nullptr};
        const int strides[4] = {stride, 0, 0, 0};
        if (sws_scale(s.sws, rows, strides, y, n, frame->data, frame->linesize) < 0) return fail("conversion failed");
        // Slices are taken in: what they need of a band is kept inside the scaler.
        f.file->DoneBefore(pkt, start + size_t(y + n) * size_t(stride));
      }
    }
    // What the raw video decoder gives with its picture.
    frame->pts = frame->best_effort_timestamp = pkt->pts;
    frame->pkt_dts = pkt->dts;
    frame->key_frame = 1;
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->sample_aspect_ratio = s.dec->sample_aspect_ratio;
    return pushFrame(f, s, frame.get());
  }

  // The whole picture given to the scaler at once and its result taken in bands, each
  // on the scaler's threads; a band's filters reach back a few rows where the chroma is
  // halved, so the rows go back one band behind.
  bool convertThreaded(InFile& f, InStream& s, AVPacket* pkt, AVFrame* frame, int stride) {
    constexpr int kBand = 256;  // rows: enough for each thread to outweigh waking it
    const int h = frame->height;
    FramePtr src(av_frame_alloc());
    if (!src) return fail("out of memory");
    src->format = s.st->codecpar->format;
    src->width = frame->width;
    src->height = h;
    src->data[0] = pkt->data;
    src->linesize[0] = stride;
    src->buf[0] = av_buffer_ref(pkt->buf);
    if (!src->buf[0]) return fail("out of memory");
    TRY(check(sws_frame_start(s.sws, frame, src.get()), "conversion"));
    bool ok = check(sws_send_slice(s.sws, 0, unsigned(h)), "conversion");
    const size_t start = size_t(pkt->pos);
    for (int y = 0; ok && y < h; y += kBand) {
      ok = check(sws_receive_slice(s.sws, unsigned(y), unsigned(std::min(kBand, h - y))), "conversion");
      if (ok) f.file->DoneBefore(pkt, start + size_t(y) * size_t(stride));
    }
    sws_frame_end(s.sws);
    if (ok) f.file->DoneBefore(pkt, start + size_t(h) * size_t(stride));
    return ok;
  }

  bool closeInput(InFile& f) {
    f.eof = true;
    for (auto& s : f.streams) {
      if (s.dec) TRY(decode(f, s, nullptr));
      for (size_t i = 0; i < s.srcs.size(); ++i) {
        if (!s.src_open[i]) continue;
        s.src_open[i] = false;
        TRY(check(av_buffersrc_add_frame_flags(s.srcs[i], nullptr, 0), "filter graph"));
      }
      for (OutStream* o : s.copies) o->done = true;
    }
    return drainSinks();
  }

  // Whether anything still wants data from f.
  bool wanted(const InFile& f) const {
    for (const auto& s : f.streams) {
      for (bool open : s.src_open)
        if (open) return true;
      for (const OutStream* o : s.copies)
        if (!o->done) return true;
    }
    return false;
  }

  bool allDone() const {
    for (const auto& o : outs_)
      if (!o->done) return false;
    return true;
  }

  bool loop() {
    PacketPtr pkt(av_packet_alloc());
    while (!allDone()) {
      if (stopped()) return fail("stopped");
      InFile* next = nullptr;
      for (auto& f : ins_) {
        if (f.eof) continue;
        if (!wanted(f)) {
          TRY(closeInput(f));
          continue;
        }
        if (!next || f.last_us < next->last_us) next = &f;
      }
      if (!next) break;
      int rc = next->file->InPlace() ? next->file->ReadInPlace(pkt.get()) : av_read_frame(next->file->ctx(), pkt.get());
      if (rc == AVERROR_EOF || (rc < 0 && next->file->ctx()->pb && avio_feof(next->file->ctx()->pb))) {
        TRY(closeInput(*next));
        continue;
      }
      if (stopped()) return fail("stopped");
      TRY(check(rc, "read"));
      InStream& s = next->streams[size_t(pkt->stream_index)];
      int64_t shift = av_rescale_q(next->offset, AV_TIME_BASE_Q, s.st->time_base);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
      if (pkt->dts != AV_NOPTS_VALUE) {
        pkt->dts += shift;
        next->last_us = av_rescale_q(pkt->dts, s.st->time_base, AV_TIME_BASE_Q);
      }
      for (OutStream* o : s.copies) {
        if (o->done) continue;
        if (beyondLimit(*o, pkt->pts, s.st->time_base)) {
          o->done = true;
          continue;
        }
        PacketPtr copy(av_packet_clone(pkt.get()));
        if (!copy) return fail("out of memory");
        av_packet_rescale_ts(copy.get(), s.st->time_base, o->st->time_base);
        copy->pos = -1;
        TRY(writePacket(*o, copy.get()));
      }
      bool ok = !s.dec || (s.sws ? convert(*next, s, pkt.get()) : decode(*next, s, pkt.get()));
      // Let go of the packet before the encoders run: a picture taken in place goes
      // back to the job as soon as the graph has converted it.
      av_packet_unref(pkt.get());
      TRY(ok);
      if (s.dec) TRY(drainSinks());
    }
    return true;
  }

  bool finish() {
    for (auto& f : ins_) {
      if (!f.eof) TRY(closeInput(f));
    }
    for (auto& o : outs_) TRY(endStream(*o));
    for (auto& f : outfiles_) {
      std::string err;
      if (!f.file->Finish(&err)) return fail(err);
    }
    return true;
  }

  const zar_clipvm_job* job_;
  const zar_clipvm_io* io_;
  std::vector<InFile> ins_;
  std::vector<OutFile> outfiles_;
  std::vector<std::unique_ptr<OutStream>> outs_;
  AVFilterGraph* graph_ = nullptr;
  std::string err_;  // why the first failing step failed
};

}  // namespace

int process(const zar_clipvm_job* job, const zar_clipvm_io* io) {
  LogToJob log(io);
  Job j(job, io);
  return j.Run();
}

}  // namespace zar::clipvm::native
