#include "media/inspectors.h"

#include "files/index/paths.h"
#include "files/index/record.h"
#include "files/index/kinds.h"
#include "files/index/textindex.h"
#include "media/engines.h"

namespace zar::media {
namespace {

// The video engine's first load is the slow part of the first probe.
std::function<void()> warmVideo(const std::string& root) {
  return [root] {
    std::shared_ptr<Engines> engines = For(root);
    if (engines) (void)engines->StartVideo();
  };
}

}  // namespace

files::InspectorChain ScanInspectors() {
  return {std::make_shared<ImageInspector>(), std::make_shared<VideoInspector>(),
          std::make_shared<ExtractInspector>()};
}

ExtractedText ExtractIndexText(std::string_view root, std::string_view rel) {
  if (!files::IsPDF(rel)) return {};
  std::string abs = files::AbsFromRel(root, files::MustSlash(rel));
  PDFTextResult r = For(root)->PDFText(abs, kExtractTextLimit);
  if (!r.OK) return {};
  if (static_cast<int64_t>(r.Text.size()) > kExtractTextLimit) {
    r.Text = files::clipUTF8(std::string_view(r.Text).substr(0, static_cast<size_t>(kExtractTextLimit)));
  }
  return {std::move(r.Text), true};
}

bool ExtractInspector::Supports(files::FileContext& ctx) const {
  return ctx.IsRegular() && files::IsPDF(ctx.FileName()) && !ctx.ProbeManagedLink();
}

bool ExtractInspector::Heavy(files::FileContext& ctx) const { return files::IsPDF(ctx.FileName()); }

Status ExtractInspector::Inspect(files::FileContext& ctx, files::Record& rec) const {
  if (rec.Symlink) return {};
  ExtractedText t = ExtractIndexText(ctx.Root, ctx.RelPath);
  if (t.OK) ctx.Text = std::move(t.Text);
  return {};
}

bool ImageInspector::Supports(files::FileContext& ctx) const {
  return ctx.IsRegular() && ctx.Info->size > 0 && files::IsStillImage(ctx.FileName()) && !ctx.ProbeManagedLink();
}

bool ImageInspector::Heavy(files::FileContext& ctx) const { return files::IsEngineStill(ctx.FileName()); }

std::function<void()> ImageInspector::Warmup(files::FileContext& ctx) const {
  if (!files::IsEngineStill(ctx.FileName())) return {};
  return warmVideo(ctx.Root);
}

Status ImageInspector::Inspect(files::FileContext& ctx, files::Record& rec) const {
  if (files::IsEngineStill(ctx.FileName())) {
    Result<VideoInfo> probe = For(ctx.Root)->VideoProbe(ctx.AbsPath);
    if (probe) {
      rec.Width = probe->Width;
      rec.Height = probe->Height;
    }
    return {};
  }
  files::InspectStillHead(ctx.AbsPath, rec);
  return {};
}

bool VideoInspector::Supports(files::FileContext& ctx) const {
  return ctx.IsRegular() && ctx.Info->size > 0 && files::IsVideo(ctx.FileName()) && !ctx.ProbeManagedLink();
}

std::function<void()> VideoInspector::Warmup(files::FileContext& ctx) const { return warmVideo(ctx.Root); }

Status VideoInspector::Inspect(files::FileContext& ctx, files::Record& rec) const {
  Result<VideoInfo> probe = For(ctx.Root)->VideoProbe(ctx.AbsPath);
  if (!probe) return {};
  rec.Duration = probe->Duration;
  rec.Width = probe->Width;
  rec.Height = probe->Height;
  return {};
}

}  // namespace zar::media
