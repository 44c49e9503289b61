// The native engine on real media made here with the ffmpeg tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../support/tempdir.h"
#include "clipvm/clipvm.h"
#include "wasm/fs.h"

namespace cv = zar::clipvm;
using zar::base::Context;

namespace {

class ClipvmNative : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zar::testing::TempDir("zar-clipvm-");
    // Fixtures: the 15 s full-HD test picture with sound, a short small clip, and a two-second
    // transport stream cut into one-second segments.
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=duration=15:size=1920x1080:rate=10 -f lavfi -i sine=duration=15 "
                     "-c:v libx264 -preset ultrafast -g 20 -c:a aac -shortest clip.mp4"),
              0);
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=duration=2:size=320x240:rate=10 -f lavfi -i sine=duration=2 "
                     "-c:v libx264 -preset ultrafast -c:a aac -shortest short.mp4"),
              0);
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v mpeg2video -g 10 -f segment "
                     "-segment_time 1 -segment_format mpegts seg%d.ts"),
              0);
    auto rt = cv::Runtime::New(Context::Background(), {cv::WithNativeEngine(), cv::WithTimeout(std::chrono::seconds(120))});
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    rt_ = new std::shared_ptr<cv::Runtime>(*rt);
  }
  static void TearDownTestSuite() {
    delete rt_;
    delete dir_;
  }

  static int ffmpeg(const std::string& args) {
    std::string cmd = "cd '" + dir_->Path() + "' && ffmpeg -nostdin -v error -y " + args;
    return system(cmd.c_str());
  }

  // A job tree holding the named fixtures and the scratch folder.
  static std::shared_ptr<zar::wasm::MemFs> Tree(std::initializer_list<const char*> files) {
    auto tree = std::make_shared<zar::wasm::MemFs>();
    for (const char* f : files) EXPECT_TRUE(tree->WriteFile(f, zar::testing::ReadFile(dir_->Path(f))).has_value());
    EXPECT_TRUE(tree->MkdirAll("zar-frames").has_value());
    return tree;
  }

  static cv::Runtime& rt() { return **rt_; }

  static zar::testing::TempDir* dir_;
  static std::shared_ptr<cv::Runtime>* rt_;
};

zar::testing::TempDir* ClipvmNative::dir_ = nullptr;
std::shared_ptr<cv::Runtime>* ClipvmNative::rt_ = nullptr;

