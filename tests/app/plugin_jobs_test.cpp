// The engine's plugin job and capability operations over a real project whose enabled
// plugin comes from a real guest release: the runner outlives the context that started
// it, a closing engine refuses submissions while its other job operations still answer,
// and the capability operations reach the host's selector.
#include "app/plugins/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../plugins/runtime_fixture.h"
#include "../support/context.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/plugins/project_plugins.h"
#include "base/context.h"

namespace zar::app {
namespace {

using zar::testing::Bg;

constexpr const char* kJobsPlugin = "zar.test.jobs";

class PluginJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    rel_ = proj_.Add(kJobsPlugin, plugins::runtimetest::Guest("echo"), [](zar::testing::PluginPackage& pkg) {
      pkg.Manifest += "\n[[requests]]\ncapability = \"plugin.progress\"\n";
    });
    proj_.Entry(kJobsPlugin).Grants->Grants.push_back(plugins::RegistryGrant{"plugin.progress", {}});
    proj_.Save();
    proj_.dir.Write("a.txt", "alpha");
    auto e = Engine::Open(proj_.dir.Path());
    ASSERT_TRUE(e) << e.error().Message();
    eng_ = *e;
    ASSERT_TRUE(eng_->Plugins().hostLoaded());
  }
  void TearDown() override {
    if (eng_) (void)eng_->Close();
    ::unsetenv("ZAR_WORKER_EXE");
  }

  plugins::PluginJobSubmitRequest Request(int64_t units) const {
    plugins::PluginJobSubmitRequest r;
    r.PluginID = kJobsPlugin;
    r.ContentDigest = rel_.Digest;
    r.Kind = "noop";
    r.SourcePath = "a.txt";
    r.SourceSHA256 = "sha256:" + std::string(64, 'b');
    r.UnitCount = units;
    return r;
  }

  // Polls the job until it is terminal or about 30 s have passed.
  plugins::PluginJob Finished(const std::string& id) {
    plugins::PluginJob last;
    for (int i = 0; i < 3000; ++i) {
      auto job = PluginJobStatus(*eng_, Bg(), id);
      EXPECT_TRUE(job) << job.error().Message();
      if (!job) return last;
      last = *job;
      if (plugins::jobTerminal(last.State)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  plugins::runtimetest::RuntimeProject proj_;
  plugins::runtimetest::Release rel_;
  std::shared_ptr<Engine> eng_;
};

TEST_F(PluginJobsTest, RunnerStartedUnderAnEndedContextStillRunsTheJob) {
  {
    // As a request would: its context ends as soon as it has answered.
    auto req = base::WithCancel(Bg());
    StartJobRunner(*eng_, req.ctx);
    req.cancel();
  }
  auto job = PluginJobSubmit(*eng_, Bg(), Request(3));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->State, "queued");

  plugins::PluginJob done = Finished(job->ID);
  EXPECT_EQ(done.State, "completed") << done.Error;
  EXPECT_EQ(done.Progress.Completed, 3);

  // The terminal event follows the saved state; a watcher polls until it arrives.
  Result<plugins::JobWatchResult> watch;
  for (int i = 0; i < 3000; ++i) {
    watch = PluginJobWatch(*eng_, Bg(), job->ID, 0);
    ASSERT_TRUE(watch) << watch.error().Message();
    if (!watch->Events.empty() && watch->Events.back().Kind == "terminal") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch->Done);
  ASSERT_FALSE(watch->Events.empty());
  EXPECT_EQ(watch->Events.back().Kind, "terminal");
  EXPECT_EQ(watch->After, watch->Events.back().Seq + 1);

  auto list = PluginJobList(*eng_, Bg(), kJobsPlugin);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  auto cancelled = PluginJobCancel(*eng_, Bg(), job->ID);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->State, "completed");
}

TEST_F(PluginJobsTest, StoppedRunnerPutsTheWorkingJobBackInTheQueue) {
  plugins::PluginJobSubmitRequest r = Request(2);
  r.UnitDelayMs = 60000;
  StartJobRunner(*eng_, Bg());
  auto job = PluginJobSubmit(*eng_, Bg(), r);
  ASSERT_TRUE(job) << job.error().Message();
  for (int i = 0; i < 3000; ++i) {
    auto now = PluginJobStatus(*eng_, Bg(), job->ID);
    if (now && now->State == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopJobRunner(*eng_);
  auto stopped = PluginJobStatus(*eng_, Bg(), job->ID);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->State, "queued");
  WaitJobsIdle(*eng_, std::chrono::seconds(5));
}

TEST_F(PluginJobsTest, ClosingEngineRefusesSubmissionsAndStillAnswersTheRest) {
  auto first = PluginJobSubmit(*eng_, Bg(), Request(1));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(eng_->Close());

  auto refused = PluginJobSubmit(*eng_, Bg(), Request(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrClosing)) << refused.error().Message();
  StartJobRunner(*eng_, Bg());  // does nothing once closing

  auto list = PluginJobList(*eng_, Bg(), "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(PluginJobStatus(*eng_, Bg(), first->ID));
  EXPECT_TRUE(PluginJobWatch(*eng_, Bg(), first->ID, 0));
}

TEST_F(PluginJobsTest, CapabilityOperationsForwardTheHostsRefusals) {
  plugins::runtimetest::ExpectIssue(PluginCapabilityLookup(*eng_, Bg(), "no.such.slot", "a.txt"),
                                    "plugin.invalid_input", "unknown capability slot");
  plugins::runtimetest::ExpectIssue(PluginCapabilitySelect(*eng_, "", "ext:txt", kJobsPlugin), "plugin.invalid_input",
                                    "slot, accept_key, and plugin_id are required");
}

}  // namespace
}  // namespace zar::app
