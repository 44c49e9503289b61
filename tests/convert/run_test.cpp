// Conversion runs: every hop of the live table over small fixtures, each output decoded
// again by an outside reader, and the raster path's bounds, white backgrounds, limits
// and errors.
#include "convert/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "convtest.h"
#include "media/codecs.h"
#include "media/engines.h"

namespace zar::convert {
namespace {

using media::Image;

using zar::testing::ScopedEnv;

// A w x h image of one colour.
Image solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img;
  img.Width = w, img.Height = h, img.Stride = w * 4;
  img.Pix.resize(size_t(w * h * 4));
  for (size_t i = 0; i < img.Pix.size(); i += 4) img.Pix[i] = r, img.Pix[i + 1] = g, img.Pix[i + 2] = b, img.Pix[i + 3] = a;
  return img;
}

class RunTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)media::Release(root_); }
  std::string Path(const std::string& rel) const { return temp_.Path(rel); }
  bool FF(const std::string& args) { return testing::ffmpeg(temp_.Path(), args); }
  zar::Result<Result> Convert(const std::string& src, const Format& to, Options o = {}) {
    return convert::Run(base::Context::Background(), root_, src, to, o);
  }
  // A 40 x 30 PNG, half of it transparent.
  std::string HalfTransparentPNG() {
    Image img = solid(40, 30, 255, 0, 0, 255);
    for (int64_t y = 0; y < 30; ++y) {
      for (int64_t x = 20; x < 40; ++x) img.Pix[size_t((y * 40 + x) * 4 + 3)] = 0;
    }
    temp_.Write("half.png", *media::EncodePNG(img));
    return Path("half.png");
  }
  zar::testing::TempDir temp_{"zar-run-"};
  std::string root_ = temp_.Path();
};

