#include "clipvm/native/io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace zar::clipvm::native {
namespace {

constexpr int kBufferSize = 64 * 1024;

// Demuxers that read only their own input stream. Left out on purpose: playlists and
// manifests (hls, dash), concat and ffconcat, image2 (file-name patterns), lavfi
// (its movie source opens files), sdp/rtp/rtsp and every other network demuxer.
constexpr const char* kDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,mpegvideo,flv,ogg,wav,w64,mp3,flac,aac,ac3,eac3,"
    "dts,truehd,asf,h264,hevc,m4v,ivf,obu,rawvideo,yuv4mpegpipe,gif,apng,mjpeg,jpeg_pipe,png_pipe,webp_pipe,"
    "bmp_pipe,tiff_pipe,gif_pipe,j2k_pipe,psd_pipe,qoi_pipe,dpx_pipe,exr_pipe,pcx_pipe,sgi_pipe,aiff,caf,wv,"
    "amr,dv,mxf,nut,au,ape,tta,srt,ass,webvtt";
// Muxers that write one file, or an image sequence inside the job's tree.
constexpr const char* kMuxers =
    "mp4,mov,ipod,ismv,matroska,webm,ogg,oga,opus,mp3,wav,flac,adts,avi,mpegts,mpeg,vob,image2,image2pipe,gif,"
    "apng,webp,mjpeg,null,ac3,eac3,aiff,caf,flv,ivf,nut,srt,webvtt,ass";

int64_t errnoToAv(int64_t r) { return r < 0 ? AVERROR(int(-r)) : r; }

// A write context over one job file; opaque is the owning writeTarget.
struct writeTarget {
  const zar_clipvm_io* io;
  int64_t h;
};

int writePacket(void* opaque, uint8_t* buf, int n) {
  auto* t = static_cast<writeTarget*>(opaque);
  size_t done = 0;
  while (done < size_t(n)) {
    int64_t w = t->io->write(t->io->opaque, t->h, buf + done, size_t(n) - done);
    if (w <= 0) return w < 0 ? int(errnoToAv(w)) : AVERROR(EIO);
    done += size_t(w);
  }
  return n;
}

int64_t writeSeek(void* opaque, int64_t off, int whence) {
  auto* t = static_cast<writeTarget*>(opaque);
  if (whence & AVSEEK_SIZE) return errnoToAv(t->io->size(t->io->opaque, t->h));
  return errnoToAv(t->io->seek(t->io->opaque, t->h, off, whence & ~AVSEEK_FORCE));
}

AVIOContext* openWriter(const zar_clipvm_io* io, const char* path, int* averr) {
  int64_t h = io->open(io->opaque, path, 1);
  if (h < 0) {
    *averr = int(errnoToAv(h));
    return nullptr;
  }
  auto* t = new writeTarget{io, h};
  auto* buf = static_cast<unsigned char*>(av_malloc(kBufferSize));
  AVIOContext* pb = buf ? avio_alloc_context(buf, kBufferSize, 1, t, nullptr, writePacket, writeSeek) : nullptr;
  if (!pb) {
    av_free(buf);
    io->close(io->opaque, h);
    delete t;
    *averr = AVERROR(ENOMEM);
  }
  return pb;
}

void closeWriter(AVIOContext** pb) {
  if (!*pb) return;
  avio_flush(*pb);
  auto* t = static_cast<writeTarget*>((*pb)->opaque);
  t->io->close(t->io->opaque, t->h);
  delete t;
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

// Nested opens of a demuxer (playlists, references to other files) are refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  (void)url;
  return AVERROR(EPERM);
}

int refuseClose(AVFormatContext*, AVIOContext*) { return 0; }

// The muxer's own opens (one per picture of an image sequence) write into the tree.
int outputOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  if (!(flags & AVIO_FLAG_WRITE) || (flags & AVIO_FLAG_READ)) return AVERROR(EPERM);
  auto* io = static_cast<const zar_clipvm_io*>(s->opaque);
  int err = 0;
  *pb = openWriter(io, url, &err);
  return *pb ? 0 : err;
}

