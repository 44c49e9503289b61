// JPEG decoding reduced by the decoder: which reduction is taken, and that the limit is
// the stored picture's. PNG decoded a row at a time: the same bytes as the whole
// decoder's, for every stored form, and resampled as the rows come.
#include "media/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <iomanip>
#include <optional>
#include <tuple>
#include <vector>

#include "../support/png.h"
#include "base/hash.h"
#include "media/scale.h"
#include "media/scale_internal.h"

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

namespace zar::media {
namespace {

// Pictures that lead the PNG filter choice down each of its paths: noise (every filter
// wins somewhere), ramps across, down and diagonally (Sub, Up, Average, Paeth), flat
// colour (all tie), rows narrower than any block of work, padded rows, and noise that
// compresses to more than the first guess at the output's size; kinds 4, 6 and 7 are
// opaque, so they take the writer's three-byte pixels. The last three are large enough
// to be deflated in pieces.
Image pngCase(int64_t w, int64_t h, int64_t pad, int kind) {
  Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4 + pad;
  img.Pix.assign(size_t(img.Stride * h), 0xAB);
  uint32_t seed = 12345;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + y * img.Stride + x * 4;
      for (int c = 0; c < 4; ++c) {
        seed = seed * 1103515245 + 12345;
        const int noise = int(seed >> 24);
        int v = 0;
        switch (kind) {
          case 0: v = noise; break;
          case 1: v = int(x * 3 + c * 40); break;
          case 2: v = int(y * 5 + c * 7); break;
          case 3: v = int(x * 2 + y * 3 + (noise & 3)); break;
          case 4: v = 255; break;
          case 6: v = c == 3 ? 255 : noise; break;
          case 7: v = c == 3 ? 255 : int(x * 7 + y * 3 + c * 50); break;
          default: v = int((x ^ y) * 9 + c) + (noise & 1); break;
        }
        p[c] = uint8_t(v);
      }
    }
  }
  return img;
}

