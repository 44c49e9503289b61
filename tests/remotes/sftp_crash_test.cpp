// The SFTP transport with a large file cut off part-way against sshd: the pushing
// process killed during an upload, the server stopped during one. The key keeps its old
// whole file or none, the unfinished upload is never listed, and the next run completes.
#include <gtest/gtest.h>

#include <string>

#include "crash_cases.h"
#include "remotes/sftp/sftp.h"
#include "sshpeer.h"

namespace zar::remotes::synctest {
namespace {

class SFTPCrashTest : public TransportCrashTest {
 protected:
  void SetUp() override {
    if (!haveSSHD()) GTEST_SKIP() << "openssh-server or openssh-client is missing (scripts/deps.sh)";
    ASSERT_TRUE(side_.Start());
    SyncTest::SetUp();
    cred_ = {.Username = peer_.User(), .AuthMode = "key", .IdentityFile = side_.key};
    remote_ = Remote{.ID = "r1", .Provider = "sftp", .Endpoint = peer_.Endpoint(), .Bucket = "crash"};
  }
  Result<std::shared_ptr<Blob>> dial() override {
    std::shared_ptr<Blob> a = ZAR_TRY(DialSFTP(remote_, cred_));
    return a;
  }
  std::string bucketFolder() const override { return peer_.Root() + "/crash"; }
  void stopServer() override { peer_.Stop(); }
  // Back on a port of its own, as the other crash tests do: the old one may have been
  // taken by another process in the meantime. The client trusts the same key there.
  bool restartServer() override {
    if (!peer_.Start()) return false;
    const std::string known = side_.home->KnownHosts();
    testing::WriteFile(known, testing::ReadFile(known) + peer_.KnownHostsLine());
    remote_.Endpoint = peer_.Endpoint();
    return true;
  }

  SFTPServerSide side_;
  SSHPeer& peer_ = side_.peer;
  config::SyncCredential cred_;
};

TEST_F(SFTPCrashTest, KilledPushLeavesTheOldWholeFileAndTheNextRunCompletes) { killedPushKeepsTheOldFile(); }

TEST_F(SFTPCrashTest, ServerStoppedDuringAnUploadFailsThatFileAndTheNextPushCompletes) {
  serverStoppedFailsThatFile("ssh");
  // The whole file reads back, through reads kept in flight.
  testing::TempDir other("zar-sync-other-");
  auto a = adapter();
  ASSERT_TRUE(a);
  auto pulled = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(sizeOf(other.Path("docs/big.bin")), kBig);
}

}  // namespace
}  // namespace zar::remotes::synctest
