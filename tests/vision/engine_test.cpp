#include "vision/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

#include "vision/native.h"
#include "vision_test.h"

namespace zar::vision {
namespace {

using namespace std::chrono_literals;
using namespace testing;


std::shared_ptr<Engine> RunnerEngine(const std::string& cache = "") {
  return std::make_shared<Engine>(cache, GuestBytes("runner"));
}

TEST(VisionRegistry, OneEnginePerRootStringAndAFreshOneAfterRelease) {
  TempDir tmp;
  ScopedEnv module("ZAR_VISION_MODULE", GuestPath("runner").c_str());
  const std::string root = base::Join(tmp.path, "project");
  std::shared_ptr<Engine> e = For(root);
  EXPECT_EQ(For(root), e);
  std::shared_ptr<Engine> slash = For(root + "/");
  EXPECT_NE(slash, e);
  EXPECT_TRUE(Release(root + "/"));

  ASSERT_TRUE(e->Infer(Bg(), ModelDir(tmp.path, "m"), Image()));
  EXPECT_EQ(e->Runs(), 1u);
  // The compilation cache folders of the project.
  EXPECT_TRUE(base::Stat(base::Join(root, ".zevarizov", "cache", "wasm"))->IsDir());

  EXPECT_TRUE(Release(root));
  EXPECT_TRUE(Release(root));  // nothing left: no error
  EXPECT_TRUE(Release(base::Join(tmp.path, "never")));
  std::shared_ptr<Engine> fresh = For(root);
  EXPECT_NE(fresh, e);
  EXPECT_EQ(fresh->Runs(), 0u);
  EXPECT_TRUE(Release(root));
}

TEST(VisionRegistry, AnEmptyOrUnreadableModuleFileMeansTheNativeRunner) {
  TempDir tmp;
  const std::string empty = base::Join(tmp.path, "empty.wasm");
  ASSERT_TRUE(base::WriteFileAtomic(empty, ""));
  for (const std::string& value : {std::string(), empty, base::Join(tmp.path, "missing.wasm")}) {
    ScopedEnv module("ZAR_VISION_MODULE", value.c_str());
    EXPECT_EQ(moduleBytes(), "") << value;
  }
  // Without its module file the native runner is the engine's start error on every call.
  const std::string broken = base::Join(tmp.path, "broken.so");
  ASSERT_TRUE(base::WriteFileAtomic(broken, "not a shared object"));
  for (const std::string& lib : {base::Join(tmp.path, "missing.so"), broken}) {
    Engine e(base::Join(tmp.path, "cache"), "", lib);
    for (int i = 0; i < 2; ++i) {
      Result<std::vector<float>> one = e.Infer(Bg(), tmp.path, Image());
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().Message().rfind("vision engine unavailable: ", 0), 0u) << one.error().Message();
      std::vector<Tensor> in = {Image("x")};
      Result<std::vector<float>> named = e.InferNamed(Bg(), tmp.path, "model.onnx", "", in);
      ASSERT_FALSE(named);
      EXPECT_EQ(named.error().Message(), one.error().Message());
    }
    EXPECT_EQ(e.Runs(), 0u);
  }
}

TEST(VisionEngine, RequestsReachTheGuestWhole) {
  TempDir tmp;
  auto e = RunnerEngine();
  const std::string dir = ModelDir(tmp.path, "m");
  // An empty tensor name asks for "model.onnx".
  Result<std::vector<float>> one = e->Infer(Bg(), dir, Image(""));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ((*one)[0], 602154.0f);
  EXPECT_EQ(NameOf(*one), "model.onnx");

  std::vector<Tensor> inputs(3);
  inputs[0] = Tensor{"input_ids", {1, 77}, {}, std::vector<int64_t>(77, 49406), true};
  inputs[1] = Image("pixel_values");
  inputs[2] = Tensor{"attention_mask", {1, 77}, {}, std::vector<int64_t>(77, 1), true};
  Result<std::vector<float>> named = e->InferNamed(Bg(), dir, "clip.onnx", "text_embeds", inputs);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)[0], 603468.0f);  // "clip.onnx" is one byte shorter than "model.onnx"
  EXPECT_EQ(NameOf(*named), "clip.onnx");
  EXPECT_EQ(e->SessionName(), "vision-1");
}

