// PDF pages through the project's PDF engines, and still images as one-page sources.
// PDFs are made here with ps2pdf, or written by hand where a page needs an exact box or
// a rotation; stills with ffmpeg.
#include "media/pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "media/codecs.h"
#include "media/pdf_pool.h"
#include "mediatest.h"

namespace zar::media {
namespace {

// Width and height from the IHDR of PNG bytes; {-1, -1} when they are not a PNG.
std::pair<int64_t, int64_t> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return {-1, -1};
  }
  auto be = [&](size_t at) {
    return int64_t(uint8_t(png[at])) << 24 | int64_t(uint8_t(png[at + 1])) << 16 | int64_t(uint8_t(png[at + 2])) << 8 |
           int64_t(uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

class PagesTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)Release(root_); }
  std::string Path(const std::string& name) const { return temp_.Path(name); }
  // A Letter-size PDF with one line of text per page (a blank page where text is "").
  std::string MakePDF(const std::string& name, const std::vector<std::string>& pages) {
    std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Courier findfont 12 scalefont setfont\n";
    for (const std::string& t : pages) {
      if (!t.empty()) ps += "72 720 moveto (" + t + ") show\n";
      ps += "showpage\n";
    }
    temp_.Write(name + ".ps", ps);
    EXPECT_EQ(testing::sh(temp_.Path(), "ps2pdf " + name + ".ps " + name), 0);
    return Path(name);
  }
  // A one-page PDF of w × h points with the given /Rotate, written by hand (the engine
  // rebuilds its missing cross-reference table).
  std::string BoxPDF(const std::string& name, int w, int h, int rotate = 0) {
    temp_.Write(name, "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                          std::to_string(w) + " " + std::to_string(h) + "] /Rotate " + std::to_string(rotate) +
                          " >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    return Path(name);
  }
  std::string Still(const std::string& name, const std::string& size) {
    EXPECT_TRUE(testing::ffmpeg(temp_.Path(), "-f lavfi -i color=c=red:s=" + size + " -frames:v 1 " + name)) << name;
    return Path(name);
  }
  zar::testing::TempDir temp_{"zar-pages-"};
  std::string root_ = temp_.Path();
};

