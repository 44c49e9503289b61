#include "thumbs/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "media/codecs.h"

namespace zar::thumbs {
namespace {

using zar::testing::TempDir;

media::Image solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  media::Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4;
  img.Pix.resize(size_t(w * h * 4));
  for (size_t i = 0; i < img.Pix.size(); i += 4) img.Pix[i] = r, img.Pix[i + 1] = g, img.Pix[i + 2] = b, img.Pix[i + 3] = a;
  return img;
}

std::string png(int64_t w, int64_t h) { return media::EncodePNG(solid(w, h, 200, 10, 10, 255)).value(); }

// A PNG that is only a signature and a header stating w x h: enough for the header reader.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  auto be = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
  };
  std::string body = "IHDR";
  be(body, w);
  be(body, h);
  body += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  be(out, 13);
  out += body;
  be(out, base::Crc32(body));
  return out;
}

std::pair<int64_t, int64_t> sizeOf(const std::string& data, media::StillFormat f) {
  auto img = media::DecodeStill(data, f, int64_t{1} << 30);
  EXPECT_TRUE(img.has_value()) << img.error().Message();
  return img ? std::pair{img->Width, img->Height} : std::pair<int64_t, int64_t>{0, 0};
}

TEST(ThumbRender, RefusalsBeforeDecoding) {
  TempDir dir;
  dir.Write("empty.png", "");
  ASSERT_EQ(::mkdir(dir.Path("folder.png").c_str(), 0755), 0);
  dir.Write("huge.png", pngHeaderOnly(12000, 12000));
  {
    const int fd = ::open(dir.Path("sparse.png").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 536870913), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty.png", "no thumbnail: empty file"},
      {"folder.png", "no thumbnail: is a directory"},
      {"sparse.png", "no thumbnail: file is 536870913 bytes, limit is 536870912"},
      {"huge.png", "no thumbnail: 12000\u00d712000 exceeds 125829120 pixels"},
  };
  for (const Case& c : cases) {
    std::string gen = "stale";
    auto r = Render(dir.Path(c.name), 256, &gen);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrNoThumbnail)) << c.name;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(gen, "") << c.name;
  }
  auto missing = Render(dir.Path("missing.png"), 256);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  EXPECT_FALSE(missing.error().Is(ErrNoThumbnail));
}

TEST(ThumbRender, TypesSizesAndGenerators) {
  TempDir dir;
  dir.Write("small.png", png(100, 50));
  dir.Write("big.png", png(4000, 3000));
  dir.Write("big.jpg", media::EncodeJPEG(solid(4000, 3000, 9, 9, 9, 255), 80).value());
  std::vector<uint8_t> idx(12, 0);
  dir.Write("gif.bin", media::EncodeGIF(idx, 4, 3, {1, 2, 3}, -1).value());
  struct Case {
    const char* name;
    int64_t edge;
    const char* type;
    const char* gen;
    int64_t w, h;
  } cases[] = {
      {"small.png", 256, "image/jpeg", "png", 100, 50},   {"small.png", 1024, "image/png", "png", 100, 50},
      {"big.png", 1024, "image/png", "png", 1024, 768},   {"big.jpg", 1024, "image/jpeg", "jpeg", 1024, 768},
      {"gif.bin", 256, "image/jpeg", "gif", 4, 3},
  };
  for (const Case& c : cases) {
    auto r = Render(dir.Path(c.name), c.edge);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Type, c.type) << c.name;
    EXPECT_EQ(r->Generator, c.gen) << c.name;
    auto f = r->Type == "image/png" ? media::StillFormat::PNG : media::StillFormat::JPEG;
    EXPECT_EQ(sizeOf(r->Data, f), (std::pair<int64_t, int64_t>{c.w, c.h})) << c.name << " " << c.edge;
  }
}

// Four quadrants of distinct colours, so a thumbnail shows whether the picture kept its
// layout and channel order as well as its size.
media::Image quadrants(int64_t w, int64_t h) {
  static constexpr uint8_t kColours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 210}, {230, 220, 40}};
  media::Image img = solid(w, h, 0, 0, 0, 255);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* c = kColours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      uint8_t* p = img.Pix.data() + size_t(y * img.Stride + x * 4);
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    }
  }
  return img;
}

// Mean colour of the w x h rectangle at (x0, y0).
std::array<double, 3> meanOf(const media::Image& img, int64_t x0, int64_t y0, int64_t w, int64_t h) {
  std::array<double, 3> sum{};
  for (int64_t y = y0; y < y0 + h; ++y) {
    for (int64_t x = x0; x < x0 + w; ++x) {
      for (int c = 0; c < 3; ++c) sum[size_t(c)] += img.At(x, y)[c];
    }
  }
  for (double& v : sum) v /= double(w * h);
  return sum;
}

