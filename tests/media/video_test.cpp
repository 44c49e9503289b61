// Probes, frames and stills of the FFmpeg engine on fixtures made here with ffmpeg;
// every JPEG the engine hands back is decoded again by libav (ffprobe).
#include <gtest/gtest.h>

#include "base/oserror.h"
#include "media/engines.h"
#include "mediatest.h"

namespace zar::media {
namespace {

using testing::ffmpeg;
using testing::streamsOf;

class MediaVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zar::testing::TempDir("zar-media-video-");
    const std::string d = dir_->Path();
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i testsrc=duration=2:size=1920x1080:rate=5 -f lavfi -i sine=duration=2 "
                          "-c:v libx264 -preset ultrafast -c:a aac -shortest hd.mp4"));
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i testsrc=duration=2:size=240x320:rate=5 -c:v mpeg4 portrait.mp4"));
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i sine=duration=2 -c:a libmp3lame tone.mp3"));
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i testsrc=size=64x48:duration=1 -frames:v 1 -c:v libaom-av1 -still-picture 1 "
                          "still.avif"));
  }
  static void TearDownTestSuite() {
    (void)Release(dir_->Path());
    delete dir_;
  }
  static std::string Path(const std::string& name) { return dir_->Path(name); }
  static std::shared_ptr<Engines> engines() { return For(dir_->Path()); }
  // What libav reads of JPEG bytes: "video,mjpeg,W,H".
  static std::string jpegStreams(const std::string& bytes) {
    static int n = 0;
    std::string file = Path("frame" + std::to_string(++n) + ".jpg");
    zar::testing::WriteFile(file, bytes);
    return streamsOf(file);
  }

  static zar::testing::TempDir* dir_;
};

zar::testing::TempDir* MediaVideo::dir_ = nullptr;

TEST_F(MediaVideo, ProbeGivesDurationSizeAndCodec) {
  Result<VideoInfo> hd = engines()->VideoProbe(Path("hd.mp4"));
  ASSERT_TRUE(hd.has_value()) << hd.error().Message();
  EXPECT_NEAR(hd->Duration, 2, 0.2);
  EXPECT_EQ(hd->Width, 1920);
  EXPECT_EQ(hd->Height, 1080);
  EXPECT_EQ(hd->Codec, "h264");

  // Sound only: the duration, no size, no codec.
  Result<VideoInfo> tone = VideoHostProbe(dir_->Path(), Path("tone.mp3"));
  ASSERT_TRUE(tone.has_value()) << tone.error().Message();
  EXPECT_NEAR(tone->Duration, 2, 0.2);
  EXPECT_EQ(tone->Width, 0);
  EXPECT_EQ(tone->Codec, "");
}

TEST_F(MediaVideo, WhatCannotBeProbed) {
  zar::testing::WriteFile(Path("junk.mp4"), std::string(4096, 'x'));
  zar::testing::WriteFile(Path("empty.mp4"), "");
  ASSERT_TRUE(base::MkdirAll(Path("folder.mp4")).has_value());
  for (const char* name : {"junk.mp4", "empty.mp4", "folder.mp4"}) {
    Result<VideoInfo> info = engines()->VideoProbe(Path(name));
    ASSERT_FALSE(info.has_value()) << name;
    EXPECT_TRUE(info.error().Is(ErrNothingToExtract)) << name << ": " << info.error().Message();
  }
  Result<VideoInfo> missing = engines()->VideoProbe(Path("missing.mp4"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist)) << missing.error().Message();
  EXPECT_FALSE(missing.error().Is(ErrNothingToExtract));
}

TEST_F(MediaVideo, FrameAtATimeIsAJPEGClampedTo1280ByDefault) {
  const std::string root = dir_->Path();
  Result<std::string> jpeg = VideoFrameJPEGAt(root, Path("hd.mp4"), 0, 1);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  EXPECT_EQ(jpegStreams(*jpeg), "mjpeg,video,1280,720\n");

  // Past the end: the seek stops at the duration, which still has a frame.
  jpeg = VideoFrameJPEGAt(root, Path("hd.mp4"), 320, 9999);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  EXPECT_EQ(jpegStreams(*jpeg), "mjpeg,video,320,180\n");

  // Portrait pictures fit their height.
  jpeg = VideoFrameJPEGAt(root, Path("portrait.mp4"), 160, 0.5);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  EXPECT_EQ(jpegStreams(*jpeg), "mjpeg,video,120,160\n");

  jpeg = VideoFrameJPEGAtIndex(root, Path("hd.mp4"), 3, 10000);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  EXPECT_EQ(jpegStreams(*jpeg), "mjpeg,video,1920,1080\n");

  // A negative time or number is refused before the file is even looked at.
  for (auto r : {VideoFrameJPEGAt(root, Path("missing.mp4"), 0, -1), VideoFrameJPEGAtIndex(root, Path("missing.mp4"), -1, 0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "media: nothing to extract");
  }
}

TEST_F(MediaVideo, StillsAndPosterFramesDecodeToImages) {
  Result<Image> full = engines()->StillFrame(Path("hd.mp4"), 0);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->Width, 1920);
  EXPECT_EQ(full->Height, 1080);
  ASSERT_EQ(full->Pix.size(), size_t(1920 * 1080 * 4));
  EXPECT_EQ(full->At(0, 0)[3], 255);

  Result<Image> avif = engines()->StillFrame(Path("still.avif"), 0);
  ASSERT_TRUE(avif.has_value()) << avif.error().Message();
  EXPECT_EQ(avif->Width, 64);
  EXPECT_EQ(avif->Height, 48);
  Result<Image> small = engines()->StillFrame(Path("still.avif"), 32);
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ(small->Width, 32);
  EXPECT_EQ(small->Height, 24);

  Result<Image> poster = engines()->VideoFrame(Path("hd.mp4"), 512);
  ASSERT_TRUE(poster.has_value()) << poster.error().Message();
  EXPECT_EQ(poster->Width, 512);
  EXPECT_EQ(poster->Height, 288);

  Result<Image> none = engines()->VideoFrame(Path("tone.mp3"), 512);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNothingToExtract)) << none.error().Message();
}

}  // namespace
}  // namespace zar::media
