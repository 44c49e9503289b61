// The FTP transport with a large file cut off part-way against pyftpdlib: the pushing
// process killed during a STOR, the server stopped during one. The key keeps its old
// whole file or none, the unfinished upload is never listed, and the next run completes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "ftppeer.h"
#include "remotes/contenthash.h"
#include "remotes/ftp/ftp.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

class FTPCrashTest : public SyncTest {
 protected:
  void SetUp() override {
    if (!havePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is missing (scripts/deps.sh)";
    ASSERT_TRUE(peer_.Start());
    SyncTest::SetUp();
    remote_ = Remote{.ID = "r1", .Provider = "ftp", .Endpoint = peer_.Endpoint(), .Bucket = "crash"};
  }
  std::shared_ptr<FTP> ftp() {
    auto a = DialFTP("sync", "secret", remote_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<ListedObject> listed() {
    auto l = ftp()->List({}, "", "site");
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<ListedObject>{});
  }
  bool leftoverOnServer() {
    return std::system(("test -n \"$(find " + peer_.Root() + " -name '.zar-sync-*')\"").c_str()) == 0;
  }

  PyFTPPeer peer_;
};

TEST_F(FTPCrashTest, KilledPushLeavesTheOldWholeFileAndTheNextRunCompletes) {
  {
    auto a = ftp();
    BytesReader old("old");
    ASSERT_TRUE(a->Put({}, "", "site/big.bin", old, 3, {}));
  }
  project_.Write("docs/a.txt", "a");
  makeBig(project_.Path("docs/big.bin"), kBig);
  closeStore();
  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto a = DialFTP("sync", "secret", remote_);
    if (!store || !a) ::_exit(10);
    KillPoint kill(**a, reached);
    (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/crash/site/big.bin"), "old");
  EXPECT_TRUE(leftoverOnServer()) << "the killed upload went to a temporary file";
  for (const ListedObject& o : listed()) EXPECT_FALSE(o.Key.find(".zar-sync-") != std::string::npos) << o.Key;
  openStore();
  for (const Object& o : objects(binding_)) EXPECT_NE(o.Path, "docs/big.bin");

  auto next = push(*ftp(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  const auto after = listed();
  ASSERT_EQ(after.size(), 2u);
  for (const ListedObject& o : after) {
    if (o.Key == "site/big.bin") EXPECT_EQ(o.Size, kBig);
  }
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ETag, hashFile(project_.Path("docs/big.bin"), "md5").value());
}

TEST_F(FTPCrashTest, ServerStoppedDuringAStorFailsThatFileAndTheNextPushCompletes) {
  project_.Write("docs/a.txt", "small, before the big one");
  makeBig(project_.Path("docs/big.bin"), kBig);
  auto a = ftp();
  KillPoint cut(*a, [&] { peer_.Stop(); });
  auto out = push(cut, binding_);
  ASSERT_FALSE(out.status) << "the push went through although its server was stopped";
  EXPECT_EQ(out.result.Uploaded, 1);
  auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");

  ASSERT_TRUE(peer_.Start(peer_.Port()));
  auto next = push(*ftp(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  EXPECT_EQ(next.result.Skipped, 1);
  EXPECT_EQ(sizeOf(peer_.Root() + "/crash/site/big.bin"), kBig);
}

}  // namespace
}  // namespace zar::remotes::synctest