// A page of text drawn as PNG: within a tenth of its own rows stored unfiltered at
// zlib's defaults (as page renderers write theirs), and decoding to the page's pixels.
TEST_F(PagesTest, TextPagePNGIsAsSmallAsItsRowsUnfiltered) {
  std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Courier findfont 11 scalefont setfont\n";
  const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "page", "text"};
  for (int line = 0, k = 0; line < 50; ++line) {
    ps += "72 " + std::to_string(740 - 13 * line) + " moveto (";
    for (int w = 0; w < 9; ++w, k = (k * 7 + 3) % 11) ps += std::string(w ? " " : "") + words[k];
    ps += ") show\n";
  }
  temp_.Write("text.ps", ps + "showpage\n");
  ASSERT_EQ(testing::sh(temp_.Path(), "ps2pdf text.ps text.pdf"), 0);
  Result<std::string> png = RasterPagePNG(base::Context::Background(), root_, Path("text.pdf"), ".pdf", 0, 150);
  ASSERT_TRUE(png) << png.error().Message();
  Result<Image> page = For(root_)->PDFPageAt(Path("text.pdf"), 0, 150);
  ASSERT_TRUE(page) << page.error().Message();
  Result<Image> back = DecodeStill(*png, StillFormat::PNG, int64_t{1} << 30);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ((std::pair{back->Width, back->Height}), (std::pair{page->Width, page->Height}));
  std::string rows;
  for (int64_t y = 0; y < page->Height; ++y) {
    const uint8_t* want = page->Pix.data() + y * page->Stride;
    ASSERT_EQ(0, std::memcmp(back->Pix.data() + y * back->Stride, want, size_t(page->Width) * 4)) << "row " << y;
    rows.push_back('\0');
    for (int64_t x = 0; x < page->Width; ++x) rows.append(reinterpret_cast<const char*>(want + 4 * x), 3);
  }
  uLongf stored = compressBound(uLong(rows.size()));
  std::string z(stored, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &stored, reinterpret_cast<const Bytef*>(rows.data()),
                      uLong(rows.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  // Signature, IHDR, IDAT's frame and IEND: 57 bytes around the compressed rows.
  EXPECT_LE(double(png->size()), 1.1 * double(stored + 57)) << "unfiltered: " << stored << ", PNG: " << png->size();
}

TEST_F(PagesTest, MultiPagePDFCountsDrawsAndReads) {
  std::string pdf = MakePDF("doc.pdf", {"first page", "", "  third page  ", "      "});
  Result<int64_t> n = PageCount(root_, pdf, " .PDF ");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 4);

  Result<PageInfo> info = PageInfoAt(root_, pdf, ".pdf", 2);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Width, 816);
  EXPECT_EQ(info->Height, 1056);
  EXPECT_EQ(info->Rotation, 0);
  EXPECT_EQ(info->Pages, 4);
  EXPECT_EQ(info->Index, 2);
  for (int64_t bad : {int64_t(-1), int64_t(4)}) {
    EXPECT_TRUE(PageInfoAt(root_, pdf, ".pdf", bad).error().Is(ErrNothingToExtract)) << bad;
  }

  Result<Image> img = For(root_)->PDFPageAt(pdf, 0, 150);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width, 1275);
  EXPECT_EQ(img->Height, 1650);
  EXPECT_EQ(img->MinX, 0);
  EXPECT_EQ(img->Stride, 1275 * 4);
  // White paper, and ink where the text starts (1 inch in, 1 inch down).
  EXPECT_EQ(img->At(10, 10)[0], 255);
  EXPECT_EQ(img->At(10, 10)[3], 255);
  int dark = 0;
  for (int64_t y = 140; y < 160; ++y)
    for (int64_t x = 150; x < 400; ++x) dark += img->At(x, y)[0] < 128;
  EXPECT_GT(dark, 50);
  EXPECT_TRUE(For(root_)->PDFPageAt(pdf, 4, 96).error().Is(ErrNothingToExtract));

  PDFTextResult t = ExtractTextPage(root_, pdf, ".pdf", 2);
  EXPECT_TRUE(t.OK);
  EXPECT_EQ(t.Text, "third page");
  EXPECT_FALSE(ExtractTextPage(root_, pdf, ".pdf", 1).OK);  // blank
  EXPECT_FALSE(ExtractTextPage(root_, pdf, ".png", 0).OK);
  t = For(root_)->PDFPageText(pdf, 0, 5);
  EXPECT_EQ(t.Text, "first");

  // A page without text and one whose text is only spaces both look like rasters.
  for (int64_t page : {0, 1, 3}) {
    Result<PageClass> c = ClassifyPageAt(root_, pdf, ".pdf", page);
    ASSERT_TRUE(c.has_value()) << page;
    EXPECT_EQ(c->HasTextLayer, page == 0) << page;
    EXPECT_EQ(c->LooksLikeRaster, page != 0) << page;
    EXPECT_EQ(c->Width, 816);
  }
}

TEST_F(PagesTest, RotatedPageGivesItsCodeAndTurnedSize) {
  std::string pdf = BoxPDF("rot.pdf", 720, 360, 90);
  Result<PageInfo> info = PageInfoAt(root_, pdf, ".pdf", 0);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Rotation, 1);
  EXPECT_EQ(info->Width, 480);
  EXPECT_EQ(info->Height, 960);
  EXPECT_EQ(info->Pages, 1);
}

TEST_F(PagesTest, PDFAboveTheSizeLimitIsRefusedUnread) {
  std::string pdf = BoxPDF("edge.pdf", 100, 100);
  std::string body = zar::testing::ReadFile(pdf);
  for (int64_t size : {kMaxPDFBytes, kMaxPDFBytes + 1}) {
    ASSERT_EQ(truncate(pdf.c_str(), size), 0);  // zeros after the document
    Result<int64_t> n = For(root_)->PDFPageCount(pdf);
    if (size == kMaxPDFBytes) {
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, 1);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Message(), "media: nothing to extract");
      EXPECT_FALSE(For(root_)->PDFText(pdf, 100).OK);
    }
  }
}