TEST(MediaCodecs, PNGBytesStayTheSameAndDecodeToThePixels) {
  struct Case {
    int64_t w, h, pad;
    int kind, level;
    const char* sha256;
  } cases[] = {
      {37, 23, 0, 0, -1, "3113240d5508ce6483976cfc7a8db327420fd76810520245d20bada04a8ed041"},
      {37, 23, 0, 0, 1, "ccf20b6106461f58acca093a917113519a314100111dad988773bbe32499f3ae"},
      {301, 7, 0, 1, -1, "1b0c064293323557edd596a98d79998e29efd3b79e1d8c04e8c4f180ba726f97"},
      {5, 40, 0, 2, -1, "557e7ae2437e9a1545675fb6815b063582488161063fd195dc5f0d13b5451ceb"},
      {64, 64, 0, 3, -1, "05c6952de123bba68392f781754e04831fea9a056e9470431c8ed1ede96161c6"},
      {130, 20, 0, 4, -1, "bd97d108df21354ba606fbea6990ccbdec663737594f1515bdee80d2a6512825"},
      {1, 1, 0, 0, -1, "f6a1dee13b19b6660469afb925487bb0e88c79672eedb465a6e8ba1ab127f7d6"},
      {3, 2, 0, 5, -1, "cd04cefc9bcdf0e6c607c247a249c2ff1bd0ed6098dfa396fd5140b2e3f51def"},
      {4, 4, 0, 3, -1, "2ae566ab9ea273fb702a1a2bbd5228981fdba88f8725febeac10ef3ecadf0bdb"},
      {19, 9, 12, 5, -1, "37e6a5c0fc17f80b3a254a06156107c0f9b0cd8616747c9662bd5954ef6457c8"},
      {200, 50, 8, 0, 6, "e02f288533613f43575345ff83286c02fa7743b6e8a51ffe58c92474201ef49a"},
      {97, 33, 0, 5, 1, "179d22106607822ed56587b9f9f3231b7929264735bfc85064a1554b9404fc77"},
      {300, 300, 0, 0, -1, "86b636021e2753edd02e9bd692284dfd71c7d12ab4b97a5e15eb1d0468df13b4"},
      {37, 23, 0, 6, -1, "a04834dfd4a8d378941809c66127e4c24ca8bffacb369b5ce5c46c42bea13423"},
      {301, 7, 0, 7, -1, "c11fe8e27ea743e7db5f99fc61ac2b527a07c9507fa9b1c08e8b6875e467d496"},
      {5, 40, 0, 7, 1, "740c2b3fa63f8ad83257dd2eaf18e5402118565ba3de95c452e7920114d8b03a"},
      {19, 9, 12, 6, -1, "098f46af99e70943c16db20f074c6c5c15e9976874102b8f56b8aec15204117f"},
      {1, 1, 0, 6, -1, "d563fcc1bbbf2ac29eb694e2f4bc98bcca2ddbdf325915426d0c86755a860f72"},
      {2, 3, 0, 7, -1, "1a8768efd99dfd93fa013197d551224bfd48042c2811a61eeabb662ef538f9ff"},
      {300, 300, 0, 6, -1, "322a3698aa67d27b7f09a723d39caca31ae63e931892c61e9db687bd4e930da7"},
      // Over a mebibyte of rows: pieces deflated apart and joined into one stream.
      {700, 500, 0, 0, -1, "d0d13792ddd6e3271d33664d50891084008905144c341973c74507be550b9535"},
      {1000, 800, 0, 7, -1, "c254008598f03efdb0aeb7eb043f59274cfd83f8ef863fa984270da0fe860e94"},
      {600, 700, 12, 6, 1, "ac12cfafbd3a5b975c0ac20994a2a225e3919f10e37cab390c97d22e38255b94"},
  };
  for (const Case& c : cases) {
    const Image img = pngCase(c.w, c.h, c.pad, c.kind);
    Result<std::string> png = EncodePNG(img, c.level);
    ASSERT_TRUE(png) << png.error().Message();
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " kind " + std::to_string(c.kind);
    EXPECT_EQ(base::Sha256Hex(*png), c.sha256) << where;
    const bool opaque = c.kind == 4 || c.kind == 6 || c.kind == 7;
    EXPECT_EQ(int(uint8_t((*png)[25])), opaque ? 2 : 6) << where << ": colour type";
    Result<Image> back = DecodeStill(*png, StillFormat::PNG, int64_t{1} << 30);
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_EQ((std::pair{back->Width, back->Height}), (std::pair{c.w, c.h})) << where;
    for (int64_t y = 0; y < c.h; ++y) {
      ASSERT_EQ(0, std::memcmp(back->Pix.data() + y * back->Stride, img.Pix.data() + y * img.Stride, size_t(c.w) * 4))
          << where << " row " << y;
    }
  }
}

// Every stored form a PNG reader meets: each colour type, the small and the 16-bit
// depths, transparency by tRNS, a palette, gamma other than sRGB's, an sRGB chunk, and
// Adam7 interlacing.
struct StoredPng {
  const char* name;
  int depth, color;
  std::string extra;
  bool interlaced = false;
};

