// The raster editor's input and output: still images loaded as bytes a browser draws
// (their own bytes, or a PNG made by the conversion table), saved over their file, or
// written as new files.
#include "app/convert/project_convert.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "convert/formats.h"
#include "convert/run.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/scan/imageinfo.h"
#include "files/index/kinds.h"
#include "files/index/mime.h"

namespace zar::app {

namespace {

// Most pixels a size read from a header may describe before the editor refuses it.
constexpr int64_t kMaxHeaderPixels = 125829120;

std::string rasterName(std::string_view clean) {
  size_t cut = clean.rfind('/');
  if (cut == std::string_view::npos) return std::string(clean);
  return std::string(clean.substr(cut + 1));
}

// The header's pixel size: a ".bmp" only as a BMP, anything else by its signature.
Result<files::ImageSize> decodeRasterConfig(std::string_view bytes, std::string_view path) {
  auto size = files::DecodeImageSize(bytes);
  if (!size) return Fail(files::ErrNotRaster);
  if (files::MIME(path) == "image/bmp" && size->Format != "bmp") return Fail(files::ErrNotRaster);
  return *size;
}

}  // namespace

Result<std::pair<int64_t, int64_t>> rasterSize(std::string_view bytes, std::string_view path) {
  files::ImageSize size = ZAR_TRY(decodeRasterConfig(bytes, path));
  if (size.Width < 1 || size.Height < 1) return Fail(files::ErrNotRaster);
  // Both are at most 2^32 in every header format, so the product cannot overflow.
  if (size.Width * size.Height > kMaxHeaderPixels) return Fail(files::ErrTooLargeWhole);
  return std::pair{size.Width, size.Height};
}

Result<RasterImage> ProjectConvert::LoadRaster(const base::Context& ctx, std::string_view path_in) {
  ZAR_CHECK(ctx.Err());
  const std::string path = files::MustSlash(path_in);
  if (path.empty()) return Fail(files::ErrProjectRoot);
  if (!files::IsStillImage(path)) return Fail(files::ErrNotStillImage);
  const std::string host = ZAR_TRY(sourcePath(path));
  base::FileInfo info = ZAR_TRY(base::Lstat(host));
  // An empty file holds no picture to draw: the request, not the size limit, is wrong.
  if (info.size < 1) return Fail(files::ErrNotStillImage);
  if (info.size > convert::kMaxSourceBytes) return Fail(files::ErrTooLargeWhole);

  RasterImage out;
  if (files::IsBrowserRaster(path) && info.size <= kMaxRasterSend) {
    out.Data = ZAR_TRY(base::ReadFileLimited(host, static_cast<size_t>(kMaxRasterSend)));
    out.Type = files::MIME(path);
    if (auto size = rasterSize(out.Data, path)) {
      std::tie(out.Width, out.Height) = *size;
    } else {
      // A header that cannot be read never fails the load: the scan may have known better.
      std::tie(out.Width, out.Height) = indexedSize(path);
    }
  } else {
    // The conversion's own error is not passed on: every failure reads the same way.
    auto png = convert::Run(ctx, core_.Root, host, convert::Format("png"), {});
    if (!png || png->Data.empty()) return Fail(Errorf("%w: %s", convert::ErrNothingToConvert, path));
    if (static_cast<int64_t>(png->Data.size()) > kMaxRasterSend) return Fail(files::ErrTooLargeWhole);
    out.Data = std::move(png->Data);
    out.Type = "image/png";
    out.Width = png->Width;
    out.Height = png->Height;
  }
  out.Size = info.size;
  out.Modified = base::Time::FromUnixNano(info.mtime_ns);
  out.Path = path;
  return out;
}

Result<SaveResult> ProjectConvert::SaveRaster(const base::Context& ctx, std::string_view path, std::string_view bytes,
                                              Precondition pre) {
  ZAR_CHECK(files::AcceptRaster(path, bytes));
  return saves_.Save(ctx, path, bytes, pre);
}

Result<SaveResult> ProjectConvert::WriteRaster(const base::Context& ctx, std::string_view path_in,
                                               std::string_view bytes) {
  ZAR_CHECK(ctx.Err());
  const std::string path = files::MustSlash(path_in);
  if (path.empty()) return Fail(files::ErrProjectRoot);
  ZAR_CHECK(files::AcceptRaster(path, bytes));
  ZAR_CHECK(files::ValidName(rasterName(path)));

  IndexEvent ev;
  std::string abs;
  {
    auto lk = core_.lock();
    // The path is resolved as the volume path it names (a bare path in the home
    // volume), so "@vol/x.png" is written inside that volume, where it is indexed.
    resolvedPath rp = ZAR_TRY(core_.ensureWritableParentLocked(path));
    abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
    ev = ZAR_TRY(saves_.writeConvertedLocked(ctx, rp, abs, bytes, path));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);

  base::FileInfo info = ZAR_TRY(base::Lstat(abs));
  resolvedPath rp = ZAR_TRY(core_.resolveIO(path));
  SaveResult res;
  res.Path = rp.canonical;
  res.Size = info.size;
  res.Modified = base::Time::FromUnixNano(info.mtime_ns);
  return res;
}

}  // namespace zar::app
