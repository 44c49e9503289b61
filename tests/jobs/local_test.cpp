#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../support/tempdir.h"
#include "jobs/runner.h"
#include "media/codecs.h"
#include "media/engines.h"

namespace zar::jobs {
namespace {

Request job(std::string kind, std::string path = "", int64_t maxEdge = 0) {
  Request r;
  r.Kind = std::move(kind);
  r.Path = std::move(path);
  r.MaxEdge = maxEdge;
  return r;
}

std::string png(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(size_t(4 * w * h), 0x80);
  auto out = media::EncodePNG(img);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

TEST(Local, CancelledContextComesFirstForEveryKind) {
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  for (const char* kind :
       {"warm", "draw.still", "draw.video", "draw.raster", "convert", "draw.executable-poster", "no-such-kind"}) {
    auto res = Local().Run(ctx.ctx, job(kind, "/nonexistent"));
    ASSERT_FALSE(res.has_value()) << kind;
    EXPECT_TRUE(res.error().Is(base::ErrCanceled)) << kind << ": " << res.error().Message();
  }
}

TEST(Local, KindsMatchExactly) {
  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"Convert", "jobs: unknown kind \"Convert\""},
           {"draw.Raster", "jobs: unknown kind \"draw.Raster\""},
           {"", "jobs: unknown kind \"\""},
           {"tab\tkind", "jobs: unknown kind \"tab\\tkind\""},
       }) {
    auto res = Local().Run(base::Context::Background(), job(kind));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), want);
  }
}

TEST(Local, PosterRemovesItsSpoolWhateverTheDrawingGave) {
  zar::testing::TempDir dir;
  const std::string spool = dir / "poster.spool";
  zar::testing::WriteFile(spool, "ZYRSPOL1");
  Request r = job(std::string(kDrawExecutablePoster));
  r.SpoolPath = spool;
  auto res = Local().Run(base::Context::Background(), r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "executable spool malformed: header length");
  EXPECT_TRUE(res.error().Is(executable::ErrSpoolMalformed));
  EXPECT_NE(::access(spool.c_str(), F_OK), 0);
  // No spool named: nothing is removed, the missing spool is the answer.
  const std::string other = dir / "keep";
  zar::testing::WriteFile(other, "x");
  auto bare = Local().Run(base::Context::Background(), job(std::string(kDrawExecutablePoster)));
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().Message().find("no such file"), std::string::npos) << bare.error().Message();
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);
}

TEST(Local, PosterRequestCarriesThePosterFieldsOnly) {
  Request r = job(std::string(kDrawExecutablePoster), "/ignored", 512);
  r.Root = "/root";
  r.Format = "png";
  r.Page = 3;
  r.SpoolPath = "/s";
  r.SourceSHA256 = "abc";
  r.SourceSize = 9;
  r.ProviderID = "p";
  r.EngineBuild = "b";
  r.PosterBackend = "be";
  r.ROMFingerprints = "rom";
  r.VirtualBudgetUS = 7;
  r.HostBudgetMS = 8;
  r.SpoolRoles = {{"a", 1, "h1"}, {"b", 2, "h2"}, {"c", 3, "h3"}, {"d", 4, "h4"}};
  PosterMeta m = posterMetaFromRequest(r);
  ASSERT_EQ(m.Roles.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.Roles[i].Role, r.SpoolRoles[i].Role);
    EXPECT_EQ(m.Roles[i].Size, r.SpoolRoles[i].Size);
    EXPECT_EQ(m.Roles[i].SHA256, r.SpoolRoles[i].SHA256);
  }
  EXPECT_EQ(m.SpoolPath, "/s");
  EXPECT_EQ(m.SourceSHA256, "abc");
  EXPECT_EQ(m.SourceSize, 9);
  EXPECT_EQ(m.ProviderID, "p");
  EXPECT_EQ(m.EngineBuild, "b");
  EXPECT_EQ(m.PosterBackend, "be");
  EXPECT_EQ(m.ROMFingerprints, "rom");
  EXPECT_EQ(m.MaxEdge, 512);
  EXPECT_EQ(m.VirtualBudgetUS, 7);
  EXPECT_EQ(m.HostBudgetMS, 8);
}

TEST(Local, RasterAndConvertAnswerWithTheirFields) {
  zar::testing::TempDir dir;
  const std::string src = dir / "a.png";
  zar::testing::WriteFile(src, png(300, 100));
  auto raster = Local().Run(base::Context::Background(), job("draw.raster", src, 256));
  ASSERT_TRUE(raster.has_value()) << raster.error().Message();
  EXPECT_EQ(raster->Type, "image/jpeg");
  EXPECT_EQ(raster->Width, 0);

  Request c = job("convert", src, 150);
  c.Root = dir.Path();
  c.Format = "jpeg";
  auto conv = Local().Run(base::Context::Background(), c);
  ASSERT_TRUE(conv.has_value()) << conv.error().Message();
  EXPECT_EQ(conv->Type, "image/jpeg");
  EXPECT_EQ(conv->Width, 150);
  EXPECT_EQ(conv->Height, 50);
  EXPECT_TRUE(conv->Data.starts_with("\xff\xd8"));

  // Errors of the engines pass through unwrapped.
  c.Format = "nonsense";
  auto bad = Local().Run(base::Context::Background(), c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("convert: unknown format")) << bad.error().Message();
}

TEST(Local, FrameGrabsAreJPEGsWithoutSizes) {
  zar::testing::TempDir dir;
  const std::string video = dir / "v.mp4";
  ASSERT_EQ(
      std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p '" +
                   video + "' >/dev/null 2>&1")
                      .c_str()),
      0);
  Request warm = job("warm");
  warm.Root = dir.Path();
  auto warmed = Local().Run(base::Context::Background(), warm);
  ASSERT_TRUE(warmed.has_value()) << warmed.error().Message();
  EXPECT_TRUE(warmed->Data.empty() && warmed->Type.empty() && warmed->Width == 0);
  for (const char* kind : {"draw.video", "draw.still"}) {
    Request r = job(kind, video, 64);
    r.Root = dir.Path();
    auto res = Local().Run(base::Context::Background(), r);
    ASSERT_TRUE(res.has_value()) << kind << ": " << res.error().Message();
    EXPECT_EQ(res->Type, "image/jpeg") << kind;
    EXPECT_EQ(res->Width, 0);
    EXPECT_EQ(res->Height, 0);
    EXPECT_TRUE(res->Data.starts_with("\xff\xd8")) << kind;
  }
  (void)media::Release(dir.Path());
}

}  // namespace
}  // namespace zar::jobs