int outputClose(AVFormatContext*, AVIOContext* pb) {
  closeWriter(&pb);
  return 0;
}

}  // namespace

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

namespace {

thread_local const zar_clipvm_io* logTarget = nullptr;

void logLine(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_ERROR || !logTarget) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
  logTarget->diag(logTarget->opaque, line, std::strlen(line));
}

}  // namespace

LogToJob::LogToJob(const zar_clipvm_io* io) : outer_(logTarget) {
  // The libraries log to the process's stderr by default, which would garble the
  // console and mix jobs; installing the hook is idempotent.
  static const bool installed = [] {
    av_log_set_callback(logLine);
    return true;
  }();
  (void)installed;
  // Once the hook is in place nothing reaches the process's stderr, whatever the
  // level; errors are the level the diagnostics want.
  av_log_set_level(AV_LOG_ERROR);
  logTarget = io;
}

LogToJob::~LogToJob() { logTarget = outer_; }

int stoppedCallback(void* opaque) {
  auto* io = static_cast<const zar_clipvm_io*>(opaque);
  return io->stopped(io->opaque) ? 1 : 0;
}

// The bytes of one path, or of several read one after another, as one stream.
struct InputFile::Source {
  const zar_clipvm_io* io = nullptr;
  std::vector<int64_t> handles;
  std::vector<int64_t> sizes;
  size_t cur = 0;
  int64_t pos = 0;  // within the whole stream
  std::string name;  // the first path, for messages

  ~Source() {
    for (int64_t h : handles) io->close(io->opaque, h);
  }

  int64_t total() const {
    int64_t t = 0;
    for (int64_t s : sizes) t += s;
    return t;
  }

  static int read(void* opaque, uint8_t* buf, int n) {
    auto* s = static_cast<Source*>(opaque);
    while (s->cur < s->handles.size()) {
      int64_t r = s->io->read(s->io->opaque, s->handles[s->cur], buf, size_t(n));
      if (r < 0) return int(errnoToAv(r));
      if (r > 0) {
        s->pos += r;
        return int(r);
      }
      if (++s->cur < s->handles.size()) {
        int64_t z = s->io->seek(s->io->opaque, s->handles[s->cur], 0, SEEK_SET);
        if (z < 0) return int(errnoToAv(z));
      }
    }
    return AVERROR_EOF;
  }

  static int64_t seek(void* opaque, int64_t off, int whence) {
    auto* s = static_cast<Source*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return s->total();
    int64_t target = whence == SEEK_SET ? off : whence == SEEK_CUR ? s->pos + off : s->total() + off;
    if (target < 0 || target > s->total()) return AVERROR(EINVAL);
    size_t i = 0;
    int64_t base = 0;
    while (i + 1 < s->handles.size() && target >= base + s->sizes[i]) base += s->sizes[i++];
    int64_t r = s->io->seek(s->io->opaque, s->handles[i], target - base, SEEK_SET);
    if (r < 0) return errnoToAv(r);
    s->cur = i;
    s->pos = target;
    return target;
  }
};

InputFile::~InputFile() {
  av_buffer_unref(&whole_);
  avformat_close_input(&ic_);  // leaves pb_ alone: it is a custom context
  if (pb_) {
    av_freep(&pb_->buffer);
    avio_context_free(&pb_);
  }
  delete src_;
}

