#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/pool.h"
#include "jobs/runner.h"
#include "project_fixture.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class JobRunnerTest : public ProjectTest {};

TEST_F(JobRunnerTest, NegativeWorkersKeepJobsInProcess) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[jobs]\nworkers = -1\n");
  Engine& e = Open();
  EXPECT_FALSE(e.StartWorkers());
  EXPECT_NE(dynamic_cast<jobs::Local*>(e.core().runner().get()), nullptr);
  auto info = e.Reads().Info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Workers, 0);
  EXPECT_TRUE(info->WorkersLocal);
}

TEST_F(JobRunnerTest, APoolAskedForOnFirstJobWaitsForOne) {
  // Negative workers: the start the first job triggers makes no pool (a real one would
  // run this test binary as its child).
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[jobs]\nworkers = -1\n");
  WriteFile(base::Join(root_, "notes.txt"), "words");
  Engine& e = Open();
  e.StartWorkersOnFirstJob();
  // A scan that sends no job leaves the request waiting.
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(testing::Bg(), "home").second.has_value());
  EXPECT_TRUE(e.core().workersOnFirstJob());
  EXPECT_TRUE(e.Reads().Health().WorkersLocal);
  // The first job takes it up, once.
  EXPECT_NE(dynamic_cast<jobs::Local*>(e.core().runner().get()), nullptr);
  EXPECT_FALSE(e.core().workersOnFirstJob());
  // A request still waiting when the engine closes never starts a pool.
  e.StartWorkersOnFirstJob();
  ASSERT_TRUE(e.Close().has_value());
  EXPECT_FALSE(e.core().workersOnFirstJob());
}

TEST_F(JobRunnerTest, APoolServesUntilCloseThenJobsRunInProcess) {
  Engine& e = Open();
  // A child that greets and then swallows its input, ending with it.
  const std::string hello =
      R"({"proto":1,"version":"t","pid":1,"kinds":["draw.video","draw.still","draw.raster","convert","draw.executable-poster"]})";
  auto pool = jobs::Pool::New(root_, 1, {"/bin/sh", "-c", "printf '%s\\n' '" + hello + "'; exec cat >/dev/null"}, true,
                              nullptr);
  ASSERT_TRUE(pool.has_value());
  e.core().useRunner(*pool);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*pool)->Live() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto health = e.Reads().Health();
  EXPECT_EQ(health.Workers, 1);
  EXPECT_FALSE(health.WorkersLocal);
  ASSERT_TRUE(e.Close().has_value());
  EXPECT_EQ((*pool)->Live(), 0);
  EXPECT_NE(dynamic_cast<jobs::Local*>(e.core().runner().get()), nullptr);
  EXPECT_TRUE(e.Reads().Health().WorkersLocal);
}

TEST_F(JobRunnerTest, OnlyVideosAndEngineStillsAreFFmpegWork) {
  WriteFile(base::Join(root_, "song.mp3"), "ID3");
  WriteFile(base::Join(root_, "pic.png"), "x");
  Engine& e = Open();
  EXPECT_FALSE(e.core().hasFFmpegWork());  // no index yet
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(testing::Bg(), "home").second.has_value());
  EXPECT_FALSE(e.core().hasFFmpegWork());
  WriteFile(base::Join(root_, "photo.heic"), "x");
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(testing::Bg(), "home").second.has_value());
  EXPECT_TRUE(e.core().hasFFmpegWork());
}

}  // namespace
}  // namespace zar::app
