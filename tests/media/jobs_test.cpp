// The FFmpeg jobs of the media engines as the engine receives them: the scale rule,
// the filter graphs, the exact job texts and the pixel layout handed to the encoder.
#include "media/jobs.h"

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "base/oserror.h"

namespace zar::media {
namespace {

TEST(MediaScaleRule, FitsTheLongerSideAndNeverEnlarges) {
  struct Case {
    int64_t w, h, maxEdge;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, "1280:-2"}, {1080, 1920, 1280, "-2:1280"}, {2000, 2000, 1280, "1280:-2"},
      {640, 480, 1280, ""},          {1280, 720, 1280, ""},         {1920, 1080, 0, ""},
      {1920, 1080, -5, ""},          {0, 1080, 512, ""},            {1920, 0, 512, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaleArgs(c.w, c.h, c.maxEdge), c.want) << c.w << "x" << c.h << " in " << c.maxEdge;
  }
  EXPECT_EQ(clampVideoMaxEdge(0), 1280);
  EXPECT_EQ(clampVideoMaxEdge(-3), 1280);
  EXPECT_EQ(clampVideoMaxEdge(10000), 4096);
  EXPECT_EQ(clampVideoMaxEdge(4096), 4096);
  EXPECT_EQ(clampVideoMaxEdge(1), 1);
}

TEST(MediaFilters, PosterSingleAndIndexGraphs) {
  VideoInfo hd{15, 1920, 1080, "h264"};
  EXPECT_EQ(posterFilter(hd, 512, 25), "[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]");
  EXPECT_EQ(posterFilter(hd, 0, 0), "[0:v]trim=end_frame=1[vout]");
  EXPECT_EQ(singleFrameFilter(hd, clampVideoMaxEdge(0)), "[0:v]trim=end_frame=1,scale=1280:-2[vout]");
  EXPECT_EQ(indexFrameFilter(hd, clampVideoMaxEdge(0), 0),
            "[0:v]select='eq(n\\,0)',trim=end_frame=1,scale=1280:-2[vout]");
  EXPECT_EQ(indexFrameFilter(VideoInfo{0, 320, 240, "h264"}, 1280, 42), "[0:v]select='eq(n\\,42)',trim=end_frame=1[vout]");
}

TEST(MediaJobTexts, AsTheEngineReceivesThem) {
  VideoInfo clip{15, 1920, 1080, "h264"};
  EXPECT_EQ(*clipvm::JobSpec(posterCommand("clip.mp4", posterFilter(clip, 512, 25), 1.5)),
            R"({"op":"process","version":10,"inputs":[{"path":"clip.mp4","seek":{"start":1.5,"mode":"fast"}}],)"
            R"("filter":"[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]","outputs":[{"path":"zar-frames/%02d.jpg",)"
            R"("map":["[vout]"],"video_codec":"mjpeg"}]})");

  transcodeSource talk{true, 3840, 2160, "h264"};
  EXPECT_EQ(*clipvm::JobSpec(transcodeCommand("talk.mov", talk, ".webm", "webm", 1280)),
            R"({"op":"process","version":10,"inputs":[{"path":"talk.mov"}],)"
            R"("filter":"[0:v]scale=1280:-2[vout];[0:a]anull[aout]","outputs":[{"path":"zar-frames/out.webm",)"
            R"("map":["[vout]","[aout]"],"video_codec":"libvpx","audio_codec":"libopus",)"
            R"("video_options":{"cpu-used":"8","deadline":"realtime"},"format":"webm"}]})");
  clipvm::Command silent = transcodeCommand("talk.mov", transcodeSource{false, 3840, 2160, "h264"}, ".webm", "webm", 0);
  EXPECT_EQ(silent.Filter, "[0:v]null[vout]");
  EXPECT_EQ(silent.Outputs[0].Map, std::vector<std::string>{"[vout]"});
  EXPECT_EQ(silent.Outputs[0].AudioCodec, "");

  EXPECT_EQ(*clipvm::JobSpec(stillCommand(640, 480, "libwebp", "zar-frames/%02d.webp")),
            R"({"op":"process","version":10,"inputs":[{"path":"pixels","format":"rawvideo",)"
            R"("options":{"framerate":"1","pixel_format":"rgba","video_size":"640x480"}}],)"
            R"("filter":"[0:v]format=yuva420p[vout]","outputs":[{"path":"zar-frames/%02d.webp","map":["[vout]"],)"
            R"("video_codec":"libwebp"}]})");

  EXPECT_EQ(*clipvm::JobSpec(remuxCommand("a.mkv", {"0:v", "0:a"}, ".mp4", "mp4")),
            R"({"op":"process","version":10,"inputs":[{"path":"a.mkv"}],"outputs":[{"path":"zar-frames/out.mp4",)"
            R"("map":["0:v","0:a"],"video_codec":"copy","audio_codec":"copy","format":"mp4"}]})");
}

TEST(MediaJobTexts, TranscodeSourceNeedsAVideoStreamWithACodec) {
  clipvm::ProbeResult p;
  p.Streams = {{.Type = "audio", .Codec = "aac"}};
  EXPECT_FALSE(transcodeSourceOf(p));
  p.Streams.push_back({.Type = "video", .Codec = "", .Width = 9, .Height = 9});  // attached picture without codec
  p.Streams.push_back({.Type = "video", .Codec = "hevc", .Width = 3840, .Height = 2160});
  std::optional<transcodeSource> src = transcodeSourceOf(p);
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->audio);
  EXPECT_EQ(src->width, 3840);
  EXPECT_EQ(src->codec, "hevc");
}