int InputFile::openWith(const char* name, const AVInputFormat* fmt, const zar_clipvm_input* in, std::string* err) {
  ic_ = avformat_alloc_context();
  if (!ic_) {
    *err = "out of memory";
    return AVERROR(ENOMEM);
  }
  ic_->pb = pb_;
  ic_->flags |= AVFMT_FLAG_CUSTOM_IO;
  ic_->interrupt_callback.callback = stoppedCallback;
  ic_->interrupt_callback.opaque = const_cast<zar_clipvm_io*>(src_->io);
  ic_->io_open = refuseOpen;
  ic_->io_close2 = refuseClose;
  ic_->format_whitelist = av_strdup(kDemuxers);
  // No protocol at all: every byte comes through pb_.
  ic_->protocol_whitelist = av_strdup("");
  AVDictionary* opts = nullptr;
  for (size_t i = 0; i < in->options.n; ++i) av_dict_set(&opts, in->options.items[i].key, in->options.items[i].value, 0);
  int rc = avformat_open_input(&ic_, name, fmt, &opts);  // frees ic_ on failure
  if (rc >= 0 && av_dict_count(opts) > 0) {
    *err = std::string("unknown input option \"") + av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)->key + "\"";
    rc = AVERROR_OPTION_NOT_FOUND;
  } else if (rc < 0) {
    *err = std::string(src_->name) + ": " + avError(rc);
  }
  av_dict_free(&opts);
  return rc;
}

bool InputFile::Open(const zar_clipvm_input* in, const zar_clipvm_io* io, std::string* err, bool decode) {
  src_ = new Source;
  src_->io = io;
  std::vector<std::string> paths;
  if (in->concat.n > 0) {
    for (size_t i = 0; i < in->concat.n; ++i) paths.emplace_back(in->concat.items[i]);
  } else {
    paths.emplace_back(in->path);
  }
  src_->name = paths.front();
  for (const std::string& p : paths) {
    int64_t h = io->open(io->opaque, p.c_str(), 0);
    if (h < 0) {
      *err = p + ": " + std::strerror(int(-h));
      return false;
    }
    src_->handles.push_back(h);
    int64_t size = io->size(io->opaque, h);
    src_->sizes.push_back(size < 0 ? 0 : size);
  }
  auto* buf = static_cast<unsigned char*>(av_malloc(kBufferSize));
  pb_ = buf ? avio_alloc_context(buf, kBufferSize, 0, src_, Source::read, nullptr, Source::seek) : nullptr;
  if (!pb_) {
    av_free(buf);
    *err = "out of memory";
    return false;
  }
  const AVInputFormat* fmt = nullptr;
  if (in->format && in->format[0]) {
    fmt = av_find_input_format(in->format);
    if (!fmt || av_match_list(fmt->name, kDemuxers, ',') <= 0) {
      *err = std::string("input format \"") + in->format + "\" is not available";
      return false;
    }
  }
  std::string name = paths.front();
  int rc = openWith(name.c_str(), fmt, in, err);
  if (rc == AVERROR(EINVAL) && !fmt) {
    // A name's extension can make a refused demuxer win the probe (image2 for ".jpg"
    // over jpeg_pipe); probing the content alone then finds an allowed one.
    std::string first = *err;
    if (avio_seek(pb_, 0, SEEK_SET) >= 0) rc = openWith("", nullptr, in, err);
    if (rc < 0) *err = first;
  }
  if (rc < 0) return false;
  if (decode && fmt && std::strcmp(fmt->name, "rawvideo") == 0) takeInPlace(in, io);
  if (in_place_) return true;
  rc = avformat_find_stream_info(ic_, nullptr);
  if (rc < 0) {
    *err = name + ": " + avError(rc);
    return false;
  }
  return true;
}

namespace {

// The file behind an in-place input's bytes, closed with their last reference.
struct heldFile {
  const zar_clipvm_io* io;
  int64_t h;
};

void closeHeld(void* opaque, uint8_t*) {
  auto* held = static_cast<heldFile*>(opaque);
  held->io->close(held->io->opaque, held->h);
  delete held;
}

}  // namespace