TEST(VisionEngine, TheGuestSeesOneArgumentNoEnvironmentAndOnlyItsModelsReadOnly) {
  TempDir tmp;
  auto e = RunnerEngine();
  const std::string dir = ModelDir(tmp.path, "m", "probe");
  Result<std::vector<float>> r = e->Infer(Bg(), dir, Image());
  ASSERT_TRUE(r) << r.error().Message();
  // argc, argv[0] "vision", environment entries, fd 3 is "/models", no fd 4, memory
  // capped at 512 MiB but growing below it, and creating /models/x refused read-only.
  EXPECT_EQ(*r, (std::vector<float>{1, 1, 0, 1, 1, 1, 1, 69}));
  EXPECT_EQ(*base::ReadDirNames(dir), std::vector<std::string>{"mode"});
}

TEST(VisionEngine, ASessionLivesWhileItsFolderIsAskedFor) {
  TempDir tmp;
  auto e = RunnerEngine();
  const std::string a = ModelDir(tmp.path, "a"), b = ModelDir(tmp.path, "b");
  std::vector<std::pair<std::string, std::string>> steps = {
      {a, "vision-1"}, {a, "vision-1"}, {b, "vision-2"}, {a, "vision-3"}};
  for (const auto& [dir, name] : steps) {
    ASSERT_TRUE(e->Infer(Bg(), dir, Image()));
    EXPECT_EQ(e->SessionName(), name);
  }
  // The same folder by a relative path is the same folder.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path.c_str()), 0);
  Result<std::vector<float>> relative = e->Infer(Bg(), "a", Image());
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(relative);
  EXPECT_EQ(e->SessionName(), "vision-3");

  // A request that fails its checks ends the session; the next one starts another.
  Result<std::vector<float>> bad = e->Infer(Bg(), a, Tensor{"model.onnx", {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vision: bad rank 0");
  EXPECT_EQ(e->SessionName(), "");
  ASSERT_TRUE(e->Infer(Bg(), a, Image()));
  EXPECT_EQ(e->SessionName(), "vision-4");
}

TEST(VisionEngine, AFailedExchangeEndsTheSessionWithTheGuestsOwnWords) {
  TempDir tmp;
  auto e = RunnerEngine();
  Result<std::vector<float>> magic = e->Infer(Bg(), ModelDir(tmp.path, "magic", "magic"), Image());
  ASSERT_FALSE(magic);
  EXPECT_EQ(magic.error().Message(), "vision: guest failed: vision: bad response magic: model out of tune");
  EXPECT_TRUE(magic.error().Is(ErrGuestFailed));
  EXPECT_EQ(e->SessionName(), "");

  const std::string fail = ModelDir(tmp.path, "fail", "fail");
  Result<std::vector<float>> exited = e->Infer(Bg(), fail, Image());
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().Message(), "vision: guest failed: exit status 1: cannot load model.onnx");
  EXPECT_TRUE(exited.error().Is(ErrGuestFailed));
  EXPECT_EQ(e->SessionName(), "");
  EXPECT_FALSE(e->Infer(Bg(), fail, Image()));
  EXPECT_EQ(e->Runs(), 3u);  // every failure left a fresh guest to the next exchange

  // A guest that ends cleanly without taking a request gets it once more, from a fresh
  // start, and then the exchange fails.
  Result<std::vector<float>> quit = e->Infer(Bg(), ModelDir(tmp.path, "quit", "quit"), Image());
  ASSERT_FALSE(quit);
  EXPECT_TRUE(quit.error().Is(wasm::ErrClosedPipe) || quit.error().Is(ErrGuestFailed)) << quit.error().Message();
  EXPECT_EQ(e->Runs(), 5u);
  EXPECT_EQ(e->SessionName(), "");
}

TEST(VisionEngine, AGuestThatEndsAfterAReplyIsNoticedByTheNextExchange) {
  TempDir tmp;
  auto e = RunnerEngine();
  const std::string once1 = ModelDir(tmp.path, "once1", "once1");
  ASSERT_TRUE(e->Infer(Bg(), once1, Image()));
  Result<std::vector<float>> next = e->Infer(Bg(), once1, Image());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "vision: guest failed: exit status 1: gone after one");
  EXPECT_EQ(e->SessionName(), "");
  ASSERT_TRUE(e->Infer(Bg(), once1, Image()));
  EXPECT_EQ(e->SessionName(), "vision-2");

  const std::string once0 = ModelDir(tmp.path, "once0", "once0");
  for (const char* name : {"vision-3", "vision-4", "vision-5"}) {
    Result<std::vector<float>> r = e->Infer(Bg(), once0, Image());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0], 602154.0f);
    EXPECT_EQ(e->Runs(), uint64_t(name[7] - '0'));
  }
}

