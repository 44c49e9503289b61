// Decoding image files for the encoders, the limits checked before decoding, and the
// ranking of classifier outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "../support/png.h"
#include "../support/tempdir.h"
#include "base/oserror.h"
#include "media/codecs.h"
#include "vision/classes.h"
#include "vision/raster.h"

namespace zar::vision {
namespace {

std::string pngOf(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4;
  img.Pix.assign(size_t(w * h * 4), 0x80);
  Result<std::string> png = media::EncodePNG(img);
  EXPECT_TRUE(png) << png.error().Message();
  return png ? *png : std::string();
}

TEST(DecodeRaster, ByExtensionElseByContent) {
  zar::testing::TempDir dir;
  const std::string png = pngOf(6, 4);
  dir.Write("a.png", png);
  dir.Write("a.PNG", png);
  dir.Write("a.dat", png);
  dir.Write("noext", png);
  dir.Write("a.jpg", png);
  for (const char* ok : {"a.png", "a.PNG", "a.dat", "noext"}) {
    Result<embed::Image> img = DecodeRaster(dir / ok);
    ASSERT_TRUE(img) << ok << ": " << img.error().Message();
    EXPECT_EQ(img->Width, 6);
    EXPECT_EQ(img->Height, 4);
  }
  // The extension names the decoder: a PNG under .jpg is refused, not sniffed.
  Result<embed::Image> wrong = DecodeRaster(dir / "a.jpg");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrUnsupportedRaster));
  EXPECT_EQ(wrong.error().Message(), "vision: unsupported raster");
}

TEST(DecodeRaster, RefusesBeforeDecoding) {
  zar::testing::TempDir dir;
  dir.Write("empty.png", "");
  ASSERT_EQ(::mkdir(dir.Path("folder.png").c_str(), 0755), 0);
  // 70 MB of a valid PNG: refused by its size alone.
  dir.Write("huge.png", zar::testing::PaddedPng(70'000'000));
  // A header stating 6000 x 6000 pixels, with no picture behind it worth decoding.
  std::string big = "\x89PNG\r\n\x1a\n";
  zar::testing::PutPngChunk(big, "IHDR", std::string("\0\0\x17\x70\0\0\x17\x70\x08\x02\0\0\0", 13));
  zar::testing::PutPngChunk(big, "IEND", "");
  dir.Write("big.dat", big);
  // An icon is none of the formats.
  dir.Write("icon.ico", std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) + std::string(64, '\0'));
  dir.Write("junk.png", "not a picture at all");
  for (const char* name : {"empty.png", "folder.png", "huge.png", "big.dat", "icon.ico", "junk.png"}) {
    Result<embed::Image> img = DecodeRaster(dir / name);
    ASSERT_FALSE(img) << name;
    EXPECT_TRUE(img.error().Is(ErrUnsupportedRaster)) << name << ": " << img.error().Message();
  }
  // A file that cannot be inspected keeps its own error.
  Result<embed::Image> missing = DecodeRaster(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrUnsupportedRaster));
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(TopClasses, RanksSoftmaxOfTheNamedClasses) {
  std::vector<float> logits(1000, 0.0f);
  std::vector<std::string> names(365);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "class" + std::to_string(i);
  logits[500] = 50;  // past the names: never ranked
  logits[7] = 3, logits[300] = 2, logits[11] = 2;
  std::vector<ClassScore> top = TopClasses(logits, names, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].Index, 7);
  EXPECT_EQ(top[0].Name, "class7");
  // Equal logits: the lower index first.
  EXPECT_EQ(top[1].Index, 11);
  EXPECT_EQ(top[2].Index, 300);
  double sum = top[0].Prob + top[1].Prob + top[2].Prob;
  EXPECT_LE(sum, 1.0);
  const double z = std::exp(3.0) + 2 * std::exp(2.0) + 362;
  EXPECT_NEAR(top[0].Prob, std::exp(3.0) / z, 1e-6);

  EXPECT_TRUE(TopClasses(logits, names, 0).empty());
  EXPECT_TRUE(TopClasses({}, names, 3).empty());
  std::vector<float> two = {1, 1};
  std::vector<std::string> ab = {"a", "b"};
  std::vector<ClassScore> tie = TopClasses(two, ab, 5);
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].Index, 0);
  EXPECT_DOUBLE_EQ(tie[0].Prob, 0.5);
}

}  // namespace
}  // namespace zar::vision