TEST(ThumbRender, BigJPEGsKeepTheirThumbnailSizeAndLook) {
  TempDir dir;
  // 3001 x 2250 at 256 is 256 x 191 from the whole picture, but 256 x 192 from its
  // eighth (376 x 282): only a reduction that keeps the size may be taken.
  struct Case {
    int64_t w, h, edge;
  } cases[] = {{4000, 3000, 256}, {3001, 2250, 256}, {2048, 1536, 256}, {3000, 4000, 1024}, {300, 200, 256}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg";
    const media::Image src = quadrants(c.w, c.h);
    dir.Write(name, media::EncodeJPEG(src, 90).value());
    auto r = Render(dir.Path(name), c.edge);
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    EXPECT_EQ(r->Type, "image/jpeg");
    const media::Image whole = thumbnail(src, c.edge);
    auto got = media::DecodeStill(r->Data, media::StillFormat::JPEG, int64_t{1} << 30);
    ASSERT_TRUE(got) << name;
    ASSERT_EQ((std::pair{got->Width, got->Height}), (std::pair{whole.Width, whole.Height})) << name;
    // Each quadrant's inner part, away from the edges the filters blend.
    const int64_t qw = got->Width / 2, qh = got->Height / 2, m = 4;
    for (int q = 0; q < 4; ++q) {
      const int64_t x0 = (q % 2) * qw + m, y0 = (q / 2) * qh + m;
      const auto want = meanOf(whole, x0, y0, qw - 2 * m, qh - 2 * m);
      const auto have = meanOf(*got, x0, y0, qw - 2 * m, qh - 2 * m);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(have[size_t(ch)], want[size_t(ch)], 6.0) << name << " q" << q;
    }
  }
}

// The head read for the size check is reused as the whole file only when the file ended
// inside it: files either side of the head's length draw what the picture alone draws.
TEST(ThumbRender, FilesAroundTheHeadLengthDrawWhole) {
  TempDir dir;
  const std::string pic = png(600, 400);
  dir.Write("plain.png", pic);
  auto want = Render(dir.Path("plain.png"), 256);
  ASSERT_TRUE(want) << want.error().Message();
  constexpr size_t kHead = size_t{1} << 20;
  for (size_t size : {kHead - 1, kHead, kHead + 1}) {
    const std::string name = "padded" + std::to_string(size) + ".png";
    dir.Write(name, pic + std::string(size - pic.size(), '\0'));
    auto got = Render(dir.Path(name), 256);
    ASSERT_TRUE(got) << size << ": " << got.error().Message();
    EXPECT_EQ(got->Data, want->Data) << size;
  }
  // Noise does not compress: a picture longer than the head is drawn from all of it.
  media::Image noise = solid(800, 600, 0, 0, 0, 255);
  uint32_t seed = 99;
  for (size_t i = 0; i < noise.Pix.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (i % 4 != 3) noise.Pix[i] = uint8_t(seed >> 24);
  }
  const std::string big = media::EncodePNG(noise).value();
  ASSERT_GT(big.size(), kHead);
  dir.Write("noise.png", big);
  auto got = Render(dir.Path("noise.png"), 256);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sizeOf(got->Data, media::StillFormat::JPEG), (std::pair<int64_t, int64_t>{256, 192}));
}

TEST(ThumbRender, DecoderRefusalNamesTheDecoder) {
  TempDir dir;
  dir.Write("fake.png", media::EncodeJPEG(solid(8, 8, 1, 2, 3, 255), 80).value());
  std::string gen;
  auto r = Render(dir.Path("fake.png"), 256, &gen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoThumbnail));
  EXPECT_EQ(gen, "png");
  const std::string reason = FailReason(gen, &r.error());
  EXPECT_EQ(reason.rfind("png:", 0), 0u) << reason;
}

TEST(ThumbRender, ScalingAndTransparency) {
  media::Image tall = thumbnail(solid(1, 10000, 0, 0, 0, 255), 256);
  EXPECT_EQ(tall.Width, 1);
  EXPECT_EQ(tall.Height, 256);
  EXPECT_EQ(thumbnail(solid(30, 20, 0, 0, 0, 255), 256).Width, 30);  // never enlarged
  EXPECT_TRUE(encode(std::nullopt, "png", 256).error().Is(ErrNoThumbnail));
  // Transparent white comes out black in JPEG: colours are written premultiplied.
  auto pic = FromImage(solid(16, 16, 255, 255, 255, 0), 256);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Type, "image/jpeg");
  auto back = media::DecodeStill(pic->Data, media::StillFormat::JPEG, 1 << 20);
  ASSERT_TRUE(back);
  EXPECT_LT(back->At(8, 8)[0], 16);
}

