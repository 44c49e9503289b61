// The FFmpeg slot's life and its admission: the module a project's slot is built from,
// the gate of two jobs with one running, the job deadlines, and what a job that never
// got the engine reports. The driver's stand-in engine stages jobs that run until they
// are stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/oserror.h"
#include "media/engines.h"
#include "media/jobs.h"
#include "mediatest.h"

namespace zar::media {
namespace {

using namespace std::chrono_literals;
using testing::ModuleEnv;
using testing::probeReply;

class MediaGate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path("project");
    temp_.Write("project/clip.mp4", probeReply(10, testing::kVideoStream));
    temp_.Write("project/spin.mp4", probeReply(10, std::string(testing::kVideoStream) + "," + testing::kAudioStream));
    temp_.Write("project/spin2.mp4", probeReply(10, testing::kVideoStream));
  }
  void TearDown() override { EXPECT_TRUE(Release(root_).has_value()); }
  std::string Path(const std::string& name) { return temp_.Path("project/" + name); }

  // A transcode that holds the engine until cancel is called.
  std::future<Result<EncodedMedia>> spinning(const base::Context& ctx, const std::string& name) {
    auto e = For(root_);
    std::string path = Path(name);
    return std::async(std::launch::async, [e, ctx, path] { return e->Transcode(ctx, path, ".webm", "webm", 0); });
  }

  zar::testing::TempDir temp_{"zar-media-gate-"};
  std::string root_;
};

TEST_F(MediaGate, MissingModuleFailsEveryRequestUntilReleased) {
  std::optional<Error> first;
  {
    ModuleEnv env(temp_.Path("nowhere.wasm"));
    auto e = For(root_);
    Status st = e->StartVideo();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(base::ErrNotExist)) << st.error().Message();
    first = st.error();
  }
  // The module is back, yet the slot keeps its error for as long as the record lives.
  ModuleEnv env(testing::fakeEngine());
  auto e = For(root_);
  Result<VideoInfo> probe = e->VideoProbe(Path("clip.mp4"));
  Result<EncodedMedia> remux = e->Remux(Path("clip.mp4"), ".mkv", "matroska");
  Result<std::string> still = e->EncodeStill(Image{0, 0, 1, 1, 4, {0, 0, 0, 255}}, "png", "zar-frames/a.png");
  Result<std::string> frame = VideoFrameJPEGAt(root_, Path("clip.mp4"), 0, 1);
  for (const Error& err : {probe.error(), remux.error(), still.error(), frame.error()}) {
    EXPECT_EQ(err.Message(), first->Message());
    EXPECT_FALSE(err.Is(ErrNothingToExtract));
  }
  ASSERT_TRUE(Release(root_).has_value());
  Result<VideoInfo> again = For(root_)->VideoProbe(Path("clip.mp4"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Width, 320);
  EXPECT_EQ(again->Codec, "h264");
}

TEST_F(MediaGate, BlockedCacheFolderOnlyCostsTheCache) {
  temp_.Write("project/.zevarizov", "a file where the folder belongs");
  ModuleEnv env(testing::fakeEngine());
  Result<VideoInfo> probe = For(root_)->VideoProbe(Path("clip.mp4"));
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->Height, 240);
}

TEST_F(MediaGate, JobDeadlines) {
  auto e = For(root_);
  auto within = [](const base::Context& ctx, std::chrono::seconds want) {
    auto left = *ctx.Deadline() - base::Context::Clock::now();
    return left <= want && left > want - 5s;
  };
  Result<std::unique_ptr<videoJob>> job = e->newVideoJob(Path("clip.mp4"));
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_TRUE(within((*job)->ctx, 60s));
  job->reset();

  job = e->newTranscodeJob(base::Context::Background(), Path("clip.mp4"));
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_TRUE(within((*job)->ctx, 720s));
  job->reset();

  // A caller's earlier deadline bounds the transcode job.
  auto caller = base::WithTimeout(base::Context::Background(), 30s);
  job = e->newTranscodeJob(caller.ctx, Path("clip.mp4"));
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_TRUE(within((*job)->ctx, 30s));
  job->reset();
  caller.cancel();
}

TEST_F(MediaGate, TwoJobsAreAdmittedAndAThirdWaitsWithoutItsDeadlineRunning) {
  ModuleEnv env(testing::fakeEngine());
  auto e = For(root_);
  ASSERT_TRUE(e->StartVideo().has_value());
  e->setJobDeadline(500ms);
  auto a = base::WithCancel(base::Context::Background());
  auto b = base::WithCancel(base::Context::Background());
  auto first = spinning(a.ctx, "spin.mp4");
  auto second = spinning(b.ctx, "spin2.mp4");
  std::this_thread::sleep_for(300ms);

  // A transcode whose caller gives up at the gate starts nothing.
  auto c = base::WithTimeout(base::Context::Background(), 200ms);
  Result<EncodedMedia> gave_up = e->Transcode(c.ctx, Path("clip.mp4"), ".webm", "webm", 0);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().Message(), "context deadline exceeded");

  // A probe waits at the gate longer than its own deadline, which starts only once it is in.
  auto third = std::async(std::launch::async, [&] { return e->VideoProbe(Path("clip.mp4")); });
  EXPECT_EQ(third.wait_for(1s), std::future_status::timeout);
  a.cancel();
  b.cancel();
  Result<VideoInfo> probed = third.get();
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->Width, 320);
  for (auto* f : {&first, &second}) {
    Result<EncodedMedia> r = f->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  }
}

TEST_F(MediaGate, DeadlinePassedWhileQueuedIsBusyNotNothingToExtract) {
  ModuleEnv env(testing::fakeEngine());
  auto e = For(root_);
  ASSERT_TRUE(e->StartVideo().has_value());
  e->setJobDeadline(300ms);
  auto hold = base::WithCancel(base::Context::Background());
  auto holder = spinning(hold.ctx, "spin.mp4");
  std::this_thread::sleep_for(300ms);

  struct Case {
    const char* name;
    std::function<std::optional<Error>()> run;
  };
  auto errOf = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::string clip = Path("clip.mp4");
  const std::vector<Case> cases = {
      {"VideoProbe", [&] { return errOf(e->VideoProbe(clip)); }},
      {"StillFrame", [&] { return errOf(e->StillFrame(clip, 0)); }},
      {"Remux", [&] { return errOf(e->Remux(clip, ".mkv", "matroska")); }},
      {"ConvertAudio", [&] { return errOf(e->ConvertAudio(clip, ".mp3", "mp3", "libmp3lame")); }},
      {"EncodeStill", [&] { return errOf(e->EncodeStill(Image{0, 0, 1, 1, 4, {1, 2, 3, 4}}, "png", "zar-frames/a.png")); }},
      {"VideoFrameJPEGAt", [&] { return errOf(VideoFrameJPEGAt(root_, clip, 0, 1)); }},
  };
  for (const Case& c : cases) {
    std::optional<Error> err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err->Is(ErrEngineBusy)) << c.name << ": " << err->Message();
    EXPECT_TRUE(err->Is(base::ErrDeadlineExceeded)) << c.name;
    EXPECT_FALSE(err->Is(ErrNothingToExtract)) << c.name;
  }
  hold.cancel();
  EXPECT_FALSE(holder.get().has_value());
}

}  // namespace
}  // namespace zar::media
