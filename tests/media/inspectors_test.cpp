// The media inspectors over real files made here with ghostscript and ffmpeg: PDF
// text, image headers with EXIF, engine-only stills and video probes, run through the
// file index's chain as a scan runs them.
#include "media/inspectors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "../files/exifbuild.h"
#include "../files/tempdir.h"
#include "files/index/record.h"

namespace zar::media {
namespace {

using files::FileContext;
using files::InspectorChain;
using files::Record;
using files::testing::AcmeTIFF;
using files::testing::MakeJPEG;

class MediaInspectTest : public files::testing::TempDirTest {
 protected:
  FileContext Context(const std::string& rel) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.AbsPath = Path(rel);
    ctx.RelPath = rel;
    Result<base::FileInfo> info = base::Lstat(ctx.AbsPath);
    if (info) ctx.Info = *info;
    return ctx;
  }
  // Runs the chain over rel as a scan would: the light pass, then the heavy inspectors.
  Record Inspect(const std::string& rel) {
    FileContext ctx = Context(rel);
    return InspectWith(ctx);
  }
  Record InspectWith(FileContext& ctx) {
    Record rec;
    InspectorChain chain = files::BuildInspectorChain(ScanInspectors());
    for (bool heavy_pass : {false, true}) {
      for (const auto& in : chain) {
        if (!in->Supports(ctx) || files::IsHeavyFor(*in, ctx) != heavy_pass) continue;
        Status st = in->Inspect(ctx, rec);
        EXPECT_TRUE(st.has_value()) << in->Name() << ": " << st.error().Message();
      }
    }
    return rec;
  }
  void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
};

TEST(MediaInspectorsTest, ScanInspectorsAreImageVideoAndExtractWithEngineWarmups) {
  std::vector<std::string> names;
  for (const auto& in : ScanInspectors()) names.emplace_back(in->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"image", "video", "extract"}));
  FileContext still;
  still.AbsPath = "/v/still.HEIC";
  FileContext png;
  png.AbsPath = "/v/photo.png";
  FileContext pdf;
  pdf.AbsPath = "/v/doc.pdf";
  EXPECT_TRUE(ImageInspector().Warmup(still));
  EXPECT_FALSE(ImageInspector().Warmup(png));
  EXPECT_TRUE(VideoInspector().Warmup(png));
  EXPECT_FALSE(ExtractInspector().Warmup(pdf));
}

TEST_F(MediaInspectTest, VanishedStillKeepsWhatItHad) {
  Write("gone.jpg", "soon gone");
  FileContext ctx = Context("gone.jpg");
  ASSERT_EQ(::unlink(Path("gone.jpg").c_str()), 0);
  Record rec;
  // The media inspectors never fail: the file keeps what it had.
  rec.Width = 7;
  ASSERT_TRUE(ImageInspector().Inspect(ctx, rec).has_value());
  EXPECT_EQ(rec.Width, 7);
}

TEST_F(MediaInspectTest, PDFTextIsExtractedInTheHeavyPass) {
  std::string ps = "%!PS\n/Courier findfont 12 scalefont setfont\n";
  for (const char* t : {"alpha page", "beta page"}) ps += std::string("72 720 moveto (") + t + ") show showpage\n";
  Write("doc.ps", ps);
  Run("ps2pdf " + Path("doc.ps") + " " + Path("Doc.PDF"));
  FileContext ctx = Context("Doc.PDF");
  ExtractInspector extract;
  EXPECT_TRUE(extract.Supports(ctx));
  EXPECT_TRUE(extract.Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(ctx.Text.value_or(""), "alpha page\nbeta page\n");

  ExtractedText none = ExtractIndexText(dir_, "doc.ps");
  EXPECT_FALSE(none.OK);
  Write("broken.pdf", "%PDF-1.4 not really");
  EXPECT_FALSE(ExtractIndexText(dir_, "broken.pdf").OK);
}

TEST_F(MediaInspectTest, StillImageSizeAndEXIF) {
  // A .png name holding JPEG data: the signature decides.
  Write("photo.png", MakeJPEG(AcmeTIFF(), 640, 480));
  FileContext ctx = Context("photo.png");
  ImageInspector image;
  ASSERT_TRUE(image.Supports(ctx));
  EXPECT_FALSE(image.Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(rec.Width, 640);
  EXPECT_EQ(rec.Height, 480);
  EXPECT_EQ(rec.Camera, "Acme X1");
  EXPECT_EQ(rec.GPS.substr(0, 11), "48.858583 N");
  ASSERT_TRUE(rec.Taken.has_value());
  EXPECT_EQ(*rec.Taken, base::Time::Date(2019, 7, 4, 12, 30, 15));

  // EXIF after the first 128 KiB: the size is read, the EXIF is not.
  std::string jpeg = MakeJPEG("", 320, 200);
  std::string sof = jpeg.substr(jpeg.find("\xFF\xC0"), 19);
  std::string filler = "\xFF\xE2\xFF\xFF" + std::string(65533, 'f');
  std::string tiff = AcmeTIFF();
  std::string app1 = "\xFF\xE1" + std::string{static_cast<char>((tiff.size() + 8) >> 8),
                                               static_cast<char>((tiff.size() + 8) & 0xff)} +
                     std::string("Exif\0\0", 6) + tiff;
  Write("far.jpg", "\xFF\xD8" + sof + filler + filler + filler + app1 + "\xFF\xD9");
  Record far = Inspect("far.jpg");
  EXPECT_EQ(far.Width, 320);
  EXPECT_EQ(far.Camera, "");
  EXPECT_FALSE(far.Taken.has_value());

  Write("icon.ico", std::string("\0\0\1\0\1\0\x10\x10\0\0", 10) + std::string(40, '\0'));
  Record ico = Inspect("icon.ico");
  EXPECT_EQ(ico.Width, 0);
  EXPECT_EQ(ico.Height, 0);

  Write("zero.jpg", "");
  FileContext zero = Context("zero.jpg");
  EXPECT_FALSE(image.Supports(zero));
}

TEST_F(MediaInspectTest, EngineStillIsSizedThroughTheMediaEngine) {
  Run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:duration=1 -frames:v 1 -c:v libaom-av1 -still-picture 1 " +
      Path("still.avif"));
  FileContext ctx = Context("still.avif");
  EXPECT_TRUE(ImageInspector().Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(rec.Width, 64);
  EXPECT_EQ(rec.Height, 48);
}

TEST_F(MediaInspectTest, VideoProbe) {
  Run("ffmpeg -nostdin -f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v mpeg4 " + Path("clip.mp4"));
  Record rec = Inspect("clip.mp4");
  EXPECT_EQ(rec.Width, 96);
  EXPECT_EQ(rec.Height, 64);
  EXPECT_NEAR(rec.Duration, 1.0, 0.2);

  Write("broken.mp4", std::string(1000, 'z'));
  Record broken = Inspect("broken.mp4");
  EXPECT_EQ(broken.Width, 0);
  EXPECT_EQ(broken.Duration, 0);

  Write("zero.mp4", "");
  FileContext zero = Context("zero.mp4");
  EXPECT_FALSE(VideoInspector().Supports(zero));
}

}  // namespace
}  // namespace zar::media