// An icon with a 16 x 16 and a 32 x 32 32-bit bitmap; the larger is drawn.
std::string icon() {
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
  };
  auto dib = [&](uint32_t side, uint8_t blue) {
    std::string d;
    le(d, 40, 4), le(d, side, 4), le(d, side * 2, 4), le(d, 1, 2), le(d, 32, 2);
    d.append(24, '\0');
    for (uint32_t i = 0; i < side * side; ++i) d += std::string{char(blue), 0, 0, char(255)};
    d.append(size_t(side * 4), '\0');  // mask rows of 4 bytes
    return d;
  };
  std::string a = dib(16, 10), b = dib(32, 250);
  std::string out;
  le(out, 0, 2), le(out, 1, 2), le(out, 2, 2);
  const uint32_t first = 6 + 32;
  for (auto [side, img, off] : {std::tuple{16u, &a, first}, std::tuple{32u, &b, first + uint32_t(a.size())}}) {
    out.push_back(char(side)), out.push_back(char(side)), le(out, 0, 2), le(out, 1, 2), le(out, 32, 2);
    le(out, uint32_t(img->size()), 4), le(out, off, 4);
  }
  return out + a + b;
}

TEST(ThumbRender, IconsDrawTheirLargestImage) {
  TempDir dir;
  dir.Write("app.ico", icon());
  auto r = Render(dir.Path("app.ico"), 256);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Generator, "ico");
  auto img = media::DecodeStill(r->Data, media::StillFormat::JPEG, 1 << 20);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width, 32);
  EXPECT_GT(img->At(5, 5)[2], 200);  // the blue of the larger image
  dir.Write("bad.ico", std::string("\0\0\1\0\1\0", 6));
  std::string gen;
  auto bad = Render(dir.Path("bad.ico"), 256, &gen);
  ASSERT_FALSE(bad);
  EXPECT_EQ(gen, "ico");
  EXPECT_EQ(FailReason(gen, &bad.error()).rfind("ico: ", 0), 0u);
}

TEST(ThumbFailures, ReasonsMessagesAndStaleness) {
  const Error png_detail = Refuse("png: bad header");
  const Error still = Error(std::string("boom"));
  struct Case {
    const char* klass;
    const Error* err;
    std::string want;
  } cases[] = {
      {"png", &png_detail, "png: bad header"},
      {"still", &still, "still: boom"},
      {"raster", nullptr, "raster"},
      {"", nullptr, "unsupported"},
      {"raster-killed-worker", &still, "raster-killed-worker"},
      {"not-a-picture", &still, "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailReason(c.klass, c.err), c.want) << c.klass;
  const Error long_err = Error(std::string(1000, 'x'));
  EXPECT_EQ(FailReason("card-text", &long_err).size(), 400u);

  EXPECT_EQ(FailMessage("gif"), "gif decoder refused this file");
  EXPECT_EQ(FailMessage("png: bad header"), "png: bad header");
  EXPECT_EQ(FailMessage("card-text"), "card-text");
  EXPECT_EQ(FailMessage(""), "no thumbnail");
  EXPECT_EQ(FailMessage("raster-killed-worker"), "drawing this photograph killed two workers");

  for (const char* s : {"png", "card-layout", "executable-poster-killed-worker", "unsupported"}) EXPECT_TRUE(StaleFail(s)) << s;
  for (const char* s : {"card-text: x", "card", "still-killed-worker", "png: bad", "other"}) EXPECT_FALSE(StaleFail(s)) << s;
}

TEST(ThumbFailures, RefuseNeedPaintAndPosterGenerators) {
  EXPECT_EQ(Refuse("").Message(), "no thumbnail");
  EXPECT_TRUE(Refuse("").Is(ErrNoThumbnail));
  EXPECT_EQ(Refuse("x").Message(), "no thumbnail: x");
  const Error paint = NeedPaintError{"note", "icon", "\"1-2\""}.Err();
  EXPECT_EQ(paint.Message(), "need paint");
  EXPECT_TRUE(paint.Is(ErrNeedPaint));
  ASSERT_NE(paint.As<NeedPaintError>(), nullptr);
  EXPECT_EQ(paint.As<NeedPaintError>()->Role, "icon");

  EXPECT_EQ(ValidateExecutablePosterGenerator("poster:src=1").error().Message(), "not an executable poster generator");
  EXPECT_EQ(ValidateExecutablePosterGenerator("executable-poster:src=a;recipe=b").error().Message(), "missing rom");
  EXPECT_TRUE(ValidateExecutablePosterGenerator("executable-poster:x=rev=be=enc=algo=rom=recipe=src="));
}

}  // namespace
}  // namespace zar::thumbs
