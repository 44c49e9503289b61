#include "vision/helper.h"

#include <gtest/gtest.h>

#include <chrono>

#include "vision/engine.h"
#include "vision_test.h"

namespace zar::vision {
namespace {

using namespace std::chrono_literals;
using namespace testing;


TEST(VisionHelper, PresentOnlyForARegularFile) {
  TempDir tmp;
  const std::string file = base::Join(tmp.path, "helper.wasm");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  struct Case {
    const char* value;
    bool present;
  };
  const std::string missing = base::Join(tmp.path, "missing.wasm");
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{tmp.path.c_str(), false},
                        Case{missing.c_str(), false}, Case{file.c_str(), true}}) {
    ScopedEnv env("ZAR_VISION_HELPER", c.value);
    EXPECT_EQ(HelperPresent(), c.present) << (c.value ? c.value : "unset");
  }
}

class HelperRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary folders of the runs go here, where the test can see what is left.
    ASSERT_TRUE(base::MkdirAll(scratch_));
    engine_ = std::make_unique<Engine>(base::Join(tmp_.path, "cache"), "");
    ASSERT_TRUE(base::WriteFileAtomic(image_, "zebra"));
  }
  void TearDown() override { EXPECT_TRUE(engine_->Close()); }

  // The run's folders left in the temporary folder.
  std::vector<std::string> Left() { return *base::ReadDirNames(scratch_); }

  TempDir tmp_;
  const std::string scratch_ = base::Join(tmp_.path, "tmp");
  const std::string image_ = base::Join(tmp_.path, "zebra.png");
  ScopedEnv tmpdir_{"TMPDIR", scratch_.c_str()};
  ScopedEnv helper_{"ZAR_VISION_HELPER", GuestPath("helper").c_str()};
  std::unique_ptr<Engine> engine_;
};

TEST_F(HelperRuns, TheThreeBestNamedLabelsComeBack) {
  Result<std::vector<HelperLabel>> five = engine_->HelperLabels(Bg(), "five.png", image_);
  ASSERT_TRUE(five) << five.error().Message();
  ASSERT_EQ(five->size(), 3u);
  EXPECT_EQ((*five)[0].Name, "dog");
  EXPECT_EQ((*five)[0].Score, 0.9);
  EXPECT_EQ((*five)[1].Name, "bee");
  EXPECT_EQ((*five)[2].Name, "ant");
  EXPECT_EQ((*five)[2].Score, 0.2);

  // The module reads the staged file.
  Result<std::vector<HelperLabel>> staged = engine_->HelperLabels(Bg(), "photo.png", image_);
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].Name, "zebra");
  EXPECT_EQ((*staged)[0].Score, 5);
  EXPECT_EQ(engine_->HelperRuns(), 2u);
  EXPECT_TRUE(Left().empty());
  EXPECT_TRUE(base::Stat(base::Join(tmp_.path, "cache", "vision-helper"))->IsDir());
}

TEST_F(HelperRuns, FailuresSayWhyAndLeaveNothingBehind) {
  engine_->SetHelperTimeout(300ms);
  struct Case {
    const char* path;
    std::string want;
  };
  for (const Case& c : {Case{"empty.png", "vision: helper json: "}, Case{"fail.png", "vision: helper: exit status 1: no such labeller"},
                        Case{"hang.png", "vision: helper: "}}) {
    auto t0 = std::chrono::steady_clock::now();
    Result<std::vector<HelperLabel>> r = engine_->HelperLabels(Bg(), c.path, image_);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << c.path;
    EXPECT_TRUE(Left().empty()) << c.path;
  }
  Result<std::vector<HelperLabel>> hang = engine_->HelperLabels(Bg(), "hang.png", image_);
  EXPECT_NE(hang.error().Message().find("context deadline exceeded"), std::string::npos) << hang.error().Message();

  Result<std::vector<HelperLabel>> folder = engine_->HelperLabels(Bg(), "dir", tmp_.path);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(ErrUnsupportedRaster));
  EXPECT_FALSE(engine_->HelperLabels(Bg(), "gone.png", base::Join(tmp_.path, "gone.png")));
  EXPECT_TRUE(Left().empty());
}

TEST(VisionHelper, AnUnsetVariableFailsEveryRunOfThatEngine) {
  TempDir tmp;
  const std::string image = base::Join(tmp.path, "a.png");
  ASSERT_TRUE(base::WriteFileAtomic(image, "x"));
  Engine e("", "");
  {
    ScopedEnv env("ZAR_VISION_HELPER", "");
    Result<std::vector<HelperLabel>> r = e.HelperLabels(Bg(), "a.png", image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "vision: ZAR_VISION_HELPER is not set");
  }
  // Set later, it still fails: the set-up's outcome stays for the engine's life.
  ScopedEnv env("ZAR_VISION_HELPER", GuestPath("helper").c_str());
  EXPECT_TRUE(e.HelperLabels(Bg(), "a.png", image).error().Is(ErrHelperNotSet));
}

}  // namespace
}  // namespace zar::vision