TEST_F(RunTest, EveryHopOfTheLiveTable) {
  const std::string still = "-f lavfi -i testsrc=s=32x24 -frames:v 1 ";
  const std::string clip = "-f lavfi -i testsrc=d=1:s=64x48:r=10 -f lavfi -i sine=d=1 -c:v libx264 -c:a aac -shortest ";
  const std::string tone = "-f lavfi -i sine=d=1 ";
  std::map<std::string, std::string> make = {
      {"src.png", still + "src.png"},
      {"src.jpg", still + "src.jpg"},
      {"src.gif", still + "src.gif"},
      {"src.bmp", still + "src.bmp"},
      {"src.tiff", still + "src.tiff"},
      {"src.webp", still + "-c:v libwebp src.webp"},
      {"src.mp4", clip + "src.mp4"},
      {"src.mov", clip + "src.mov"},
      {"src.mkv", clip + "src.mkv"},
      {"src.wav", tone + "src.wav"},
      {"src.mp3", tone + "-c:a libmp3lame src.mp3"},
      {"src.opus", tone + "-c:a libopus src.opus"},
      {"src.ogg", tone + "-c:a libvorbis src.ogg"},
      {"src.aac", tone + "-c:a aac src.aac"},
      {"src.m4a", tone + "-c:a aac src.m4a"},
      {"src.flac", tone + "src.flac"},
      {"src.oga", tone + "-c:a flac -f ogg src.oga"},
  };
  for (const auto& [name, args] : make) ASSERT_TRUE(FF(args)) << name;
  // The FFmpeg engine reads the HEIF-family sources by content; a still it reads stands
  // in for each, as the system's FFmpeg writes none of them.
  for (const char* name : {"src.heic", "src.heif", "src.avif"}) {
    temp_.Write(name, zar::testing::ReadFile(Path("src.png")));
  }
  temp_.Write("src.svg", R"x(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="24">)x"
                         R"x(<circle cx="16" cy="12" r="10" fill="#0a0"/></svg>)x");
  temp_.Write("doc.ps", "%!PS\n<< /PageSize [72 54] >> setpagedevice\n10 10 moveto 60 40 lineto stroke showpage\n");
  ASSERT_EQ(testing::sh(temp_.Path(), "ps2pdf doc.ps src.pdf"), 0);
  temp_.Write("src.ps", "%!PS\nshowpage\n");
  temp_.Write("src.eps", "%!PS-Adobe-3.0 EPSF-3.0\nshowpage\n");

  ScopedEnv gs("ZAR_GS_MODULE", std::string(ZAR_MEDIA_GUEST_DIR) + "/fakegs.wasm");
  std::shared_ptr<const std::vector<Hop>> live = liveHops();
  ASSERT_EQ(live->size(), 134u);
  for (const Hop& hop : *live) {
    const std::string src = Path("src" + hop.From.Ext());
    const std::string what = hop.From.str() + " to " + hop.To.str();
    zar::Result<Result> r = Convert(src, hop.To);
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().Message();
    EXPECT_EQ(r->Hop, hop) << what;
    EXPECT_EQ(r->Type, hop.To.MIME()) << what;
    ASSERT_FALSE(r->Data.empty()) << what;
    const std::string out = Path("out-" + hop.From.str() + hop.To.Ext());
    temp_.Write("out-" + hop.From.str() + hop.To.Ext(), r->Data);
    if (hop.From == "ps" || hop.From == "eps") {
      // The stand-in module writes its arguments and the source it was given.
      EXPECT_NE(r->Data.find("showpage"), std::string::npos) << what;
    } else if (hop.To == "pdf") {
      EXPECT_EQ(testing::output("qpdf --check '" + out + "' >/dev/null 2>&1; echo $?"), "0\n") << what;
      EXPECT_EQ(r->Width, 32) << what;
      EXPECT_EQ(r->Height, 24) << what;
    } else {
      EXPECT_TRUE(testing::decodes(out)) << what;
    }
    const bool raster = !hop.Output.Copy && hop.Output.Format.empty() && hop.To != "pdf" && hop.From != "ps" &&
                        hop.From != "eps";
    if (raster) {
      const std::string size = std::to_string(r->Width) + "x" + std::to_string(r->Height);
      EXPECT_EQ(testing::sizeOf(out), size) << what;
      const char* want = hop.From == "pdf" ? "96x72" : hop.VideoFrame() ? "64x48" : "32x24";
      EXPECT_EQ(size, want) << what;
    }
    if (hop.Audio()) {
      EXPECT_GT(r->Duration, 0.5) << what;
    }
    if (hop.Transcode() || hop.Output.Copy) {
      EXPECT_EQ(r->Width, 64) << what;
    }
  }
}

TEST_F(RunTest, TransparencyIsKeptOrLaidOnWhite) {
  const std::string png = HalfTransparentPNG();
  struct Case {
    const char* to;
    media::StillFormat back;
    int alpha;  // of the transparent half after decoding again
    int green;  // of the transparent half: 255 on white, 0 kept transparent (as black)
  } cases[] = {
      {"jpeg", media::StillFormat::JPEG, 255, 255},
      {"png", media::StillFormat::PNG, 0, 0},
      {"tiff", media::StillFormat::TIFF, 0, 0},
      {"bmp", media::StillFormat::BMP, 0, -1},
      {"gif", media::StillFormat::GIF, 0, -1},
  };
  for (const Case& c : cases) {
    zar::Result<Result> r = Convert(png, c.to);
    ASSERT_TRUE(r.has_value()) << c.to << ": " << r.error().Message();
    zar::Result<Image> img = media::DecodeStill(r->Data, c.back, 1 << 20);
    ASSERT_TRUE(img.has_value()) << c.to << ": " << img.error().Message();
    ASSERT_EQ(img->Width, 40);
    const uint8_t* clear = img->At(30, 15);
    const uint8_t* red = img->At(5, 15);
    EXPECT_EQ(clear[3], c.alpha) << c.to;
    if (c.green >= 0) {
      EXPECT_NEAR(clear[1], c.green, 2) << c.to;
    }
    EXPECT_EQ(red[3], 255) << c.to;
    EXPECT_GT(red[0], 240) << c.to;
    EXPECT_LT(red[1], 20) << c.to;
  }
  // To PDF the page is laid on white: the embedded JPEG shows white where the PNG is clear.
  zar::Result<Result> pdf = Convert(png, "pdf");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().Message();
  const size_t start = pdf->Data.find("stream\n") + 7;
  const size_t end = pdf->Data.find("endstream", start);
  zar::Result<Image> page = media::DecodeStill(pdf->Data.substr(start, end - start), media::StillFormat::JPEG, 1 << 20);
  ASSERT_TRUE(page.has_value());
  EXPECT_GT(page->At(30, 15)[1], 245);
  EXPECT_GT(page->At(30, 15)[2], 245);
}

TEST_F(RunTest, BoundsScaleDownOnly) {
  struct Case {
    int64_t w, h, edge, want_w, want_h;
  } cases[] = {{4000, 3000, 1000, 1000, 750}, {3000, 4000, 1000, 750, 1000}, {1000, 1, 10, 10, 1},
               {1, 1000, 10, 1, 10},          {300, 200, 300, 300, 200},     {300, 200, 0, 300, 200},
               {300, 200, -5, 300, 200},      {64, 64, 32, 32, 32}};
  for (const Case& c : cases) {
    Image in = solid(c.w, c.h, 10, 200, 30, 255);
    Image out = bound(in, c.edge);
    EXPECT_EQ(out.Width, c.want_w) << c.w << "x" << c.h << " @" << c.edge;
    EXPECT_EQ(out.Height, c.want_h) << c.w << "x" << c.h << " @" << c.edge;
    // A flat colour stays that colour through the kernel (its weights sum to one).
    const uint8_t* p = out.At(out.Width / 2, out.Height / 2);
    EXPECT_NEAR(p[0], 10, 1);
    EXPECT_NEAR(p[1], 200, 1);
    EXPECT_EQ(p[3], 255);
  }
  // Transparent pixels lend no colour to their neighbours when scaled.
  Image half = solid(8, 2, 0, 0, 255, 255);
  for (int64_t x = 4; x < 8; ++x) {
    for (int64_t y = 0; y < 2; ++y) half.Pix[size_t((y * 8 + x) * 4)] = 255, half.Pix[size_t((y * 8 + x) * 4 + 3)] = 0;
  }
  Image small = bound(half, 4);
  EXPECT_EQ(small.At(1, 0)[0], 0);
  EXPECT_EQ(small.At(1, 0)[2], 255);

  ASSERT_TRUE(FF("-f lavfi -i testsrc=s=400x300 -frames:v 1 wide.png"));
  zar::Result<Result> r = Convert(Path("wide.png"), "webp", Options{.MaxEdge = 100});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Width, 100);
  EXPECT_EQ(r->Height, 75);
  temp_.Write("wide.webp", r->Data);
  EXPECT_EQ(testing::sizeOf(Path("wide.webp")), "100x75");
}