std::vector<StoredPng> storedPngs() {
  using zar::testing::PutPngChunk;
  auto chunk = [](std::string_view type, std::string_view data) {
    std::string out;
    PutPngChunk(out, type, data);
    return out;
  };
  std::string palette;
  for (int i = 0; i < 16; ++i) palette += {char(i * 16), char(255 - i * 9), char(i * 5)};
  const std::string plte = chunk("PLTE", palette);
  const std::string gamma_linear = chunk("gAMA", std::string("\0\x01\x86\xa0", 4));  // 1.0
  const std::string gamma_dark = chunk("gAMA", std::string("\0\0\xaf\xc8", 4));      // 0.45
  return {
      {"grey 1", 1, 0, {}},
      {"grey 2", 2, 0, {}},
      {"grey 4 with tRNS", 4, 0, chunk("tRNS", std::string("\0\x05", 2))},
      {"grey 8", 8, 0, {}},
      {"grey 16", 16, 0, {}},
      {"grey 8 linear gamma", 8, 0, gamma_linear},
      {"grey and alpha 8", 8, 4, {}},
      {"grey and alpha 16", 16, 4, {}},
      {"RGB 8", 8, 2, {}},
      {"RGB 8 with tRNS", 8, 2, chunk("tRNS", std::string("\0\x10\0\x20\0\x30", 6))},
      {"RGB 8 gamma 0.45", 8, 2, gamma_dark},
      {"RGB 8 linear gamma", 8, 2, gamma_linear},
      {"RGB 8 sRGB", 8, 2, chunk("sRGB", std::string("\0", 1))},
      {"RGB 16", 16, 2, {}},
      {"RGB 16 gamma 0.45", 16, 2, gamma_dark},
      {"RGBA 8", 8, 6, {}},
      {"RGBA 8 linear gamma", 8, 6, gamma_linear},
      {"RGBA 16", 16, 6, {}},
      {"palette 4", 4, 3, plte},
      {"palette 8 with tRNS", 8, 3, plte + chunk("tRNS", std::string("\xff\x00\x80\x10", 4))},
      {"RGBA 8 interlaced", 8, 6, {}, true},
      {"RGB 16 interlaced", 16, 2, gamma_linear, true},
  };
}

// Noise in every sample, palette indices kept inside the 16 entries.
std::string storedRows(const StoredPng& c, uint32_t w, uint32_t h) {
  const int channels = c.color == 2 ? 3 : c.color == 4 ? 2 : c.color == 6 ? 4 : 1;
  const size_t row_bytes = (size_t(w) * size_t(channels) * size_t(c.depth) + 7) / 8;
  std::string rows(row_bytes * h, '\0');
  uint32_t seed = 777;
  for (char& b : rows) {
    seed = seed * 1103515245 + 12345;
    b = char(seed >> 24);
    if (c.color == 3) b = char(c.depth == 8 ? uint8_t(b) & 0x0F : uint8_t(b));
  }
  return rows;
}

TEST(MediaCodecs, PNGRowsAreTheWholeDecodersRows) {
  constexpr uint32_t kW = 61, kH = 37;
  for (const StoredPng& c : storedPngs()) {
    const std::string png =
        zar::testing::MakePng(kW, kH, c.depth, c.color, storedRows(c, kW, kH), c.extra, c.interlaced);
    Result<Image> whole = DecodeStill(png, StillFormat::PNG, int64_t{1} << 30);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().Message();
    std::vector<uint8_t> got;
    int64_t started = 0, next = 0;
    Result<bool> rows = DecodePNGRows(
        png, int64_t{1} << 30,
        [&](int64_t w, int64_t h) {
          started = w * h;
          return true;
        },
        [&](int64_t y, const uint8_t* rgba) {
          EXPECT_EQ(y, next++) << c.name;
          got.insert(got.end(), rgba, rgba + kW * 4);
        });
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
    // The same file read a few bytes at a time, fewer than most of the decoder's reads.
    size_t at = 0;
    Result<std::optional<Image>> read = DecodePNGFrom(
        [&](uint8_t* buf, size_t n) {
          n = std::min({n, size_t(7), png.size() - at});
          std::memcpy(buf, png.data() + at, n);
          at += n;
          return int64_t(n);
        },
        int64_t{1} << 30);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    if (c.interlaced) {
      EXPECT_FALSE(*rows) << c.name;
      EXPECT_EQ(next, 0) << c.name;
      EXPECT_FALSE(*read) << c.name;
      continue;
    }
    ASSERT_TRUE(*rows) << c.name;
    EXPECT_EQ(started, int64_t(kW) * kH) << c.name;
    ASSERT_EQ(got.size(), whole->Pix.size()) << c.name;
    EXPECT_EQ(0, std::memcmp(got.data(), whole->Pix.data(), got.size())) << c.name;
    ASSERT_TRUE(*read) << c.name;
    const Image& img = **read;
    EXPECT_EQ(std::tuple(img.MinX, img.MinY, img.Width, img.Height, img.Stride),
              std::tuple(whole->MinX, whole->MinY, whole->Width, whole->Height, whole->Stride))
        << c.name;
    EXPECT_TRUE(img.Pix == whole->Pix) << c.name;
  }
}