TEST(MediaJobTexts, RemuxMapsFollowTheFirstAppearanceOfEachKind) {
  auto streams = [](std::vector<std::string> types) {
    std::vector<clipvm::ProbeStream> s;
    for (auto& t : types) s.push_back({.Type = t});
    return s;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(remuxMaps(streams({"video", "audio", "subtitle"})), (V{"0:v", "0:a"}));
  EXPECT_EQ(remuxMaps(streams({"audio", "video", "audio", "video"})), (V{"0:a", "0:v"}));
  EXPECT_EQ(remuxMaps(streams({"data", "subtitle", "audio"})), (V{"0:a"}));
  EXPECT_EQ(remuxMaps(streams({"subtitle"})), V{});
}

TEST(MediaRawPixels, PackedImagesAreViewedAndOthersAreRepackedFromTheOrigin) {
  Image packed{0, 0, 2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::string scratch;
  Result<std::string_view> p = packedRows(packed, scratch);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, std::string_view("\1\2\3\4\5\6\7\10", 8));
  EXPECT_EQ(static_cast<const void*>(p->data()), static_cast<const void*>(packed.Pix.data()));

  // Bounds from (10, 10) with padded rows: only each row's pixels, anchored at (0, 0).
  Image offset{10, 10, 1, 2, 12, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8}};
  p = packedRows(offset, scratch);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, std::string_view("\1\2\3\4\5\6\7\10", 8));

  for (const Image& bad : {Image{}, Image{0, 0, 0, 5, 0, {}}, Image{0, 0, 4, 4, 16, std::vector<uint8_t>(10)}}) {
    Result<std::string_view> r = packedRows(bad, scratch);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNothingToExtract));
  }
}

TEST(MediaViewFolder, ShowsItsOneFileReadOnlyUnderAJobTree) {
  const std::string bytes = "0123456789";
  jobTree tree(std::make_shared<viewFolder>("pixels", bytes), "pixels");
  wasm::FileStat st;
  ASSERT_EQ(tree.Stat("pixels", true, &st), wasm::Errno::Success);
  EXPECT_EQ(st.size, 10u);
  EXPECT_EQ(st.type, wasm::FileType::RegularFile);
  EXPECT_EQ(tree.Stat("other", true, &st), wasm::Errno::NoEnt);

  std::unique_ptr<wasm::File> f;
  ASSERT_EQ(tree.Open("pixels", wasm::OpenFlags{}, &f), wasm::Errno::Success);
  uint64_t pos = 0;
  ASSERT_EQ(f->Seek(-4, 2, &pos), wasm::Errno::Success);
  EXPECT_EQ(pos, 6u);
  uint8_t buf[8];
  size_t n = 0;
  ASSERT_EQ(f->Read(buf, &n), wasm::Errno::Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "6789");
  ASSERT_EQ(f->Read(buf, &n), wasm::Errno::Success);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->Seek(-1, 0, &pos), wasm::Errno::Inval);
  size_t put = 0;
  EXPECT_NE(f->Write(std::span<const uint8_t>(buf, 1), &put), wasm::Errno::Success);

  wasm::OpenFlags write;
  write.write = true;
  EXPECT_EQ(tree.Open("pixels", write, &f), wasm::Errno::Rofs);
  EXPECT_EQ(tree.Unlink("pixels"), wasm::Errno::Rofs);
  EXPECT_EQ(bytes, "0123456789");
}