TEST(VisionEngine, AHungGuestIsStoppedWhenTheCallEnds) {
  TempDir tmp;
  auto e = RunnerEngine();
  const std::string hang = ModelDir(tmp.path, "hang", "hang");
  auto t0 = std::chrono::steady_clock::now();
  base::CancelableContext ctx = base::WithTimeout(Bg(), 300ms);
  Result<std::vector<float>> r = e->Infer(ctx.ctx, hang, Image());
  ctx.cancel();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.error().Is(ErrGuestFailed));
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "vision: guest failed: context deadline exceeded: ");
  EXPECT_EQ(e->SessionName(), "");

  // A call without a deadline gets the engine's own.
  e->SetCallTimeout(200ms);
  Result<std::vector<float>> own = e->Infer(Bg(), hang, Image());
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(base::ErrDeadlineExceeded));

  // A caller's deadline is kept, even where the engine's would come sooner.
  e->SetCallTimeout(50ms);
  t0 = std::chrono::steady_clock::now();
  base::CancelableContext longer = base::WithTimeout(Bg(), 1500ms);
  Result<std::vector<float>> kept = e->Infer(longer.ctx, hang, Image());
  longer.cancel();
  ASSERT_FALSE(kept);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  EXPECT_EQ(kInferTimeout, 180s);
}

TEST(VisionEngine, ReleaseEndsAHungExchangeAndLaterCallsAreRefused) {
  TempDir tmp;
  ScopedEnv module("ZAR_VISION_MODULE", GuestPath("runner").c_str());
  ScopedEnv helper("ZAR_VISION_HELPER", GuestPath("helper").c_str());
  const std::string root = base::Join(tmp.path, "project");
  std::shared_ptr<Engine> e = For(root);
  const std::string hang = ModelDir(tmp.path, "hang", "hang");
  auto call = std::async(std::launch::async, [&] { return e->Infer(Bg(), hang, Image()); });
  while (e->Runs() == 0) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Release(root));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  Result<std::vector<float>> r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrGuestFailed));
  EXPECT_TRUE(r.error().Is(ErrEngineClosed));
  EXPECT_EQ(e->SessionName(), "");

  // The engine a late caller still holds answers that it is closed.
  EXPECT_TRUE(e->Infer(Bg(), hang, Image()).error().Is(ErrEngineClosed));
  std::vector<Tensor> in = {Image("x")};
  EXPECT_TRUE(e->InferNamed(Bg(), hang, "m", "", in).error().Is(ErrEngineClosed));
  const std::string file = base::Join(tmp.path, "a.png");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  Result<std::vector<HelperLabel>> labels = e->HelperLabels(Bg(), "a.png", file);
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().Message(), "vision: engine is closed");
  EXPECT_TRUE(e->Close());
}

TEST(VisionEngine, CloseStopsARunningSession) {
  TempDir tmp;
  auto e = RunnerEngine(base::Join(tmp.path, "cache"));
  ASSERT_TRUE(e->Infer(Bg(), ModelDir(tmp.path, "m"), Image()));
  EXPECT_EQ(e->SessionName(), "vision-1");
  EXPECT_TRUE(e->Close());
  EXPECT_EQ(e->SessionName(), "");
  EXPECT_TRUE(e->Infer(Bg(), tmp.path, Image()).error().Is(ErrEngineClosed));
}

}  // namespace
}  // namespace zar::vision
