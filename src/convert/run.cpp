#include "convert/run.h"

#include <thread>

#include "base/fsutil.h"
#include "convert/jpeg_pdf.h"
#include "convert/svg.h"
#include "media/codecs.h"
#include "media/engines.h"

namespace zar::convert {
namespace {

using media::Image;

// An engine's failure on the wrapping paths: the sentinel with the engine's account.
Error wrapped(const Error& err) { return Errorf("%w: %v", ErrNothingToConvert, err); }

zar::Result<Result> runTranscode(const base::Context& ctx, media::Engines& e, const std::string& source,
                                 const Hop& hop, const Options& o) {
  zar::Result<media::EncodedMedia> m = e.Transcode(ctx, source, hop.To.Ext(), hop.Output.Format, o.MaxEdge);
  if (!m) {
    // A caller must be able to tell its own cancellation from a failed conversion.
    if (m.error().Is(base::ErrCanceled) || m.error().Is(base::ErrDeadlineExceeded)) return Fail(m.error());
    return Fail(wrapped(m.error()));
  }
  return Result{std::move(m->Data), "video/webm", hop, m->Width, m->Height, m->Duration, 0};
}

zar::Result<Result> runAudio(media::Engines& e, const std::string& source, const Hop& hop) {
  zar::Result<media::EncodedAudio> a = e.ConvertAudio(source, hop.To.Ext(), hop.Output.Format, hop.AudioCodec());
  if (!a) return Fail(wrapped(a.error()));
  return Result{std::move(a->Data), hop.To.MIME(), hop, 0, 0, a->Duration, a->Bitrate};
}

zar::Result<Result> runRemux(media::Engines& e, const std::string& source, const Hop& hop) {
  zar::Result<media::EncodedMedia> m = e.Remux(source, hop.To.Ext(), hop.Output.Format);
  if (!m) return Fail(wrapped(m.error()));
  return Result{std::move(m->Data), hop.To.MIME(), hop, m->Width, m->Height, m->Duration, 0};
}

zar::Result<Result> runPostScript(media::Engines& e, const std::string& source, const Hop& hop) {
  zar::Result<std::string> pdf = e.PSToPDF(source);
  if (!pdf) return Fail(wrapped(pdf.error()));
  return Result{std::move(*pdf), "application/pdf", hop, 0, 0, 0, 0};
}

// The source as an image, by the hop's decoder.
zar::Result<Image> decode(media::Engines& e, const std::string& source, const Hop& hop, const Options& o) {
  if (hop.Decode == "ffmpeg") {
    zar::Result<Image> img = hop.VideoFrame() ? e.VideoFrame(source, 0) : e.StillFrame(source, 0);
    if (!img) return Fail(ErrNothingToConvert);
    return img;
  }
  if (hop.Decode == "pdfium") {
    zar::Result<Image> img = e.PDFPageAt(source, pageIndex(o), dpi(o));
    if (!img) return Fail(ErrNothingToConvert);
    return img;
  }
  if (hop.From == "svg") return decodeSVG(source);
  return decodeStill(source, hop.From);
}

zar::Result<Result> runPDF(media::Engines& e, const std::string& source, const Hop& hop, const Options& o) {
  std::string jpeg;
  if (hop.From == "jpeg" && o.MaxEdge <= 0) {
    // Embedded as it is: no decode, no loss.
    jpeg = ZAR_TRY(base::ReadFileLimited(source, size_t(kMaxSourceBytes)));
  } else {
    Image img = ZAR_TRY(decode(e, source, hop, o));
    zar::Result<std::string> enc = media::EncodeJPEG(flatten(bound(std::move(img), o.MaxEdge)), kJPEGQuality);
    if (!enc) return Fail(ErrNothingToConvert);
    jpeg = std::move(*enc);
  }
  std::string pdf = ZAR_TRY(wrapJPEGPage(jpeg));
  const jpegDims d = jpegSize(jpeg);
  return Result{std::move(pdf), "application/pdf", hop, d.Width, d.Height, 0, 0};
}

zar::Result<Result> runRaster(const std::string& root, media::Engines& e, const std::string& source, const Hop& hop,
                              const Options& o) {
  // The FFmpeg engine that encodes WebP takes a tenth of a second or more to load on
  // its first use in a process (its libraries pull in some 170 others), so it loads
  // while the source decodes. Its error, if any, stays with the engine and is the
  // encoder's to report. The dynamic loader takes one lock for a whole load, so a
  // decoder module loaded while the engine's libraries load would wait for all of them:
  // the decoder's comes first on the same thread, where the decode finds it loaded or
  // waits only for it.
  std::jthread loading;
  if (hop.To == "webp" && hop.Decode != "ffmpeg") {
    const bool svg = hop.From == "svg";
    loading = std::jthread([&e, svg] {
      if (svg) {
        (void)svgModule();
      } else {
        (void)media::LoadCodecs();
      }
      (void)e.StartVideo();
    });
  }
  Image img = ZAR_TRY(decode(e, source, hop, o));
  img = bound(std::move(img), o.MaxEdge);
  const int64_t width = img.Width, height = img.Height;
  std::string data = ZAR_TRY(encode(root, std::move(img), hop.To));
  return Result{std::move(data), hop.To.MIME(), hop, width, height, 0, 0};
}

}  // namespace

zar::Result<Result> Run(const base::Context& ctx, const std::string& root, const std::string& source,
                        const Format& target, Options opts) {
  ZAR_CHECK(ctx.Err());
  Hop hop = ZAR_TRY(Route(source, target));
  std::shared_ptr<media::Engines> e = media::For(root);
  if (hop.Transcode()) return runTranscode(ctx, *e, source, hop, opts);
  if (hop.Audio()) return runAudio(*e, source, hop);
  if (hop.Output.Copy) return runRemux(*e, source, hop);
  if (hop.From == "ps" || hop.From == "eps") return runPostScript(*e, source, hop);
  if (hop.To == "pdf") return runPDF(*e, source, hop, opts);
  return runRaster(root, *e, source, hop, opts);
}

}  // namespace zar::convert
