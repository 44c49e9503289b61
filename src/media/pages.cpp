// Paged sources: PDFs through the project's PDF engines, still images as one page
// decoded in the process.
#include "media/pages.h"

#include <new>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "media/pdf_pool.h"

namespace zar::media {
namespace {

std::string normExt(std::string_view ext) {
  return base::ToLowerAscii(base::TrimSpace(ext));
}

bool isTIFF(std::string_view ext) { return ext == ".tif" || ext == ".tiff"; }

// The text from the last "." of path to its end, as written; empty without one.
std::string_view extOf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

Result<PageInfo> stillImageSize(const std::string& path) {
  Image img = ZAR_TRY(stillDecode(path));
  return PageInfo{img.Width, img.Height, 0, 1, 0};
}

}  // namespace

bool isStillPageExt(std::string_view ext) {
  for (const char* e : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

Result<Image> stillDecode(const std::string& path) {
  std::string data = ZAR_TRY(base::ReadFileLimited(path, kMaxStillBytes));
  std::string_view ext = extOf(path);
  int kind = ZAR_IMAGE_BY_CONTENT;
  if (ext == ".bmp") kind = ZAR_IMAGE_BMP;
  if (ext == ".tif" || ext == ".tiff") kind = ZAR_IMAGE_TIFF;
  if (ext == ".webp") kind = ZAR_IMAGE_WEBP;
  const Result<const zar_media_native*>& api = nativeMedia();
  if (!api) return Fail(api.error());
  Image img;
  auto sink = [](void* opaque, uint32_t w, uint32_t h) -> uint8_t* {
    auto* im = static_cast<Image*>(opaque);
    try {
      im->Pix.assign(size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    im->Width = w;
    im->Height = h;
    im->Stride = int64_t(w) * 4;
    return im->Pix.data();
  };
  char err[256] = {0};
  if (!(*api)->decode_image(reinterpret_cast<const uint8_t*>(data.data()), data.size(), kind, sink, &img, err,
                            sizeof err)) {
    return Fail(Errorf("media: decode %s: %s", base::Base(path), std::string(err)));
  }
  return img;
}

Result<int64_t> PageCount(std::string_view root, const std::string& path, std::string_view ext) {
  std::string e = normExt(ext);
  if (e == ".pdf") return For(root)->PDFPageCount(path);
  if (isTIFF(e)) {
    ZAR_CHECK(stillDecode(path));
    return int64_t(1);
  }
  if (isStillPageExt(e)) return int64_t(1);
  return Fail(ErrNothingToExtract);
}

Result<PageInfo> PageInfoAt(std::string_view root, const std::string& path, std::string_view ext, int64_t index) {
  if (index < 0) return Fail(ErrNothingToExtract);
  std::string e = normExt(ext);
  if (e == ".pdf") return For(root)->pdfPageInfo(path, index, kDefaultDPI);
  if (!isStillPageExt(e) || index != 0) return Fail(ErrNothingToExtract);
  return stillImageSize(path);
}

Result<PageClass> ClassifyPageAt(std::string_view root, const std::string& path, std::string_view ext,
                                 int64_t index) {
  PageInfo info = ZAR_TRY(PageInfoAt(root, path, ext, index));
  PageClass c{info.Width, info.Height, info.Rotation, false, true};
  if (normExt(ext) == ".pdf") {
    // PDFPageText answers only for a page whose text is not blank.
    c.HasTextLayer = For(root)->PDFPageText(path, index, kClassifyTextLimit).OK;
    c.LooksLikeRaster = !c.HasTextLayer;
  }
  return c;
}

PDFTextResult ExtractTextPage(std::string_view root, const std::string& path, std::string_view ext, int64_t index) {
  if (normExt(ext) != ".pdf") return {};
  return For(root)->PDFPageText(path, index, kPDFTextLimit);
}

Result<std::string> RasterPagePNG(const base::Context& ctx, std::string_view root, const std::string& path,
                                  std::string_view ext, int64_t index, int64_t dpi) {
  ZAR_CHECK(ctx.Err());
  if (dpi <= 0) dpi = kDefaultDPI;
  if (dpi > kMaxRasterDPI) return Fail(ErrNothingToExtract);
  // The size the page would have at dpi, refused above the bound before it is drawn.
  auto fits = [dpi](const PageInfo& info) -> Status {
    const double scale = double(dpi) / double(kDefaultDPI);
    const auto w = static_cast<int64_t>(double(info.Width) * scale);
    const auto h = static_cast<int64_t>(double(info.Height) * scale);
    if (w <= 0 || h <= 0 || w > kMaxRasterPixels || w * h > kMaxRasterPixels) return Fail(ErrNothingToExtract);
    return {};
  };
  std::string e = normExt(ext);
  Image img;
  if (e == ".pdf") {
    if (index < 0) return Fail(ErrNothingToExtract);
    img = ZAR_TRY(For(root)->pdfPageChecked(path, index, dpi, fits));
  } else if (isStillPageExt(e) && index == 0) {
    // A still keeps its own size: the DPI only bounds it.
    img = ZAR_TRY(stillDecode(path));
    ZAR_CHECK(fits(PageInfo{img.Width, img.Height, 0, 1, 0}));
  } else {
    return Fail(ErrNothingToExtract);
  }
  ZAR_CHECK(ctx.Err());
  return encodePNG(img);
}

}  // namespace zar::media