TEST_F(PagesTest, RasterKeepsItsDPIAndPixelLimits) {
  std::string small = BoxPDF("small.pdf", 72, 36), k1 = BoxPDF("k1.pdf", 750, 750), k2 = BoxPDF("k2.pdf", 1500, 1500);
  std::string jpeg = Still("big.jpg", "5000x4000");
  struct Case {
    std::string path, ext;
    int64_t dpi;
    int64_t width, height;  // -1: refused
  };
  const std::vector<Case> cases = {
      {small, ".pdf", 0, 96, 48},       {small, ".pdf", 301, -1, -1},     {k1, ".pdf", 300, 3125, 3125},
      {k2, ".pdf", 300, -1, -1},        {jpeg, ".jpg", 96, -1, -1},       {jpeg, ".jpg", 72, 5000, 4000},
      {small, ".txt", 96, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.dpi));
    Result<std::string> png = RasterPagePNG(base::Context::Background(), root_, c.path, c.ext, 0, c.dpi);
    if (c.width < 0) {
      ASSERT_FALSE(png.has_value());
      EXPECT_TRUE(png.error().Is(ErrNothingToExtract)) << png.error().Message();
      continue;
    }
    ASSERT_TRUE(png.has_value()) << png.error().Message();
    EXPECT_EQ(pngSize(*png), std::make_pair(c.width, c.height));
  }
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  EXPECT_TRUE(RasterPagePNG(ctx.ctx, root_, small, ".pdf", 0, 96).error().Is(base::ErrCanceled));
}

TEST_F(PagesTest, StillsAreOnePageSources) {
  for (const char* name : {"a.png", "a.jpg", "a.gif", "a.bmp", "a.tiff", "a.webp"}) {
    std::string still = Still(name, "64x48");
    std::string ext = std::string(name).substr(1);
    Result<PageInfo> info = PageInfoAt(root_, still, ext, 0);
    ASSERT_TRUE(info.has_value()) << name << ": " << info.error().Message();
    EXPECT_EQ(info->Width, 64) << name;
    EXPECT_EQ(info->Height, 48) << name;
    EXPECT_EQ(info->Rotation, 0);
    EXPECT_EQ(info->Pages, 1);
    EXPECT_TRUE(PageInfoAt(root_, still, ext, 1).error().Is(ErrNothingToExtract)) << name;
    Result<Image> img = stillDecode(still);
    ASSERT_TRUE(img.has_value()) << name;
    EXPECT_GT(img->At(32, 24)[0], 200) << name;  // red
    EXPECT_LT(img->At(32, 24)[1], 60) << name;
    Result<PageClass> c = ClassifyPageAt(root_, still, ext, 0);
    ASSERT_TRUE(c.has_value()) << name;
    EXPECT_FALSE(c->HasTextLayer);
    EXPECT_TRUE(c->LooksLikeRaster);
  }
  EXPECT_EQ(PageCount(root_, Path("missing.png"), ".png").value_or(0), 1);
  EXPECT_TRUE(PageCount(root_, Path("missing.tif"), ".tif").error().Is(base::ErrNotExist));
  EXPECT_TRUE(PageCount(root_, Path("a.png"), ".txt").error().Is(ErrNothingToExtract));
  // A ".bmp" is read as BMP whatever it holds, and a picture that does not decode
  // answers with the decoder's error.
  ASSERT_TRUE(base::WriteFileAtomic(Path("png.bmp"), zar::testing::ReadFile(Path("a.png"))).has_value());
  Result<PageInfo> wrong = PageInfoAt(root_, Path("png.bmp"), ".bmp", 0);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "media: decode png.bmp: not a BMP image");
  temp_.Write("junk.png", "not a picture");
  EXPECT_FALSE(PageInfoAt(root_, Path("junk.png"), ".png", 0).error().Is(ErrNothingToExtract));
}

TEST_F(PagesTest, FifthOperationWaitsForAnInstance) {
  std::string pdf = BoxPDF("wait.pdf", 72, 72);
  auto e = For(root_);
  std::shared_ptr<pdfPool> pool = *e->pdfPoolOf();
  std::vector<std::unique_ptr<pdfLease>> held;
  for (int i = 0; i < kPDFInstances; ++i) held.push_back(*pool->Borrow(std::chrono::seconds(1)));

  e->setPDFWait(std::chrono::milliseconds(200));
  Result<Image> r = e->PDFPageAt(pdf, 0, 96);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEngineBusy)) << r.error().Message();
  EXPECT_FALSE(e->PDFText(pdf, 100).OK);

  e->setPDFWait(std::chrono::seconds(30));
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.pop_back();
  });
  r = e->PDFPageAt(pdf, 0, 96);
  giver.join();
  EXPECT_TRUE(r.has_value()) << r.error().Message();

  held.clear();
  ASSERT_TRUE(Release(root_).has_value());
  EXPECT_TRUE(pool->Borrow(std::chrono::seconds(1)).error().Is(ErrPDFPoolClosed));
}

}  // namespace
}  // namespace zar::media
