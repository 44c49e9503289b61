// JPEG decoding reduced by the decoder: which reduction is taken, and that the limit is
// the stored picture's.
#include "media/codecs.h"

#include <gtest/gtest.h>

#include <vector>

namespace zar::media {
namespace {

std::string jpeg(int64_t w, int64_t h) {
  Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4;
  img.Pix.assign(size_t(w * h * 4), 255);
  return EncodeJPEG(img, 80).value();
}

TEST(MediaCodecs, ReducedJPEGTakesTheLargestAcceptedReduction) {
  const std::string data = jpeg(1001, 601);
  struct Case {
    int64_t min_w;  // the filter accepts widths of at least this
    int64_t w, h;
  } cases[] = {{1, 126, 76}, {127, 251, 151}, {300, 501, 301}, {600, 1001, 601}};
  for (const Case& c : cases) {
    std::vector<std::pair<int64_t, int64_t>> asked;
    auto img = DecodeJPEGReduced(data, int64_t{1} << 30, [&](int64_t fw, int64_t fh, int64_t w, int64_t h) {
      EXPECT_EQ((std::pair{fw, fh}), (std::pair<int64_t, int64_t>{1001, 601}));
      asked.emplace_back(w, h);
      return w >= c.min_w;
    });
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ((std::pair{img->Width, img->Height}), (std::pair{c.w, c.h})) << c.min_w;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), (std::pair<int64_t, int64_t>{126, 76}));  // the eighth is asked first
    EXPECT_EQ(img->At(c.w / 2, c.h / 2)[0], 255);
  }
}

TEST(MediaCodecs, ReducedJPEGKeepsTheFullPicturesLimitAndRefusals) {
  const std::string data = jpeg(1001, 601);
  auto any = [](int64_t, int64_t, int64_t, int64_t) { return true; };
  // The eighth would fit under the limit; the stored picture does not.
  auto big = DecodeJPEGReduced(data, 1001 * 601 - 1, any);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), DecodeStill(data, StillFormat::JPEG, 1001 * 601 - 1).error().Message());
  EXPECT_TRUE(DecodeJPEGReduced(data, 1001 * 601, any));
  for (const std::string& bad : {std::string(), std::string("\xFF\xD8\xFF\xE0 broken", 11)}) {
    auto r = DecodeJPEGReduced(bad, int64_t{1} << 30, any);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), DecodeStill(bad, StillFormat::JPEG, int64_t{1} << 30).error().Message());
  }
}

}  // namespace
}  // namespace zar::media