TEST(MediaViewFolder, ReleasesOnceTheLastFileClosesAfterItsBytesWereTakenInPlace) {
  const std::string bytes = "0123456789";
  int released = 0;
  viewFolder folder("pixels", bytes, [&] { ++released; });
  std::unique_ptr<wasm::File> a, b;
  // Read only: the bytes stay, however often files open and close.
  ASSERT_EQ(folder.Open("pixels", wasm::OpenFlags{}, &a), wasm::Errno::Success);
  a.reset();
  EXPECT_EQ(released, 0);

  ASSERT_EQ(folder.Open("pixels", wasm::OpenFlags{}, &a), wasm::Errno::Success);
  ASSERT_EQ(folder.Open("pixels", wasm::OpenFlags{}, &b), wasm::Errno::Success);
  std::span<const uint8_t> in = b->InPlace();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), in.size()), bytes);
  b.reset();
  EXPECT_EQ(released, 0);  // a still reads them
  a.reset();
  EXPECT_EQ(released, 1);

  wasm::FileStat st;
  EXPECT_EQ(folder.Stat("pixels", true, &st), wasm::Errno::NoEnt);
  EXPECT_EQ(folder.Open("pixels", wasm::OpenFlags{}, &a), wasm::Errno::NoEnt);
  EXPECT_EQ(released, 1);
}

TEST(MediaJobTree, ShowsOnlyTheSourceAndKeepsEveryWriteInMemory) {
  zar::testing::TempDir temp("zar-media-tree-");
  temp.Write("clip.mp4", "source bytes");
  temp.Write("clip.mp4.bak", "a sibling");
  temp.Write("clipXmp4", "a name the source's pattern must not match");
  Result<std::shared_ptr<jobTree>> made = singleFileFS(temp.Path("clip.mp4"));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  jobTree& fs = **made;

  std::unique_ptr<wasm::File> f;
  ASSERT_EQ(fs.Open("clip.mp4", wasm::OpenFlags{}, &f), wasm::Errno::Success);
  std::vector<uint8_t> buf(64);
  size_t n = 0;
  ASSERT_EQ(f->Read(buf, &n), wasm::Errno::Success);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(n)), "source bytes");
  wasm::FileStat st;
  for (const char* hidden : {"clip.mp4.bak", "clipXmp4"}) {
    EXPECT_EQ(fs.Open(hidden, wasm::OpenFlags{}, &f), wasm::Errno::NoEnt) << hidden;
    EXPECT_EQ(fs.Stat(hidden, true, &st), wasm::Errno::NoEnt) << hidden;
  }
  ASSERT_EQ(fs.Stat("zar-frames", true, &st), wasm::Errno::Success);
  EXPECT_EQ(st.type, wasm::FileType::Directory);

  // The source cannot be changed; new files are kept in memory only.
  wasm::OpenFlags write;
  write.read = false;
  write.write = true;
  write.create = true;
  write.truncate = true;
  EXPECT_EQ(fs.Open("clip.mp4", write, &f), wasm::Errno::Rofs);
  EXPECT_EQ(fs.Unlink("clip.mp4"), wasm::Errno::Rofs);
  ASSERT_EQ(fs.Open("zar-frames/out.webm", write, &f), wasm::Errno::Success);
  ASSERT_EQ(f->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("out"), 3), &n), wasm::Errno::Success);
  f.reset();
  ASSERT_EQ(fs.Open("clip.mp4.bak", write, &f), wasm::Errno::Success);
  f.reset();
  EXPECT_EQ(*fs.upper().ReadFile("zar-frames/out.webm"), "out");
  EXPECT_EQ(zar::testing::ReadFile(temp.Path("clip.mp4")), "source bytes");
  EXPECT_EQ(zar::testing::ReadFile(temp.Path("clip.mp4.bak")), "a sibling");
  EXPECT_FALSE(base::Exists(temp.Path("zar-frames")));

  ASSERT_TRUE(resetScratch(fs.upper()).has_value());
  EXPECT_EQ(*fs.upper().List("zar-frames"), std::vector<std::string>{});
  Result<std::string> none = firstFrame(fs.upper());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNothingToExtract));
}

}  // namespace
}  // namespace zar::media