TEST(MediaCodecs, PNGScaledAsTheRowsComeIsTheWholePictureScaled) {
  constexpr uint32_t kW = 301, kH = 203;
  auto fitTo = [](int64_t edge) {
    return [edge](int64_t w, int64_t h) {
      if (w <= edge && h <= edge) return std::pair{w, h};
      if (w < h) return std::pair{std::max<int64_t>(1, w * edge / h), edge};
      return std::pair{edge, std::max<int64_t>(1, h * edge / w)};
    };
  };
  for (const StoredPng& c : storedPngs()) {
    const std::string png =
        zar::testing::MakePng(kW, kH, c.depth, c.color, storedRows(c, kW, kH), c.extra, c.interlaced);
    Result<Image> whole = DecodeStill(png, StillFormat::PNG, int64_t{1} << 30);
    ASSERT_TRUE(whole) << c.name;
    for (int64_t edge : {64, 300, 1000}) {
      const auto [w, h] = fitTo(edge)(kW, kH);
      const Image want = edge >= 301 ? *whole : ScaleCatmullRom(*whole, w, h);
      Result<Image> got = DecodePNGScaled(png, int64_t{1} << 30, fitTo(edge));
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ((std::pair{got->Width, got->Height}), (std::pair{want.Width, want.Height})) << c.name << " at " << edge;
      EXPECT_TRUE(got->Pix == want.Pix) << c.name << " at " << edge;
    }
  }
}

