// Transcoding, remuxing, audio conversion and still encoding on fixtures made here
// with ffmpeg; every output is decoded again by libav (ffprobe, ffmpeg), not judged by
// its size.
#include <gtest/gtest.h>
#include <unistd.h>

#include "media/engines.h"
#include "media/jobs.h"
#include "mediatest.h"

namespace zar::media {
namespace {

using testing::decodes;
using testing::ffmpeg;
using testing::output;
using testing::streamsOf;

class MediaEncode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zar::testing::TempDir("zar-media-encode-");
    const std::string d = dir_->Path();
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i testsrc=duration=1:size=1280x720:rate=10 -f lavfi -i sine=duration=1 "
                          "-c:v libx264 -preset ultrafast -c:a aac -shortest talk.mov"));
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v mpeg4 silent.mp4"));
    ASSERT_TRUE(ffmpeg(d, "-f lavfi -i sine=duration=2:sample_rate=44100 tone.wav"));
    zar::testing::WriteFile(d + "/subs.srt", "1\n00:00:00,000 --> 00:00:00,900\nhello\n");
    ASSERT_TRUE(ffmpeg(d, "-i talk.mov -i subs.srt -map 0:v -map 0:a -map 1 -c:v copy -c:a copy -c:s srt mixed.mkv"));
    ASSERT_TRUE(ffmpeg(d, "-i subs.srt -c:s srt subsonly.mkv"));
  }
  static void TearDownTestSuite() {
    (void)Release(dir_->Path());
    delete dir_;
  }
  static std::string Path(const std::string& name) { return dir_->Path(name); }
  static std::shared_ptr<Engines> engines() { return For(dir_->Path()); }
  static std::string save(const std::string& name, const std::string& bytes) {
    zar::testing::WriteFile(Path(name), bytes);
    return Path(name);
  }

  static zar::testing::TempDir* dir_;
};

zar::testing::TempDir* MediaEncode::dir_ = nullptr;

TEST_F(MediaEncode, TranscodeScalesToVP8WithOpusWhenThereIsSound) {
  Result<EncodedMedia> m = engines()->Transcode(base::Context::Background(), Path("talk.mov"), ".webm", "webm", 640);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Width, 640);
  EXPECT_EQ(m->Height, 360);
  EXPECT_EQ(m->Codec, "vp8");
  EXPECT_EQ(m->Format, "matroska,webm");
  EXPECT_NEAR(m->Duration, 1, 0.2);
  std::string out = save("talk.webm", m->Data);
  EXPECT_EQ(streamsOf(out), "vp8,video,640,360\nopus,audio\n");
  EXPECT_TRUE(decodes(out));

  // No scaling asked and no sound: the picture keeps its size and nothing else is written.
  m = engines()->Transcode(base::Context::Background(), Path("silent.mp4"), ".webm", "webm", 0);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  out = save("silent.webm", m->Data);
  EXPECT_EQ(streamsOf(out), "vp8,video,160,120\n");
  EXPECT_TRUE(decodes(out));
}

TEST_F(MediaEncode, TranscodeRefusals) {
  auto e = engines();
  auto bg = base::Context::Background();
  for (auto r : {e->Transcode(bg, Path("tone.wav"), ".webm", "webm", 0), e->Transcode(bg, Path("talk.mov"), ".webm", "", 0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "media: nothing to extract");
  }
  // A caller that has already given up starts nothing and gets its own error back.
  auto done = base::WithCancel(bg);
  done.cancel();
  Result<EncodedMedia> cancelled = e->Transcode(done.ctx, Path("talk.mov"), ".webm", "webm", 0);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
  EXPECT_FALSE(cancelled.error().Is(ErrNothingToExtract));
}

TEST_F(MediaEncode, RemuxCopiesVideoThenAudioAndLeavesSubtitlesOut) {
  Result<EncodedMedia> m = engines()->Remux(Path("mixed.mkv"), ".mp4", "mp4");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Codec, "h264");
  EXPECT_EQ(m->Width, 1280);
  std::string out = save("mixed.mp4", m->Data);
  EXPECT_EQ(streamsOf(out), "h264,video,1280,720\naac,audio\n");
  EXPECT_TRUE(decodes(out));

  Result<EncodedMedia> subs = engines()->Remux(Path("subsonly.mkv"), ".mp4", "mp4");
  ASSERT_FALSE(subs.has_value());
  EXPECT_EQ(subs.error().Message(), "media: nothing to extract");

  // A container that cannot carry the copied codecs: the engine's last words, cut to 400 bytes.
  Result<EncodedMedia> refused = engines()->Remux(Path("talk.mov"), ".wav", "wav");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrNothingToExtract));
  const std::string prefix = "media: nothing to extract: ";
  ASSERT_TRUE(refused.error().Message().starts_with(prefix)) << refused.error().Message();
  EXPECT_GT(refused.error().Message().size(), prefix.size());
  EXPECT_LE(refused.error().Message().size(), prefix.size() + 400);
}