// The WebP is what the ffmpeg tool writes from the same decoded rows through the same
// graph and encoder: a noisy opaque picture, as photographs are, the same interlaced
// (read whole, where the others are read as they decode), and a transparent one.
TEST_F(RunTest, PNGToWebPIsWhatTheToolWritesFromTheDecodedRows) {
  ASSERT_TRUE(FF("-f lavfi -i 'gradients=s=64x48:c0=0x203060:c1=0xe0c090:x0=0:y0=0:x1=64:y1=48,"
                 "format=rgb24,noise=alls=24:allf=u' -frames:v 1 noisy.png"));
  ASSERT_TRUE(FF("-i noisy.png -flags +ildct interlaced.png"));
  for (const std::string& src : {Path("noisy.png"), Path("interlaced.png"), HalfTransparentPNG()}) {
    zar::Result<Image> img = media::DecodeStill(zar::testing::ReadFile(src), media::StillFormat::PNG, 1 << 20);
    ASSERT_TRUE(img.has_value()) << src;
    temp_.Write("rows.rgba", std::string_view(reinterpret_cast<const char*>(img->Pix.data()), img->Pix.size()));
    const std::string size = std::to_string(img->Width) + "x" + std::to_string(img->Height);
    ASSERT_TRUE(FF("-f rawvideo -pixel_format rgba -framerate 1 -video_size " + size +
                   " -i rows.rgba -vf format=yuva420p -c:v libwebp -flags +bitexact tool.webp"));
    zar::Result<Result> r = Convert(src, "webp");
    ASSERT_TRUE(r.has_value()) << src << ": " << r.error().Message();
    EXPECT_EQ(r->Data, zar::testing::ReadFile(Path("tool.webp"))) << src;
  }
}