// A picture large enough for the rows to be resampled on a thread beside the decoder:
// the same pixels as the whole picture scaled, a last block of rows shorter than the
// others, and a file cut short after many rows went over refused as the whole decoder
// refuses it.
TEST(MediaCodecs, LargePNGScaledBesideTheDecoderIsTheWholePictureScaled) {
  constexpr uint32_t kW = 1203, kH = 905;
  auto to = [](int64_t w, int64_t h) { return [w, h](int64_t, int64_t) { return std::pair{w, h}; }; };
  for (const StoredPng& c : {StoredPng{"RGB 8", 8, 2, {}}, StoredPng{"RGBA 8", 8, 6, {}}}) {
    const std::string png = zar::testing::MakePng(kW, kH, c.depth, c.color, storedRows(c, kW, kH));
    Result<Image> whole = DecodeStill(png, StillFormat::PNG, int64_t{1} << 30);
    ASSERT_TRUE(whole) << c.name;
    for (auto [w, h] : {std::pair<int64_t, int64_t>{256, 192}, {1202, 905}, {7, 1}}) {
      Result<Image> got = DecodePNGScaled(png, int64_t{1} << 30, to(w, h));
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(got->Pix == ScaleCatmullRom(*whole, w, h).Pix) << c.name << " at " << w << "x" << h;
    }
    // Drawings at once, as the server's gate lets them run, share nothing.
    const Image want = ScaleCatmullRom(*whole, 256, 192);
    std::vector<std::future<Result<Image>>> at_once;
    for (int i = 0; i < 4; ++i) {
      at_once.push_back(std::async(std::launch::async, [&] { return DecodePNGScaled(png, int64_t{1} << 30, to(256, 192)); }));
    }
    for (auto& f : at_once) {
      Result<Image> got = f.get();
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->Pix == want.Pix) << c.name << " drawn beside others";
    }
    for (size_t cut : {png.size() * 9 / 10, png.size() / 3}) {
      const std::string data = png.substr(0, cut);
      Result<Image> want = DecodeStill(data, StillFormat::PNG, int64_t{1} << 30);
      Result<Image> got = DecodePNGScaled(data, int64_t{1} << 30, to(256, 192));
      ASSERT_FALSE(want);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

// The eight-lane pass gives the bits of the four-lane one: shrinking by odd factors,
// a little and a lot, enlarging, widths that leave pixels past the last group of eight,
// and pixels of every alpha.
TEST(MediaCodecs, ScaledRowsAreTheSameOnEitherPass) {
  Image src = BlankImage(1013, 67);
  uint32_t state = 12345;
  for (uint8_t& b : src.Pix) {
    state = state * 1664525u + 1013904223u;
    b = uint8_t(state >> 24);
  }
  for (size_t i = 3; i < src.Pix.size(); i += 16) src.Pix[i] = 255;
  // A clear band beside opaque ones: sums of no alpha, and of alpha the kernel's
  // negative lobes pull below zero, with colour left over.
  for (int64_t y = 0; y < src.Height; ++y) {
    for (int64_t x = 0; x < 300; ++x) {
      src.Pix[size_t(y * src.Stride + x * 4 + 3)] = x < 200 ? 0 : 255;
    }
  }
  for (auto [w, h] : {std::pair<int64_t, int64_t>{256, 17}, {61, 67}, {1000, 60}, {2047, 130}, {9, 3}, {1, 1}}) {
    internal::ScaleNarrowOnly(true);
    const Image narrow = ScaleCatmullRom(src, w, h);
    internal::ScaleNarrowOnly(false);
    const Image wide = ScaleCatmullRom(src, w, h);
    ASSERT_EQ(wide.Pix.size(), narrow.Pix.size()) << w << "x" << h;
    EXPECT_TRUE(wide.Pix == narrow.Pix) << w << "x" << h;
  }
}

// Every whole and half step of the channel range and the floats either side of it,
// where a rounding other than lround's would part from it.
TEST(MediaCodecs, ResampledChannelsRoundAsLround) {
  for (int k = 0; k <= 510; ++k) {
    const float at = float(k) / 2;
    for (float v : {at, std::nextafter(at, -1.0f), std::nextafter(at, 256.0f)}) {
      if (v < 0 || v > 255) continue;
      EXPECT_EQ(int(internal::RoundByte(v)), int(std::lround(v))) << std::setprecision(9) << v;
    }
  }
}

TEST(MediaCodecs, PNGScaledRefusesWhatTheWholeDecoderRefuses) {
  const StoredPng rgb{"RGB 8", 8, 2, {}};
  const std::string png = zar::testing::MakePng(300, 200, 8, 2, storedRows(rgb, 300, 200));
  auto half = [](int64_t w, int64_t h) { return std::pair{w / 2, h / 2}; };
  const std::string cases[] = {
      png.substr(0, png.size() / 2),  // pixels cut short
      png.substr(0, 33),              // the header alone
      jpeg(20, 20),                   // not a PNG
      png,                            // above the limit below
  };
  for (const std::string& data : cases) {
    const int64_t limit = &data == &cases[3] ? 300 * 200 - 1 : int64_t{1} << 30;
    Result<Image> whole = DecodeStill(data, StillFormat::PNG, limit);
    Result<Image> scaled = DecodePNGScaled(data, limit, half);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(scaled);
    EXPECT_EQ(scaled.error().Message(), whole.error().Message());
    EXPECT_FALSE(DecodePNGRows(data, limit, [](int64_t, int64_t) { return true; }, [](int64_t, const uint8_t*) {}));
    size_t at = 0;
    Result<std::optional<Image>> read = DecodePNGFrom(
        [&](uint8_t* buf, size_t n) {
          n = std::min(n, data.size() - at);
          std::memcpy(buf, data.data() + at, n);
          at += n;
          return int64_t(n);
        },
        limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), whole.error().Message());
  }
  // A file that cannot be read is refused, not taken for one that ended.
  Result<std::optional<Image>> failed = DecodePNGFrom([](uint8_t*, size_t) { return int64_t{-1}; }, int64_t{1} << 30);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zar::media
