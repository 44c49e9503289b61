#include "clipvm/clipvm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "wasm/fs.h"

namespace cv = zar::clipvm;
using namespace std::chrono_literals;
using zar::base::Context;

namespace {

std::vector<uint8_t> Guest(const std::string& name) {
  std::ifstream in(std::string(ZAR_CLIPVM_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

std::shared_ptr<cv::Runtime> NewRuntime(const std::string& guest, std::chrono::nanoseconds timeout = 60s) {
  auto rt = cv::Runtime::New(Context::Background(), {cv::WithModuleBytes(Guest(guest)), cv::WithTimeout(timeout)});
  EXPECT_TRUE(rt.has_value()) << rt.error().Message();
  return rt ? *rt : nullptr;
}

cv::Command JobWord(const std::string& word) {
  cv::Command c;
  c.Inputs.push_back(cv::Input{.Path = word});
  c.Outputs.push_back(cv::Output{.Path = "out"});
  return c;
}

TEST(ClipvmNew, VocabularyReplies) {
  struct Case {
    std::string guest;
    bool works;
  };
  for (const Case& c : {Case{"fake_v0", true}, Case{"fake_v10", true}, Case{"fake_v12", true},
                        Case{"fake_v100", true}, Case{"fake_v101", true}, Case{"fake_v9", false}}) {
    auto rt = cv::Runtime::New(Context::Background(), {cv::WithModuleBytes(Guest(c.guest))});
    EXPECT_EQ(rt.has_value(), c.works) << c.guest;
    if (!c.works && !rt) {
      EXPECT_EQ(rt.error().Message(),
                "clipvm: ffmpeg-wasi engine vocabulary v9 is older than this clipvm requires (v10); upgrade the module");
    }
  }
}

TEST(ClipvmNew, RefusesMissingOrBrokenModules) {
  auto none = cv::Runtime::New(Context::Background(), {cv::WithTimeout(5s)});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(cv::ErrNoModule()));
  EXPECT_EQ(none.error().Message(),
            "clipvm: no wasm module configured (use WithModuleRelease, WithModuleURL, WithModuleFile, WithModuleBytes, "
            "or WithModuleFS)");
  // Later options win over earlier ones, and an option error ends New first.
  auto failing = cv::Runtime::New(Context::Background(),
                                  {[](cv::config&) -> zar::Status { return zar::Fail("bad option"); },
                                   cv::WithModuleBytes(Guest("fake_v10"))});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "bad option");
  auto garbage = cv::Runtime::New(Context::Background(), {cv::WithModuleBytes({'n', 'o', 'p', 'e'})});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().Message().starts_with("clipvm: compile module: wasm: invalid module"))
      << garbage.error().Message();
}

TEST(ClipvmRun, JobTextReachesTheModuleAndExitCodesAreResults) {
  auto rt = NewRuntime("fake_v10");
  ASSERT_TRUE(rt);
  auto tree = std::make_shared<zar::wasm::MemFs>();
  cv::Command cmd = JobWord("clip.mp4");
  auto r = rt->RunJob(Context::Background(), tree, cmd);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout, "ok");
  EXPECT_EQ(*tree->ReadFile("job.json"), *cv::JobSpec(cmd));

  auto failed = rt->RunJob(Context::Background(), tree, JobWord("exit1"));
  ASSERT_TRUE(failed.has_value()) << failed.error().Message();
  EXPECT_EQ(failed->ExitCode, 1);
  EXPECT_EQ(failed->Stderr, "boom\n");
}

