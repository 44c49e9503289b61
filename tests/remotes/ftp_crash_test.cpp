// The FTP transport with a large file cut off part-way against pyftpdlib: the pushing
// process killed during a STOR, the server stopped during one. The key keeps its old
// whole file or none, the unfinished upload is never listed, and the next run completes.
#include <gtest/gtest.h>

#include <string>

#include "crash_cases.h"
#include "ftppeer.h"
#include "remotes/ftp/ftp.h"

namespace zar::remotes::synctest {
namespace {

class FTPCrashTest : public TransportCrashTest {
 protected:
  void SetUp() override {
    if (!havePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is missing (scripts/deps.sh)";
    ASSERT_TRUE(peer_.Start());
    SyncTest::SetUp();
    remote_ = Remote{.ID = "r1", .Provider = "ftp", .Endpoint = peer_.Endpoint(), .Bucket = "crash"};
  }
  Result<std::shared_ptr<Blob>> dial() override {
    std::shared_ptr<Blob> a = ZAR_TRY(DialFTP("sync", "secret", remote_));
    return a;
  }
  std::string bucketFolder() const override { return peer_.Root() + "/crash"; }
  void stopServer() override { peer_.Stop(); }
  // Back on a port of its own: the old one may have been taken by another process in
  // the meantime. The files are where the first server left them.
  bool restartServer() override {
    if (!peer_.Start()) return false;
    remote_.Endpoint = peer_.Endpoint();
    return true;
  }

  PyFTPPeer peer_;
};

TEST_F(FTPCrashTest, KilledPushLeavesTheOldWholeFileAndTheNextRunCompletes) { killedPushKeepsTheOldFile(); }

TEST_F(FTPCrashTest, ServerStoppedDuringAStorFailsThatFileAndTheNextPushCompletes) { serverStoppedFailsThatFile(""); }

}  // namespace
}  // namespace zar::remotes::synctest