TEST_F(RunTest, JPEGToPDFEmbedsTheSourceUnlessBounded) {
  ASSERT_TRUE(FF("-f lavfi -i testsrc=s=4000x3000 -frames:v 1 big.jpg"));
  const std::string jpeg = zar::testing::ReadFile(Path("big.jpg"));
  zar::Result<Result> r = Convert(Path("big.jpg"), "pdf");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_NE(r->Data.find(jpeg), std::string::npos);
  EXPECT_NE(r->Data.find("/MediaBox [0 0 3000 2250]"), std::string::npos);
  EXPECT_EQ(r->Width, 4000);
  EXPECT_EQ(r->Height, 3000);
  temp_.Write("big.pdf", r->Data);
  EXPECT_EQ(testing::output("qpdf --check '" + Path("big.pdf") + "' >/dev/null 2>&1; echo $?"), "0\n");

  zar::Result<Result> b = Convert(Path("big.jpg"), "pdf", Options{.MaxEdge = 500});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Data.find(jpeg), std::string::npos);
  EXPECT_EQ(b->Width, 500);
  EXPECT_EQ(b->Height, 375);
  EXPECT_NE(b->Data.find("/MediaBox [0 0 375 281]"), std::string::npos);
}

TEST_F(RunTest, StillSourcesThatGiveNothing) {
  ASSERT_TRUE(FF("-f lavfi -i testsrc=s=32x24 -frames:v 1 real.jpg"));
  temp_.Write("fake.png", zar::testing::ReadFile(Path("real.jpg")));  // the decoder follows the name
  temp_.Write("empty.png", "");
  temp_.Write("junk.gif", "GIF89a but not really");
  ASSERT_EQ(mkdir(Path("folder.png").c_str(), 0755), 0);
  // 513 MiB without the disk space: a sparse file.
  ASSERT_EQ(testing::sh(temp_.Path(), "truncate -s 536870913 huge.bmp"), 0);
  // A PNG whose header states 12,000 x 12,000 pixels and holds nothing more.
  std::string ihdr("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x2e\xe0\x00\x00\x2e\xe0\x08\x06\x00\x00\x00", 29);
  temp_.Write("vast.png", ihdr + std::string(4, '\0'));
  for (const char* name : {"fake.png", "empty.png", "junk.gif", "folder.png", "huge.bmp", "vast.png"}) {
    zar::Result<Result> r = Convert(Path(name), "jpeg");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), "convert: nothing to convert") << name;
  }
  zar::Result<Result> gone = Convert(Path("missing.png"), "jpeg");
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().Is(ErrNothingToConvert));
}

TEST_F(RunTest, PDFPagesAndResolution) {
  EXPECT_EQ(pageIndex({.Page = 0}), 0);
  EXPECT_EQ(pageIndex({.Page = 1}), 0);
  EXPECT_EQ(pageIndex({.Page = -4}), 0);
  EXPECT_EQ(pageIndex({.Page = 3}), 2);
  EXPECT_EQ(dpi({.DPI = 0}), 96);
  EXPECT_EQ(dpi({.DPI = -1}), 96);
  EXPECT_EQ(dpi({.DPI = 150}), 150);
  EXPECT_EQ(dpi({.DPI = 1200}), 600);
  // Pages of 72, 144 and 36 points square.
  temp_.Write("pages.ps", "%!PS\n<< /PageSize [72 72] >> setpagedevice showpage\n"
                          "<< /PageSize [144 144] >> setpagedevice showpage\n"
                          "<< /PageSize [36 36] >> setpagedevice showpage\n");
  ASSERT_EQ(testing::sh(temp_.Path(), "ps2pdf pages.ps pages.pdf"), 0);
  struct Case {
    int page, dpi;
    int64_t side;
  } cases[] = {{0, 0, 96}, {1, 0, 96}, {2, 0, 192}, {3, 0, 48}, {3, 1200, 300}, {1, 1200, 600}};
  for (const Case& c : cases) {
    zar::Result<Result> r = Convert(Path("pages.pdf"), "png", Options{.Page = c.page, .DPI = c.dpi});
    ASSERT_TRUE(r.has_value()) << c.page << ": " << r.error().Message();
    EXPECT_EQ(r->Width, c.side) << c.page << " @" << c.dpi;
  }
  zar::Result<Result> beyond = Convert(Path("pages.pdf"), "png", Options{.Page = 4});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().Message(), "convert: nothing to convert");
}