void InputFile::takeInPlace(const zar_clipvm_input* in, const zar_clipvm_io* io) {
  if (in->concat.n > 0 || in->has_seek || !io->in_place || src_->handles.size() != 1) return;
  AVStream* st = ic_->nb_streams == 1 ? ic_->streams[0] : nullptr;
  if (!st || ic_->packet_size == 0 || st->time_base.num <= 0 || st->time_base.den <= 0) return;
  size_t n = 0;
  const uint8_t* bytes = io->in_place(io->opaque, src_->handles[0], &n);
  if (!bytes || n > size_t(INT64_MAX)) return;
  auto* held = new heldFile{io, src_->handles[0]};
  // Read-only: the decoder's frame references these bytes and must never write them.
  whole_ = av_buffer_create(const_cast<uint8_t*>(bytes), n, closeHeld, held, AV_BUFFER_FLAG_READONLY);
  if (!whole_) {
    delete held;
    return;
  }
  io_ = io;
  held_ = src_->handles[0];
  src_->handles.clear();
  src_->sizes.clear();
  in_place_ = true;
  packet_size_ = int64_t(ic_->packet_size);
  // What reading the stream's information would settle for a raw picture sequence: one
  // picture per tick of the demuxer's time base, and the pixel format's tag.
  AVRational rate = av_inv_q(st->time_base);
  st->r_frame_rate = rate;
  st->avg_frame_rate = rate;
  ic_->start_time = 0;
  st->codecpar->codec_tag = avcodec_pix_fmt_to_codec_tag(AVPixelFormat(st->codecpar->format));
}

int InputFile::ReadInPlace(AVPacket* pkt) {
  const int64_t size = whole_ ? int64_t(whole_->size) : 0;
  if (pos_ >= size) return AVERROR_EOF;
  const int64_t n = std::min(packet_size_, size - pos_);
  pkt->buf = av_buffer_ref(whole_);
  if (!pkt->buf) return AVERROR(ENOMEM);
  pkt->data = whole_->data + pos_;
  pkt->size = int(n);
  pkt->pos = pos_;
  pkt->pts = pkt->dts = pos_ / packet_size_;
  pkt->duration = 1;
  pkt->stream_index = 0;
  pkt->flags = AV_PKT_FLAG_KEY | (n < packet_size_ ? AV_PKT_FLAG_CORRUPT : 0);
  pos_ += n;
  // The file closes as soon as the last picture's frame lets go of it.
  if (pos_ >= size) av_buffer_unref(&whole_);
  return 0;
}

void InputFile::DoneBefore(const AVPacket* pkt, size_t off) const {
  // The packet's reference keeps the file, and so held_, open.
  if (in_place_ && pkt && pkt->buf && io_->done_before) io_->done_before(io_->opaque, held_, off);
}

OutputFile::~OutputFile() {
  if (!oc_) return;
  if (!(oc_->oformat->flags & AVFMT_NOFILE)) closeWriter(&oc_->pb);
  avformat_free_context(oc_);
}

bool OutputFile::Open(const char* path, const char* format, const zar_clipvm_io* io, std::string* err) {
  io_ = io;
  int rc = avformat_alloc_output_context2(&oc_, nullptr, format && format[0] ? format : nullptr, path);
  if (rc < 0 || !oc_) {
    *err = std::string(path) + ": " + (rc < 0 ? avError(rc) : "no muxer");
    return false;
  }
  if (av_match_list(oc_->oformat->name, kMuxers, ',') <= 0) {
    *err = std::string("output format \"") + oc_->oformat->name + "\" is not available";
    return false;
  }
  // No wall-clock date or library version reaches the output.
  oc_->flags |= AVFMT_FLAG_BITEXACT;
  oc_->opaque = const_cast<zar_clipvm_io*>(io);
  oc_->io_open = outputOpen;
  oc_->io_close2 = outputClose;
  oc_->interrupt_callback.callback = stoppedCallback;
  oc_->interrupt_callback.opaque = const_cast<zar_clipvm_io*>(io);
  oc_->protocol_whitelist = av_strdup("");
  if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
    int e = 0;
    oc_->pb = openWriter(io, path, &e);
    if (!oc_->pb) {
      *err = std::string(path) + ": " + avError(e);
      return false;
    }
  }
  return true;
}

bool OutputFile::Finish(std::string* err) {
  int rc = av_write_trailer(oc_);
  if (rc < 0) {
    *err = std::string(oc_->url) + ": " + avError(rc);
    return false;
  }
  if (oc_->pb && !(oc_->oformat->flags & AVFMT_NOFILE)) avio_flush(oc_->pb);
  return true;
}

}  // namespace zar::clipvm::native
