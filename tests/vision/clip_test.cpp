// The CLIP tokenizer, the model folder checks, the image preprocessing and the
// encoders over the image-text test graph, against numpy's outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "media/scale.h"
#include "vision/clip.h"

namespace zar::vision {
namespace {

const std::string kClipFixtures = std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/vision/clip";

std::string fixture(const std::string& name) { return zar::testing::ReadFile(kClipFixtures + "/" + name); }

clipTok fixtureTok() {
  Result<clipTok> t = loadCLIPTok(fixture("vocab.json"), fixture("merges.txt"));
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : clipTok{};
}

int64_t idOf(const clipTok& t, const std::string& token) {
  auto it = t.vocab.find(token);
  EXPECT_NE(it, t.vocab.end()) << token;
  return it == t.vocab.end() ? -1 : it->second;
}

TEST(CLIPTokenizer, EncodesPiecesThroughBytesAndMerges) {
  const clipTok t = fixtureTok();
  EXPECT_EQ(t.sot, 510);
  EXPECT_EQ(t.eot, 511);
  // The space byte stands for U+0120, and travels inside the word's piece.
  EXPECT_EQ(t.byteEn[' '], "\u0120");
  EXPECT_EQ(t.byteEn['a'], "a");
  EXPECT_EQ(t.byteEn[0], "\u0100");
  EXPECT_EQ(t.byteEn[173], "\u0143");

  std::vector<int64_t> ids = t.encode("  A   Photo\tof a CAT ", 77);
  ASSERT_EQ(ids.size(), 77u);
  std::vector<int64_t> want = {t.sot, idOf(t, "a</w>"), idOf(t, "\u0120photo</w>"), idOf(t, "\u0120of</w>"),
                               idOf(t, "\u0120a</w>"), idOf(t, "\u0120cat</w>")};
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 6), want);
  for (size_t i = 6; i < ids.size(); ++i) EXPECT_EQ(ids[i], t.eot) << i;

  // A symbol the vocabulary lacks is the end token: "é" is two bytes, both unknown.
  std::vector<int64_t> odd = t.encode("é cat", 0);
  ASSERT_EQ(odd.size(), 77u);
  EXPECT_EQ(std::vector<int64_t>(odd.begin(), odd.begin() + 4),
            (std::vector<int64_t>{t.sot, t.eot, t.eot, idOf(t, "\u0120cat</w>")}));

  std::vector<int64_t> empty = t.encode("", 2);
  ASSERT_EQ(empty.size(), 77u);
  EXPECT_EQ(empty[0], t.sot);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), t.eot), 76);

  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "cat ";
  std::vector<int64_t> cut = t.encode(longText, 77);
  ASSERT_EQ(cut.size(), 77u);
  EXPECT_EQ(cut.front(), t.sot);
  EXPECT_EQ(cut.back(), t.eot);
  // "cat" alone is "c" + "at</w>"; every later one is " cat" in one piece.
  EXPECT_EQ(cut[1], idOf(t, "c"));
  EXPECT_EQ(cut[2], idOf(t, "at</w>"));
  for (size_t i = 3; i < 76; ++i) EXPECT_EQ(cut[i], idOf(t, "\u0120cat</w>")) << i;
}