TEST_F(RunTest, ContextAndRoutingComeFirst) {
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  c.cancel();
  zar::Result<Result> r = convert::Run(c.ctx, root_, Path("x.xyz"), "png", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  r = Convert(Path("x.xyz"), "png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "convert: unknown format: .xyz");
  r = Convert(Path("a.svg"), "pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoRoute));
}

TEST_F(RunTest, VideoFailuresKeepTheirKind) {
  ASSERT_TRUE(FF("-f lavfi -i testsrc=d=2:s=320x240:r=25 -c:v libx264 clip.mp4"));
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  c.cancel();
  // Cancelled after routing: the engine's cancellation comes back as it is.
  zar::Result<Result> r = convert::Run(c.ctx, root_, Path("clip.mp4"), "webm", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrNothingToConvert));
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // A file that is no video: the sentinel, followed by the engine's account.
  temp_.Write("bad.mp4", "not a video");
  r = Convert(Path("bad.mp4"), "mkv");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNothingToConvert));
  EXPECT_EQ(r.error().Message().rfind("convert: nothing to convert: ", 0), 0u) << r.error().Message();
}

TEST(RasterEncoders, GIFPalettesAndBMPLayouts) {
  // At most 256 colours: kept exactly, a fully transparent one as the transparent index.
  Image few = solid(6, 4, 10, 20, 30, 255);
  few.Pix[4] = 200, few.Pix[5] = 100, few.Pix[6] = 50;
  few.Pix[11] = 0;
  zar::Result<std::string> gif = encodeGIF(few);
  ASSERT_TRUE(gif.has_value()) << gif.error().Message();
  zar::Result<Image> back = media::DecodeStill(*gif, media::StillFormat::GIF, 1 << 20);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(back->At(1, 0), back->At(1, 0) + 4), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(back->At(2, 0)[3], 0);
  EXPECT_EQ(std::vector<uint8_t>(back->At(5, 3), back->At(5, 3) + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
  // More colours: mapped onto a fixed palette of at most 256, dithered so that the mean
  // colour stays near the original's.
  Image many = solid(64, 64, 0, 0, 0, 255);
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      uint8_t* p = many.Pix.data() + (y * 64 + x) * 4;
      p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 4), p[2] = uint8_t(100 + (x + y) % 7);
    }
  }
  gif = encodeGIF(many);
  ASSERT_TRUE(gif.has_value());
  back = media::DecodeStill(*gif, media::StillFormat::GIF, 1 << 20);
  ASSERT_TRUE(back.has_value());
  std::map<uint32_t, int> seen;
  double mean_r = 0;
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      const uint8_t* p = back->At(x, y);
      seen[uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]]++;
      mean_r += p[0];
    }
  }
  EXPECT_LE(seen.size(), 256u);
  EXPECT_NEAR(mean_r / 4096, 126, 6);

  // BMP: 24-bit when opaque, 32-bit with alpha otherwise; bounds off the origin move to it.
  Image off = solid(3, 2, 1, 2, 3, 255);
  off.MinX = 5, off.MinY = 7;
  std::string opaque = encodeBMP(off);
  EXPECT_EQ(uint8_t(opaque[28]), 24);
  EXPECT_EQ(opaque.size(), 54u + 12 * 2);
  Image clear = solid(3, 2, 9, 8, 7, 128);
  std::string alpha = encodeBMP(clear);
  EXPECT_EQ(uint8_t(alpha[28]), 32);
  for (const std::string* bmp : {&opaque, &alpha}) {
    zar::Result<Image> img = media::DecodeStill(*bmp, media::StillFormat::BMP, 1 << 20);
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->Width, 3);
    EXPECT_EQ(img->Height, 2);
    EXPECT_EQ(img->MinX, 0);
  }
  EXPECT_EQ(media::DecodeStill(opaque, media::StillFormat::BMP, 1 << 20)->At(2, 1)[2], 3);
  EXPECT_EQ(media::DecodeStill(alpha, media::StillFormat::BMP, 1 << 20)->At(0, 0)[3], 128);
}

}  // namespace
}  // namespace zar::convert