TEST_F(ClipvmNative, ProbeGivesDurationSizeAndCodecs) {
  auto tree = Tree({"clip.mp4"});
  auto p = rt().ProbeInput(Context::Background(), tree, cv::Input{.Path = "clip.mp4"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_NEAR(p->DurationSec, 15, 0.1);
  EXPECT_EQ(p->Format, "mov,mp4,m4a,3gp,3g2,mj2");
  ASSERT_EQ(p->Streams.size(), 2u);
  EXPECT_EQ(p->Streams[0].Type, "video");
  EXPECT_EQ(p->Streams[0].Codec, "h264");
  EXPECT_EQ(p->Streams[0].Width, 1920);
  EXPECT_EQ(p->Streams[0].Height, 1080);
  EXPECT_EQ(p->Streams[1].Type, "audio");
  EXPECT_EQ(p->Streams[1].SampleRate, 44100);
  EXPECT_EQ(p->Streams[1].Channels, 1);
}

TEST_F(ClipvmNative, PosterFrameLandsInTheTree) {
  auto tree = Tree({"clip.mp4"});
  cv::Command poster;
  poster.Inputs.push_back(cv::Input{.Path = "clip.mp4", .Seek = cv::Seek{1.5, "fast"}});
  poster.Filter = "[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]";
  poster.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
  auto r = rt().RunJob(Context::Background(), tree, poster);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->ExitCode, 0) << r->Stderr;
  EXPECT_EQ(*tree->List("zar-frames"), std::vector<std::string>{"01.jpg"});
  auto jpeg = tree->ReadFile("zar-frames/01.jpg");
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GT(jpeg->size(), 2u);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  auto p = rt().ProbeInput(Context::Background(), tree, cv::Input{.Path = "zar-frames/01.jpg"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->Streams.size(), 1u);
  EXPECT_EQ(p->Streams[0].Width, 512);
  EXPECT_EQ(p->Streams[0].Height, 288);
}

TEST_F(ClipvmNative, TranscodeToWebmGivesVp8AndOpus) {
  auto tree = Tree({"short.mp4"});
  cv::Command talk;
  talk.Inputs.push_back(cv::Input{.Path = "short.mp4"});
  talk.Filter = "[0:v]scale=160:-2[vout];[0:a]anull[aout]";
  talk.Outputs.push_back(cv::Output{.Path = "zar-frames/out.webm",
                                    .Map = {"[vout]", "[aout]"},
                                    .VideoCodec = "libvpx",
                                    .AudioCodec = "libopus",
                                    .VideoOptions = {{"deadline", "realtime"}, {"cpu-used", "8"}},
                                    .Format = "webm"});
  auto r = rt().RunJob(Context::Background(), tree, talk);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->ExitCode, 0) << r->Stderr;
  auto p = rt().ProbeInput(Context::Background(), tree, cv::Input{.Path = "zar-frames/out.webm"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Format, "matroska,webm");
  ASSERT_EQ(p->Streams.size(), 2u);
  EXPECT_EQ(p->Streams[0].Codec, "vp8");
  EXPECT_EQ(p->Streams[0].Width, 160);
  EXPECT_EQ(p->Streams[0].Height, 120);
  EXPECT_EQ(p->Streams[1].Codec, "opus");
  EXPECT_NEAR(p->DurationSec, 2, 0.2);

  // An unknown encoder option fails the job with diagnostics, not the run.
  talk.Outputs[0].VideoOptions = {{"no-such-option", "1"}};
  auto bad = rt().RunJob(Context::Background(), tree, talk);
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  EXPECT_EQ(bad->ExitCode, 1);
  EXPECT_NE(bad->Stderr.find("unknown option \"no-such-option\""), std::string::npos) << bad->Stderr;
}

TEST_F(ClipvmNative, OutputIsTheSameOnEveryRun) {
  // Stream copies into containers that would otherwise carry the time of writing.
  std::map<std::string, std::string> first;
  for (int run = 0; run < 2; ++run) {
    auto tree = Tree({"short.mp4"});
    cv::Command remux;
    remux.Inputs.push_back(cv::Input{.Path = "short.mp4"});
    for (const char* out : {"zar-frames/out.mkv", "zar-frames/out.mov"}) {
      remux.Outputs.push_back(cv::Output{.Path = out, .Map = {"0:v", "0:a"}, .VideoCodec = "copy", .AudioCodec = "copy"});
    }
    auto r = rt().RunJob(Context::Background(), tree, remux);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0) << r->Stderr;
    for (const char* out : {"zar-frames/out.mkv", "zar-frames/out.mov"}) {
      std::string bytes = *tree->ReadFile(out);
      EXPECT_GT(bytes.size(), 1000u);
      if (run == 0) first[out] = bytes;
      else EXPECT_EQ(bytes, first[out]) << out;
    }
    if (run == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

TEST_F(ClipvmNative, ConcatInputReadsTheTreeFilesInOrder) {
  auto tree = Tree({"seg0.ts", "seg1.ts"});
  cv::Command join;
  join.Inputs.push_back(cv::Input{.Concat = {"seg0.ts", "seg1.ts"}});
  join.Outputs.push_back(cv::Output{.Path = "zar-frames/joined.ts", .Map = {"0:v"}, .VideoCodec = "copy"});
  auto r = rt().RunJob(Context::Background(), tree, join);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->ExitCode, 0) << r->Stderr;
  auto p = rt().ProbeInput(Context::Background(), tree, cv::Input{.Path = "zar-frames/joined.ts"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_NEAR(p->DurationSec, 2, 0.3);
}

TEST_F(ClipvmNative, NothingOutsideTheTreeIsReachable) {
  auto tree = Tree({"clip.mp4"});
  // Each names a real file of this machine, through a playlist, a concat script, a
  // file-name pattern, a filter source or a plain path.
  ASSERT_TRUE(tree->WriteFile("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:///etc/hostname\n"
                                           "#EXT-X-ENDLIST\n"));
  ASSERT_TRUE(tree->WriteFile("list.txt", "ffconcat version 1.0\nfile '/etc/hostname'\n"));
  ASSERT_TRUE(tree->WriteFile("segments.mpd", "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">"
                                              "<BaseURL>http://127.0.0.1:1/</BaseURL></MPD>"));
  struct Case {
    cv::Input in;
    std::string want;  // in the probe's error
  };
  const std::vector<Case> cases = {
      {cv::Input{.Path = "list.m3u8"}, "list.m3u8: "},
      {cv::Input{.Path = "list.m3u8", .Format = "hls"}, "input format \"hls\" is not available"},
      {cv::Input{.Path = "list.txt", .Format = "concat"}, "input format \"concat\" is not available"},
      {cv::Input{.Path = "segments.mpd", .Format = "dash"}, "is not available"},
      {cv::Input{.Path = "img%03d.png", .Format = "image2"}, "img%03d.png: No such file or directory"},
      {cv::Input{.Path = "testsrc", .Format = "lavfi"}, "testsrc: No such file or directory"},
      {cv::Input{.Path = "/etc/hostname"}, "/etc/hostname: No such file or directory"},
      {cv::Input{.Path = "../../../../etc/hostname"}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto p = rt().ProbeInput(Context::Background(), tree, c.in);
    ASSERT_FALSE(p.has_value()) << c.in.Path;
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
  }
}

TEST_F(ClipvmNative, FiltersThatOpenFilesAreRefused) {
  auto tree = Tree({"clip.mp4"});
  for (const char* graph : {"movie=/etc/hostname[vout]", "[0:v]null,drawtext=textfile=/etc/hostname[vout]",
                            "[0:v] sendcmd@x = f='/etc/hostname' [vout]",
                            "[0:v]select='eq(n\\,0)'[a];amovie=http\\://127.0.0.1\\:1/x[aout];[a]null[vout]"}) {
    cv::Command job;
    job.Inputs.push_back(cv::Input{.Path = "clip.mp4"});
    job.Filter = graph;
    job.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
    auto r = rt().RunJob(Context::Background(), tree, job);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->ExitCode, 1) << graph;
    EXPECT_NE(r->Stderr.find("\" is not available"), std::string::npos) << graph << ": " << r->Stderr;
  }
}

TEST_F(ClipvmNative, VersionAndDeadline) {
  auto tree = Tree({"clip.mp4"});
  auto v = rt().Run(Context::Background(), tree, {R"({"op":"version","version":0,"inputs":null})"});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Stdout.starts_with(R"({"vocab_version":10,"ffmpeg_version":")")) << v->Stdout;

  cv::Command slow;
  slow.Inputs.push_back(cv::Input{.Path = "clip.mp4"});
  slow.Filter = "[0:v]scale=3840:-2[vout]";
  slow.Outputs.push_back(cv::Output{.Path = "zar-frames/big.mkv", .Map = {"[vout]"}, .VideoCodec = "ffv1"});
  auto ctx = zar::base::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = rt().RunJob(ctx.ctx, tree, slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "clipvm: invocation aborted: context deadline exceeded");
}

}  // namespace