TEST(ClipvmRun, ScratchTreeIsPrivateToOneJob) {
  auto rt = NewRuntime("fake_v10");
  ASSERT_TRUE(rt);
  auto tree = std::make_shared<zar::wasm::MemFs>();
  for (int i = 0; i < 2; ++i) {
    auto r = rt->RunJob(Context::Background(), tree, JobWord("tmpcheck"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Stdout, "tmp-absentok") << "run " << i;
  }
  EXPECT_FALSE(tree->ReadFile("tmp/x").has_value());
}

TEST(ClipvmRun, DeadlinesAbortTheRunningJob) {
  auto rt = NewRuntime("fake_v10", 300ms);
  ASSERT_TRUE(rt);
  auto tree = std::make_shared<zar::wasm::MemFs>();
  auto r = rt->RunJob(Context::Background(), tree, JobWord("spin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("clipvm: invocation aborted: context deadline exceeded"))
      << r.error().Message();
  EXPECT_TRUE(r.error().Is(zar::base::ErrDeadlineExceeded));

  // The caller's own deadline wins over the runtime's, also when it is longer.
  auto own = zar::base::WithTimeout(Context::Background(), 800ms);
  auto start = std::chrono::steady_clock::now();
  auto longer = rt->RunJob(own.ctx, tree, JobWord("spin"));
  ASSERT_FALSE(longer.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
}

TEST(ClipvmRun, QueueingAndClose) {
  auto rt = NewRuntime("fake_v10", 300ms);
  ASSERT_TRUE(rt);
  auto tree = std::make_shared<zar::wasm::MemFs>();
  // A job that runs past the runtime's timeout under its caller's longer deadline.
  std::jthread spinner([&] {
    auto own = zar::base::WithTimeout(Context::Background(), 700ms);
    (void)rt->RunJob(own.ctx, std::make_shared<zar::wasm::MemFs>(), JobWord("spin"));
  });
  std::this_thread::sleep_for(50ms);

  // A waiter whose context ends while another job runs leaves the queue.
  auto cancel = zar::base::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto queued = rt->RunJob(cancel.ctx, tree, JobWord("x"));
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().Message(), "clipvm: run: cancelled while queued: context canceled");
  EXPECT_TRUE(queued.error().Is(zar::base::ErrCanceled));
  EXPECT_TRUE(queued.error().Is(cv::ErrQueued()));

  // A waiter without a deadline gets the runtime's full timeout once it runs, however
  // long it waited (here about 500 ms, longer than the timeout itself).
  auto waited = rt->RunJob(Context::Background(), tree, JobWord("x"));
  ASSERT_TRUE(waited.has_value()) << waited.error().Message();
  EXPECT_EQ(waited->ExitCode, 0);
  spinner.join();

  ASSERT_TRUE(rt->Close(Context::Background()).has_value());
  auto closed = rt->RunJob(Context::Background(), tree, JobWord("x"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "clipvm: run on a closed runtime");
  EXPECT_TRUE(rt->Close(Context::Background()).has_value());
}

TEST(ClipvmRun, EnvLongjmpWithoutSnapshot) {
  auto rt = NewRuntime("setjmp");
  ASSERT_TRUE(rt);
  auto r = rt->RunJob(Context::Background(), std::make_shared<zar::wasm::MemFs>(), JobWord("a-job-long-enough"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("clipvm: invocation failed: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("longjmp needs an execution snapshot"), std::string::npos) << r.error().Message();
}

TEST(ClipvmProbe, RepliesAndFailures) {
  auto rt = NewRuntime("fake_v10");
  ASSERT_TRUE(rt);
  auto tree = std::make_shared<zar::wasm::MemFs>();
  ASSERT_TRUE(tree->WriteFile("good", R"({"inputs":[{"format":"mov,mp4","duration_sec":15,"start_sec":0.5,)"
                                      R"("streams":[{"index":0,"type":"video","codec":"h264","width":1920,)"
                                      R"("height":1080,"disposition":["default"],"tags":{"language":"und"}}],)"
                                      R"("tags":{"title":"t"},"chapters":[{"start":0,"end":7.5,"title":"one"}]},)"
                                      R"({"error":"second is ignored"}]})"));
  ASSERT_TRUE(tree->WriteFile("empty", R"({"inputs":[]})"));
  ASSERT_TRUE(tree->WriteFile("engineerr", R"({"inputs":[{"error":"moov atom not found"}]})"));
  ASSERT_TRUE(tree->WriteFile("garbled", "{\"inputs\":"));

  cv::Input in{.Path = "good", .Concat = {"a", "b"}, .Seek = cv::Seek{3, "accurate"}};
  auto p = rt->ProbeInput(Context::Background(), tree, in);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Format, "mov,mp4");
  EXPECT_EQ(p->DurationSec, 15);
  EXPECT_EQ(p->StartSec, 0.5);
  ASSERT_EQ(p->Streams.size(), 1u);
  EXPECT_EQ(p->Streams[0].Width, 1920);
  EXPECT_EQ(p->Streams[0].Disposition, std::vector<std::string>{"default"});
  EXPECT_EQ(p->Tags.at("title"), "t");
  ASSERT_EQ(p->Chapters.size(), 1u);
  EXPECT_EQ(p->Chapters[0].End, 7.5);
  // Seek and Concat never reach a probe.
  EXPECT_EQ(*tree->ReadFile("probe.json"), R"({"op":"probe","version":10,"inputs":[{"path":"good"}]})");

  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : {Case{"empty", "clipvm: probe \"empty\": no input in engine output"},
                        Case{"engineerr", "clipvm: probe \"engineerr\": moov atom not found"},
                        Case{"fail.mp4", "clipvm: probe \"fail.mp4\": " + std::string(1500, 'b')}}) {
    auto r = rt->ProbeInput(Context::Background(), tree, cv::Input{.Path = c.path});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto garbled = rt->ProbeInput(Context::Background(), tree, cv::Input{.Path = "garbled"});
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().Message().starts_with("clipvm: probe \"garbled\": parse engine output: "))
      << garbled.error().Message();
}

}  // namespace