TEST(CLIPTokenizer, BpeMergesTheLowestRankLeftmostFirst) {
  const clipTok t = fixtureTok();
  using V = std::vector<std::string>;
  struct Case {
    std::string word;
    V want;
  } cases[] = {
      {"", {}},
      {"x", {"x</w>"}},
      // p h (6), o t (7), ph ot (8), phot o</w> (9), then the space: one symbol.
      {"\u0120photo", {"\u0120photo</w>"}},
      {"cat", {"c", "at</w>"}},
      // Two "t t" pairs of one rank: the left one merges, and then none is left.
      {"tttt", {"tt", "t", "t</w>"}},
      // Only the one occurrence merges each round.
      {"otot", {"ot", "o", "t</w>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(t.bpe(c.word), c.want) << c.word;
}

TEST(CLIPTokenizer, RefusesBrokenFiles) {
  const std::string vocab = fixture("vocab.json");
  struct Case {
    std::string vocab, merges, want;
  } cases[] = {
      {vocab, "#version: 0.2\n", "vision: clip merges empty"},
      // Lines of one or three parts are no merges.
      {vocab, "#version: 0.2\r\nab\r\na b c\r\n\r\n", "vision: clip merges empty"},
      {R"({"<|startoftext|>": 1})", "a b\n", "vision: clip vocab missing end token"},
      {R"({"<|endoftext|>": 1})", "a b\n", "vision: clip vocab missing start token"},
  };
  for (const Case& c : cases) {
    Result<clipTok> t = loadCLIPTok(c.vocab, c.merges);
    ASSERT_FALSE(t) << c.want;
    EXPECT_EQ(t.error().Message(), c.want);
  }
  Result<clipTok> bad = loadCLIPTok("{", "a b\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "vision: clip vocab: ")) << bad.error().Message();
  // A pair listed twice keeps its later rank.
  Result<clipTok> twice = loadCLIPTok(vocab, "a b\nc d\na b\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->ranks.size(), 2u);
  EXPECT_EQ(twice->ranks.at(std::string("a\0b", 3)), 2);
}

TEST(CLIPOpen, NamesTheMissingFile) {
  zar::testing::TempDir root;
  const std::string dir = root.Path(".zevarizov/models/m");
  root.Write(".zevarizov/models/m/vocab.json", fixture("vocab.json"));
  Result<std::shared_ptr<CLIP>> noMerges = OpenCLIP(root.Path(), "m", 0);
  ASSERT_FALSE(noMerges);
  EXPECT_EQ(noMerges.error().Message(),
            "vision: clip merges: open " + dir + "/merges.txt: no such file or directory");
  EXPECT_TRUE(noMerges.error().Is(base::ErrNotExist));

  root.Write(".zevarizov/models/m/merges.txt", fixture("merges.txt"));
  Result<std::shared_ptr<CLIP>> noGraph = OpenCLIP(root.Path(), "m", 0);
  ASSERT_FALSE(noGraph);
  EXPECT_TRUE(base::HasPrefix(noGraph.error().Message(), "vision: clip graph: ")) << noGraph.error().Message();
  EXPECT_TRUE(noGraph.error().Is(base::ErrNotExist));

  root.Write(".zevarizov/models/m/model.onnx", "not run at opening");
  Result<std::shared_ptr<CLIP>> ok = OpenCLIP(root.Path(), "m", 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Name(), "m");
  EXPECT_EQ((*ok)->Dim(), 512);
  EXPECT_EQ((*ok)->graph, "model.onnx");
  Result<std::shared_ptr<CLIP>> dim = OpenCLIP(root.Path(), "m", 256);
  ASSERT_TRUE(dim);
  EXPECT_EQ((*dim)->Dim(), 256);
}

media::Image solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  media::Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4;
  img.Pix.resize(size_t(w * h * 4));
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = r, img.Pix[i + 1] = g, img.Pix[i + 2] = b, img.Pix[i + 3] = a;
  }
  return img;
}

// Each pixel's colour tells its position: red its column, green its row.
media::Image gradient(int64_t w, int64_t h) {
  media::Image img = solid(w, h, 0, 0, 0);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + y * img.Stride + x * 4;
      p[0] = uint8_t(x * 255 / (w - 1)), p[1] = uint8_t(y * 255 / (h - 1));
    }
  }
  return img;
}

TEST(CLIPPreprocess, CoverCropKeepsTheMiddle) {
  // 448 x 224 needs no scaling: the middle columns come out as they were.
  const media::Image wide = gradient(448, 224);
  const media::Image mid = coverCrop(wide, 224);
  ASSERT_EQ(mid.Width, 224);
  ASSERT_EQ(mid.Height, 224);
  for (int64_t y = 0; y < 224; y += 37) {
    for (int64_t x = 0; x < 224; x += 41) {
      EXPECT_EQ(0, std::memcmp(mid.At(x, y), wide.At(x + 112, y), 4)) << x << "," << y;
    }
  }
  // 100 x 300 is scaled to 224 x 672 and rows 224 to 447 are kept.
  const media::Image tall = gradient(100, 300);
  const media::Image scaled = media::ScaleCatmullRom(tall, 224, 672);
  const media::Image band = coverCrop(tall, 224);
  ASSERT_EQ(band.Width, 224);
  ASSERT_EQ(band.Height, 224);
  for (int64_t y = 0; y < 224; ++y) {
    ASSERT_EQ(0, std::memcmp(band.At(0, y), scaled.At(0, y + 224), 224 * 4)) << y;
  }
  EXPECT_NEAR(band.At(112, 112)[1], 128, 2);  // the middle row of the picture
  // A picture with an empty side is stretched: blank.
  const media::Image empty = coverCrop(media::Image{}, 224);
  ASSERT_EQ(empty.Width, 224);
  EXPECT_EQ(std::count(empty.Pix.begin(), empty.Pix.end(), 0), 224 * 224 * 4);
}

TEST(CLIPPreprocess, TensorIsPlanarNormalisedAndPremultiplied) {
  media::Image img = solid(2, 2, 255, 0, 0);
  img.Pix[4 * 1 + 1] = 255;   // (1, 0) yellow
  img.Pix[4 * 2 + 2] = 255;   // (0, 1) magenta
  Tensor t = imageTensor(img, 2, kCLIPMean, kCLIPStd);
  EXPECT_EQ(t.Name, "model.onnx");
  EXPECT_FALSE(t.IsInt64);
  EXPECT_EQ(t.Shape, (std::vector<int64_t>{1, 3, 2, 2}));
  ASSERT_EQ(t.F32.size(), 12u);
  auto at = [&](int c, int y, int x) { return t.F32[size_t(x + 2 * (y + 2 * c))]; };
  auto norm = [](float v, int c) { return (v - kCLIPMean[size_t(c)]) / kCLIPStd[size_t(c)]; };
  EXPECT_FLOAT_EQ(at(0, 0, 0), norm(1, 0));
  EXPECT_FLOAT_EQ(at(1, 0, 0), norm(0, 1));
  EXPECT_FLOAT_EQ(at(1, 0, 1), norm(1, 1));
  EXPECT_FLOAT_EQ(at(2, 1, 0), norm(1, 2));
  EXPECT_FLOAT_EQ(at(2, 1, 1), norm(0, 2));

  // Transparent reads as black, whatever colour it carries.
  EXPECT_EQ(CLIPTensor(solid(300, 200, 200, 100, 50, 0), 224).F32, CLIPTensor(solid(300, 200, 0, 0, 0), 224).F32);
  // A size below 1 is 224.
  EXPECT_EQ(imageTensor(img, 0, kCLIPMean, kCLIPStd).Shape, (std::vector<int64_t>{1, 3, 224, 224}));
}

std::vector<float> readFloats(const std::string& path) {
  std::string b = zar::testing::ReadFile(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

void expectUnitAndClose(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  double sum = 0;
  for (float x : got) sum += double(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-4) << i;
}

TEST(CLIPEncode, TowersMatchNumpy) {
  const std::string nets = ZAR_VISION_NETS_DIR;
  zar::testing::TempDir root;
  for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
    root.Write(std::string(".zevarizov/models/clip/") + f, zar::testing::ReadFile(nets + "/clip-model/" + f));
  }
  Result<std::shared_ptr<CLIP>> c = OpenCLIP(root.Path(), "clip", 512);
  ASSERT_TRUE(c) << c.error().Message();
  Result<std::vector<float>> text = (*c)->EncodeText("A photo of a cat");
  ASSERT_TRUE(text) << text.error().Message();
  expectUnitAndClose(*text, readFloats(nets + "/clip-model/text_ref.f32"));

  embed::Image img;
  img.Width = img.Height = 224;
  img.Stride = 224 * 4;
  std::string rgba = zar::testing::ReadFile(nets + "/clip-model/image.rgba");
  img.Pix.assign(rgba.begin(), rgba.end());
  ASSERT_EQ(img.Pix.size(), size_t{224} * 224 * 4);
  Result<std::vector<float>> image = (*c)->EncodeImage(img);
  ASSERT_TRUE(image) << image.error().Message();
  expectUnitAndClose(*image, readFloats(nets + "/clip-model/image_ref.f32"));
  (void)Release(root.Path());
}

}  // namespace
}  // namespace zar::vision