TEST_F(MediaEncode, ConvertAudioReportsTheBitrateOfItsOutput) {
  Result<EncodedAudio> a = engines()->ConvertAudio(Path("tone.wav"), ".mp3", "mp3", "libmp3lame");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_NEAR(a->Duration, 2, 0.1);
  EXPECT_EQ(a->Bitrate, int64_t(double(a->Data.size()) * 8 / a->Duration));
  std::string out = save("tone.mp3", a->Data);
  EXPECT_EQ(streamsOf(out), "mp3,audio\n");
  EXPECT_TRUE(decodes(out));
  EXPECT_NEAR(std::stod(output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'")), 2, 0.1);

  // From the sound of a video, too; a container without an encoder is refused up front.
  a = engines()->ConvertAudio(Path("talk.mov"), ".ogg", "ogg", "libopus");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(streamsOf(save("talk.ogg", a->Data)), "opus,audio\n");
  for (auto r : {engines()->ConvertAudio(Path("tone.wav"), ".mp3", "mp3", ""),
                 engines()->ConvertAudio(Path("tone.wav"), ".mp3", "", "libmp3lame")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "media: nothing to extract");
  }
  // No sound to convert: the engine fails and says why.
  Result<EncodedAudio> none = engines()->ConvertAudio(Path("silent.mp4"), ".mp3", "mp3", "libmp3lame");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNothingToExtract));
}

TEST_F(MediaEncode, EncodeStillGivesAPictureLibavReadsBack) {
  // Left half red, right half blue, half transparent at the bottom.
  auto picture = [](int64_t minX, int64_t minY, int64_t pad) {
    Image img{minX, minY, 64, 48, 64 * 4 + pad, {}};
    img.Pix.resize(size_t(img.Stride * img.Height));
    for (int64_t y = 0; y < 48; ++y) {
      for (int64_t x = 0; x < 64; ++x) {
        uint8_t* p = img.Pix.data() + y * img.Stride + x * 4;
        p[0] = x < 32 ? 255 : 0;
        p[2] = x < 32 ? 0 : 255;
        p[3] = y < 24 ? 255 : 128;
      }
    }
    return img;
  };
  Result<std::string> webp = engines()->EncodeStill(picture(0, 0, 0), "libwebp", "zar-frames/%02d.webp");
  ASSERT_TRUE(webp.has_value()) << webp.error().Message();
  std::string out = save("still.webp", *webp);
  EXPECT_EQ(streamsOf(out), "webp,video,64,48\n");
  // Decoded back to RGBA: the colours and the transparency survive the lossy encoding.
  std::string rgba = output("ffmpeg -nostdin -v error -i '" + out + "' -f rawvideo -pix_fmt rgba -");
  ASSERT_EQ(rgba.size(), size_t(64 * 48 * 4));
  auto px = [&](int x, int y) { return reinterpret_cast<const uint8_t*>(rgba.data()) + (y * 64 + x) * 4; };
  EXPECT_GT(px(8, 8)[0], 200);
  EXPECT_LT(px(8, 8)[2], 60);
  EXPECT_GT(px(56, 8)[2], 200);
  EXPECT_GT(px(8, 8)[3], 240);
  EXPECT_NEAR(px(8, 40)[3], 128, 20);

  // An image whose bounds start elsewhere, with padded rows, encodes the same picture.
  Result<std::string> moved = engines()->EncodeStill(picture(10, 10, 12), "libwebp", "zar-frames/%02d.webp");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, *webp);

  Result<std::string> empty = engines()->EncodeStill(Image{}, "libwebp", "zar-frames/%02d.webp");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "media: nothing to extract");
}

