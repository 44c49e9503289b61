// The inspectors that reach the media engines: PDF text, still images and videos.
#include <sys/stat.h>

#include "files/scan/exif.h"
#include "files/scan/imageinfo.h"
#include "files/scan/inspectors.h"
#include "files/index/internal.h"
#include "files/scan/kinds.h"
#include "files/index/paths.h"
#include "files/index/record.h"
#include "files/scan/textindex.h"
#include "media/engines.h"

namespace zar::files {
namespace {

bool isPDFName(std::string_view name) { return lowerExt(name) == ".pdf"; }

}  // namespace

ExtractedText ExtractIndexText(std::string_view root, std::string_view rel) {
  if (!isPDFName(rel)) return {};
  std::string abs = AbsFromRel(root, MustSlash(rel));
  media::PDFTextResult r = media::For(root)->PDFText(abs, kExtractTextLimit);
  if (!r.OK) return {};
  if (static_cast<int64_t>(r.Text.size()) > kExtractTextLimit) {
    r.Text = clipUTF8(std::string_view(r.Text).substr(0, static_cast<size_t>(kExtractTextLimit)));
  }
  return {std::move(r.Text), true};
}

bool ExtractInspector::Supports(FileContext& ctx) const {
  return ctx.IsRegular() && isPDFName(ctx.FileName()) && !ctx.ProbeManagedLink();
}

bool ExtractInspector::Heavy(FileContext& ctx) const { return isPDFName(ctx.FileName()); }

Status ExtractInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  ExtractedText t = ExtractIndexText(ctx.Root, ctx.RelPath);
  if (t.OK) ctx.Text = std::move(t.Text);
  return {};
}

bool ImageInspector::Supports(FileContext& ctx) const {
  return ctx.IsRegular() && ctx.Info->size > 0 && IsStillImage(ctx.FileName()) && !ctx.ProbeManagedLink();
}

bool ImageInspector::Heavy(FileContext& ctx) const { return IsEngineStill(ctx.FileName()); }

Status ImageInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (IsEngineStill(ctx.FileName())) {
    Result<media::VideoInfo> probe = media::For(ctx.Root)->VideoProbe(ctx.AbsPath);
    if (probe) {
      rec.Width = probe->Width;
      rec.Height = probe->Height;
    }
    return {};
  }
  Result<std::string> head = readHead(ctx.AbsPath, kImageHeadBytes);
  if (!head) return {};
  if (std::optional<ImageSize> size = DecodeImageSize(*head)) {
    rec.Width = size->Width;
    rec.Height = size->Height;
  }
  EXIF exif = parseEXIF(*head);
  rec.Camera = std::move(exif.Camera);
  rec.GPS = std::move(exif.GPS);
  if (std::optional<base::Time> taken = ParseEXIFTime(exif.DateTime)) rec.Taken = *taken;
  return {};
}

bool VideoInspector::Supports(FileContext& ctx) const {
  return ctx.IsRegular() && ctx.Info->size > 0 && IsVideo(ctx.FileName()) && !ctx.ProbeManagedLink();
}

Status VideoInspector::Inspect(FileContext& ctx, Record& rec) const {
  Result<media::VideoInfo> probe = media::For(ctx.Root)->VideoProbe(ctx.AbsPath);
  if (!probe) return {};
  rec.Duration = probe->Duration;
  rec.Width = probe->Width;
  rec.Height = probe->Height;
  return {};
}

}  // namespace zar::files
