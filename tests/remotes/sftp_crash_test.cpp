// The SFTP transport with a large file cut off part-way against sshd: the pushing
// process killed during an upload, the server stopped during one. The key keeps its old
// whole file or none, the unfinished upload is never listed, and the next run completes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "remotes/contenthash.h"
#include "remotes/sftp/sftp.h"
#include "sshpeer.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

class SFTPCrashTest : public SyncTest {
 protected:
  void SetUp() override {
    if (!haveSSHD()) GTEST_SKIP() << "openssh-server or openssh-client is missing (scripts/deps.sh)";
    ASSERT_TRUE(peer_.Start());
    SyncTest::SetUp();
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("HOME", homeDir_.Path().c_str(), 1);
    ::mkdir((homeDir_ / ".ssh").c_str(), 0700);
    testing::WriteFile(homeDir_ / ".ssh/known_hosts", peer_.KnownHostsLine());
    key_ = makeKey(keys_, "id_ed25519", "ed25519", false, "");
    peer_.Authorize(key_ + ".pub");
    cred_ = {.Username = peer_.User(), .AuthMode = "key", .IdentityFile = key_};
    remote_ = Remote{.ID = "r1", .Provider = "sftp", .Endpoint = peer_.Endpoint(), .Bucket = "crash"};
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) {
      if (home_) {
        ::setenv("HOME", home_->c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
    SyncTest::TearDown();
  }
  std::shared_ptr<SFTP> sftp() {
    auto a = DialSFTP(remote_, cred_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<ListedObject> listed() {
    auto l = sftp()->List({}, "", "site");
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<ListedObject>{});
  }
  bool leftoverOnServer() {
    return std::system(("test -n \"$(find " + peer_.Root() + " -name '.zar-sync-*')\"").c_str()) == 0;
  }

  SSHPeer peer_;
  testing::TempDir homeDir_{"zar-sftp-home-"};
  testing::TempDir keys_{"zar-sftp-keys-"};
  std::string key_;
  config::SyncCredential cred_;
  std::optional<std::string> home_;
  bool ready_ = false;
};

TEST_F(SFTPCrashTest, KilledPushLeavesTheOldWholeFileAndTheNextRunCompletes) {
  {
    auto a = sftp();
    ASSERT_TRUE(a);
    BytesReader old("old");
    ASSERT_TRUE(a->Put({}, "", "site/big.bin", old, 3, {}));
  }
  project_.Write("docs/a.txt", "a");
  makeBig(project_.Path("docs/big.bin"), kBig);
  closeStore();
  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto a = DialSFTP(remote_, cred_);
    if (!store || !a) ::_exit(10);
    KillPoint kill(**a, reached);
    (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/crash/site/big.bin"), "old");
  EXPECT_TRUE(leftoverOnServer()) << "the killed upload went to a temporary file";
  for (const ListedObject& o : listed()) EXPECT_EQ(o.Key.find(".zar-sync-"), std::string::npos) << o.Key;
  openStore();
  for (const Object& o : objects(binding_)) EXPECT_NE(o.Path, "docs/big.bin");

  auto next = push(*sftp(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  const auto after = listed();
  ASSERT_EQ(after.size(), 2u);
  for (const ListedObject& o : after) {
    if (o.Key == "site/big.bin") EXPECT_EQ(o.Size, kBig);
  }
  EXPECT_EQ(sizeOf(peer_.Root() + "/crash/site/big.bin"), kBig);
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ETag,
            hashFile(project_.Path("docs/big.bin"), "md5").value());
}

TEST_F(SFTPCrashTest, ServerStoppedDuringAnUploadFailsThatFileAndTheNextPushCompletes) {
  project_.Write("docs/a.txt", "small, before the big one");
  makeBig(project_.Path("docs/big.bin"), kBig);
  auto a = sftp();
  ASSERT_TRUE(a);
  KillPoint cut(*a, [&] { peer_.Stop(); });
  auto out = push(cut, binding_);
  ASSERT_FALSE(out.status) << "the push went through although its server was stopped";
  EXPECT_TRUE(errText(out.status).find("ssh") != std::string::npos) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 1);
  auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");
  EXPECT_NE(sizeOf(peer_.Root() + "/crash/site/big.bin"), kBig);
  (void)CloserOf(*a)->Close();

  ASSERT_TRUE(peer_.Start(peer_.Port()));
  auto next = push(*sftp(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  EXPECT_EQ(next.result.Skipped, 1);
  EXPECT_EQ(sizeOf(peer_.Root() + "/crash/site/big.bin"), kBig);

  testing::TempDir other("zar-sync-other-");
  auto b = sftp();
  auto pulled = pullIntoNew(other, *b, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(sizeOf(other.Path("docs/big.bin")), kBig);
}

}  // namespace
}  // namespace zar::remotes::synctest