// The engine takes pixels that already lie in memory in place instead of reading them
// into a packet of its own: the outputs are the bytes the read route gives, and the
// pixels go back (their release runs) once converted, before the encoder writes. In
// place, a picture is converted in bands of rows and each band's pages go back as soon
// as it is converted, when the pixels are the job's own; pixels lent to it stay whole.
TEST_F(MediaEncode, StillPixelsTakenInPlaceGiveTheReadRoutesBytesAndGoBeforeTheEncoder) {
  std::shared_ptr<clipvm::Runtime> rt = *engines()->videoRuntime();
  struct Case {
    const char* name;
    int64_t width, height;
    size_t bytes;  // of the pixel file: whole pictures and maybe a piece of one more
    std::string codec, out;
    size_t files = 1;  // of each picture
  };
  const Case cases[] = {
      {"one picture", 64, 48, 64 * 48 * 4, "libwebp", "zar-frames/%02d.webp"},
      {"three and a piece", 16, 8, 16 * 8 * 4 * 3 + 7, "png", "zar-frames/%02d.png"},
      // Raw YUVA out (a file per plane), so any difference of the conversion shows;
      // 203 rows are three bands and a piece, and odd for the half-height chroma (fed
      // in slices to one thread); 520 rows are converted on several threads in two
      // bands and a piece, with rows of a page each, so rows given back too early show.
      {"many bands, odd", 72, 203, 72 * 203 * 4, "rawvideo", "zar-frames/%02d.y", 4},
      {"many bands, even", 1024, 520, 1024 * 520 * 4, "rawvideo", "zar-frames/%02d.y", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string px(c.bytes, '\0');
    for (size_t i = 0; i < px.size(); ++i) px[i] = char((i * 7 + i / 97) & 0xff);
    const clipvm::Command cmd = stillCommand(c.width, c.height, c.codec, c.out);
    auto outputs = [](wasm::MemFs& fs) {
      std::vector<std::string> files = *fs.List("zar-frames");
      for (std::string& name : files) name += "=" + *fs.ReadFile("zar-frames/" + name);
      return files;
    };

    auto held = std::make_shared<wasm::MemFs>();
    ASSERT_TRUE(held->WriteFile("pixels", px));
    auto read = std::make_shared<jobTree>(held, "pixels");
    Result<clipvm::Result> r = rt->RunJob(base::Context::Background(), read, cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0) << r->Stderr;

    const std::string original = px;
    auto lent = std::make_shared<jobTree>(std::make_shared<viewFolder>("pixels", px), "pixels");
    r = rt->RunJob(base::Context::Background(), lent, cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0) << r->Stderr;
    EXPECT_EQ(outputs(lent->upper()), outputs(read->upper()));
    EXPECT_TRUE(px == original);

    int released = 0;
    size_t writtenBefore = 0;
    std::shared_ptr<jobTree> inPlace;
    auto folder = std::make_shared<viewFolder>("pixels", px, [&] {
      ++released;
      writtenBefore = (*inPlace->upper().List("zar-frames")).size();
    });
    inPlace = std::make_shared<jobTree>(folder, "pixels");
    r = rt->RunJob(base::Context::Background(), inPlace, cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0) << r->Stderr;

    EXPECT_EQ(outputs(inPlace->upper()), outputs(read->upper()));
    EXPECT_EQ(outputs(read->upper()).size(), c.bytes / size_t(c.width * c.height * 4) * c.files);
    EXPECT_EQ(released, 1);
    // Only the last picture's release is awaited, and for one picture nothing is out yet.
    if (c.bytes == size_t(c.width * c.height * 4)) {
      EXPECT_EQ(writtenBefore, 0u);
    }
    wasm::FileStat st;
    EXPECT_EQ(folder->Stat("pixels", true, &st), wasm::Errno::NoEnt);
    // The whole pages of each whole picture went back: they read as zeros now.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t first = (page - reinterpret_cast<uintptr_t>(px.data()) % page) % page;
    const size_t pictures = c.bytes / size_t(c.width * c.height * 4) * size_t(c.width * c.height * 4);
    if (first + page <= pictures) {
      EXPECT_GE(px.find_first_not_of('\0', first), first + page);
    }
  }
}

}  // namespace
}  // namespace zar::media
