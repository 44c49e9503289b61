// Push and pull killed part-way through a large file, and a push whose remote folder
// turns read-only part-way: what the remote, the project and the store hold afterwards,
// and that the next run completes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "../support/unprivileged.h"
#include "remotes/contenthash.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

using SyncCrashTest = SyncTest;

TEST_F(SyncCrashTest, KilledPushLeavesTheRemoteWholeAndTheNextRunCompletes) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/big.bin", "old");
  ASSERT_TRUE(push(*folder(), binding_).status.has_value());
  project_.Write("docs/0.txt", "new, finished before the big file");
  makeBig(project_.Path("docs/big.bin"), kBig);
  closeStore();

  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto f = OpenFolder(project_.Path(), remote_);
    if (!store || !f) ::_exit(10);
    KillPoint kill(**f, reached);
    (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

  EXPECT_EQ(testing::ReadFile(remoteDir_ / "site/big.bin"), "old");
  openStore();
  const auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Path, "docs/0.txt");
  EXPECT_EQ(recs[2].Path, "docs/big.bin");
  EXPECT_EQ(recs[2].ContentHash, base::Md5Hex("old")) << "the killed upload left no record";
  // The killed put's temporary file is no object of the remote.
  auto listed = folder()->List({}, "", "site");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u);

  auto next = push(*folder(), binding_);
  ASSERT_TRUE(next.status.has_value()) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  EXPECT_EQ(sizeOf(remoteDir_ / "site/big.bin"), kBig);
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ContentHash,
            hashFile(project_.Path("docs/big.bin"), "md5").value());
}

TEST_F(SyncCrashTest, KilledPullLeavesTheLocalFileWholeAndTheNextRunCompletes) {
  remoteDir_.Write("site/big.bin", "old");
  ASSERT_TRUE(pull(*folder(), binding_).status.has_value());
  remoteDir_.Write("site/0.txt", "zero");
  makeBig(remoteDir_ / "site/big.bin", kBig);
  closeStore();

  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto f = OpenFolder(project_.Path(), remote_);
    if (!store || !f) ::_exit(10);
    KillPoint kill(**f, reached);
    (void)PullReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

  EXPECT_EQ(testing::ReadFile(project_.Path("docs/big.bin")), "old");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/0.txt")), "zero");
  openStore();
  const auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Path, "docs/0.txt");
  EXPECT_EQ(recs[1].ContentHash, base::Md5Hex("old")) << "the killed download left no record";
  // Nor does its temporary file count as a project file to push.
  auto bound = collectBoundFiles(project_.Path(), binding_);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->size(), 2u);

  size_t leftovers = 0;
  const std::vector<std::string> before = base::ReadDirNames(project_.Path("docs")).value();
  for (const std::string& n : before) leftovers += isSyncTemp(n);
  EXPECT_EQ(leftovers, 1u) << "the killed download left its temporary file";
  // A temporary file of a run still going (this process's, locked) is left alone.
  auto running = SyncTempFile::Create(project_.Path("docs"));
  ASSERT_TRUE(running) << running.error().Message();

  auto next = pull(*folder(), binding_);
  ASSERT_TRUE(next.status.has_value()) << errText(next.status);
  EXPECT_EQ(next.result.Downloaded, 1);
  EXPECT_EQ(next.result.Skipped, 1);
  EXPECT_EQ(sizeOf(project_.Path("docs/big.bin")), kBig);
  // The killed run's leftover is gone: the folder holds what the remote holds.
  std::vector<std::string> names = base::ReadDirNames(project_.Path("docs")).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{running->Name(), "0.txt", "big.bin"}));
}

TEST_F(SyncCrashTest, RemoteTurningReadOnlyKeepsTheFilesBeforeIt) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/b.txt", "b");
  project_.Write("docs/c.txt", "c");
  closeStore();
  testing::GiveToNobody(project_.Path());
  testing::GiveToNobody(remoteDir_.Path());
  const std::string site = remoteDir_ / "site";

  // Root writes through any mode: the push runs as an ordinary user.
  auto probe = testing::RunAsNobody([&](std::string& text) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto f = OpenFolder(project_.Path(), remote_);
    if (!store || !f) return 10;
    Recording rec(**f);
    rec.afterPut = [&](size_t n) {
      if (n == 1) ::chmod(site.c_str(), 0555);
    };
    auto out = PushReport({}, **store, project_.Path(), rec, {}, binding_, remote_);
    text = std::to_string(out.result.Uploaded) + "|" + std::to_string(out.result.Objects.size()) + "|" +
           errText(out.status);
    return 0;
  });
  ::chmod(site.c_str(), 0755);
  ASSERT_EQ(probe.code, 0) << probe.text;
  EXPECT_TRUE(probe.text.starts_with("1|1|")) << probe.text;
  EXPECT_NE(probe.text.find("permission denied"), std::string::npos) << probe.text;

  openStore();
  const auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");
  EXPECT_EQ(base::ReadDirNames(site).value(), (std::vector<std::string>{"a.txt"}));
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_EQ(testing::ReadFile(project_.Path(std::string("docs/") + n + ".txt")), n);
  }
}

}  // namespace
}  // namespace zar::remotes::synctest
