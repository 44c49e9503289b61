// `zar sync push` and `zar sync pull` killed with SIGKILL part-way through a 500 MB
// file against the npm S3 server and against sshd: no local file is lost, the remote
// keeps its old whole file or none (sshd), nothing half-done is recorded or picked up
// later, and the next run completes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../remotes/s3peer.h"
#include "../remotes/sshpeer.h"
#include "../support/tempdir.h"
#include "zar_child.h"

namespace zar {
namespace {

using namespace zar::e2e;
using testing::TempDir;

constexpr int64_t kBigFile = int64_t{500} << 20;

// A project with docs/a.txt bound to the remote that add_args make.
class KilledRunTest : public ::testing::Test {
 protected:
  void bindDocs(std::vector<std::string> add_args) {
    std::filesystem::create_directories(project_ / ".zevarizov");
    add_args.insert(add_args.begin(), {"sync", "remote", "add"});
    ZarRan added = runZar(project_, logs_, add_args);
    ASSERT_EQ(added.code, 0) << added.err;
    std::filesystem::create_directories(project_ / "docs");
    testing::WriteFile(project_ / "docs/a.txt", "small");
    ZarRan bound = runZar(project_, logs_, {"sync", "bind", firstWord(added.out), "docs"});
    ASSERT_EQ(bound.code, 0) << bound.err;
    binding_ = firstWord(bound.out);
  }

  TempDir project_{"zar-killed-"};
  TempDir logs_{"zar-killed-logs-"};
  std::string binding_;
};

class SyncKilledTest : public KilledRunTest {
 protected:
  void SetUp() override {
    if (!remotes::s3test::s3rverAvailable()) GTEST_SKIP() << "node or the npm S3 server is missing (scripts/deps.sh)";
    ASSERT_TRUE(peer_.Start());
    bindDocs({"--name", "s3", "--endpoint", "http://" + peer_.Endpoint(), "--bucket", "killed", "--path-style",
              "--access-key", remotes::s3test::kAccessKey, "--secret-key", remotes::s3test::kSecretKey});
  }

  remotes::s3test::S3Peer peer_;
};

TEST_F(SyncKilledTest, KilledPushLosesNothingAndTheNextPushCompletes) {
  makeHoles(project_ / "docs/big.bin", kBigFile);
  // Past the first pass over the file (its hash) and half-way through the upload.
  ASSERT_TRUE(killAfter(project_, logs_, {"sync", "push", binding_}, "rchar", kBigFile + kBigFile / 2))
      << "the push ended before it could be killed";
  EXPECT_EQ(std::filesystem::file_size(project_ / "docs/big.bin"), static_cast<uintmax_t>(kBigFile));
  EXPECT_EQ(namesIn(project_ / "docs"), (std::vector<std::string>{"a.txt", "big.bin"}));
  // The killed file has no record: the status lists only what was confirmed.
  ZarRan status = runZar(project_, logs_, {"sync", "status"});
  EXPECT_EQ(status.out.find("object  docs/big.bin"), std::string::npos) << status.out;

  ZarRan next = runZar(project_, logs_, {"sync", "push", binding_});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out.substr(0, 10), "uploaded 1") << next.out;
  status = runZar(project_, logs_, {"sync", "status"});
  EXPECT_NE(status.out.find("object  docs/big.bin  big.bin  500 MB"), std::string::npos) << status.out;
}

TEST_F(SyncKilledTest, KilledPullLeavesTheOldWholeFileAndTheNextPullCompletes) {
  testing::WriteFile(project_ / "docs/big.bin", "old");
  ZarRan pushed = runZar(project_, logs_, {"sync", "push", binding_});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  // The remote's copy becomes 500 MB; the local file is then changed back.
  makeHoles(project_ / "docs/big.bin", kBigFile);
  ZarRan bigger = runZar(project_, logs_, {"sync", "push", binding_});
  ASSERT_EQ(bigger.code, 0) << bigger.err;
  testing::WriteFile(project_ / "docs/big.bin", "old");
  // The stored record does not vouch for the local "old" file, so the pull replaces it;
  // it is killed half-way through writing the download.
  ASSERT_TRUE(killAfter(project_, logs_, {"sync", "pull", binding_}, "wchar", kBigFile / 2))
      << "the pull ended before it could be killed: " << testing::ReadFile(logs_ / "err.txt");
  EXPECT_EQ(testing::ReadFile(project_ / "docs/big.bin"), "old");

  // The local "old" is kept as a saved version before the remote copy replaces it.
  ZarRan next = runZar(project_, logs_, {"sync", "pull", binding_});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out.rfind("downloaded 1  skipped 1\nkept the local version of docs/big.bin as trash item ", 0), 0u)
      << next.out;
  EXPECT_EQ(std::filesystem::file_size(project_ / "docs/big.bin"), static_cast<uintmax_t>(kBigFile));
  // What the killed pull was writing is gone with the next run: the folder holds what
  // the remote holds.
  for (const std::string& name : namesIn(project_ / "docs")) {
    EXPECT_TRUE(name == "a.txt" || name == "big.bin") << name;
  }
  ZarRan again = runZar(project_, logs_, {"sync", "push", binding_});
  EXPECT_EQ(again.out, "uploaded 0  skipped 2\n") << again.err;
  ZarRan status = runZar(project_, logs_, {"sync", "status"});
  EXPECT_EQ(status.out.find(".zar-sync-"), std::string::npos) << status.out;
}

// The child finds the peer's host key in the known_hosts of the HOME it is given.
class SyncKilledSFTPTest : public KilledRunTest {
 protected:
  void SetUp() override {
    if (!remotes::synctest::haveSSHD()) GTEST_SKIP() << "openssh-server or openssh-client is missing";
    ASSERT_TRUE(side_.Start());
    bindDocs({"--name", "ssh", "--provider", "sftp", "--endpoint", side_.peer.Endpoint(), "--bucket", "killed",
              "--username", side_.peer.User(), "--auth", "key", "--identity-file", side_.key});
  }

  remotes::synctest::SFTPServerSide side_;
};

TEST_F(SyncKilledSFTPTest, KilledPushKeepsTheOldWholeFileAndTheNextPushCompletes) {
  const std::string remote_file = side_.peer.Root() + "/killed/big.bin";
  testing::WriteFile(project_ / "docs/big.bin", "old");
  ZarRan first = runZar(project_, logs_, {"sync", "push", binding_});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(testing::ReadFile(remote_file), "old") << first.out;
  makeHoles(project_ / "docs/big.bin", kBigFile);
  // A file of another size is uploaded without being hashed first: one pass over it.
  ASSERT_TRUE(killAfter(project_, logs_, {"sync", "push", binding_}, "rchar", kBigFile / 2))
      << "the push ended before it could be killed: " << testing::ReadFile(logs_ / "err.txt");
  EXPECT_EQ(std::filesystem::file_size(remote_file), 3u);
  EXPECT_EQ(testing::ReadFile(remote_file), "old");
  EXPECT_EQ(std::filesystem::file_size(project_ / "docs/big.bin"), static_cast<uintmax_t>(kBigFile));

  ZarRan next = runZar(project_, logs_, {"sync", "push", binding_});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "uploaded 1  skipped 1\n");
  EXPECT_EQ(std::filesystem::file_size(remote_file), static_cast<uintmax_t>(kBigFile));
  ZarRan status = runZar(project_, logs_, {"sync", "status"});
  EXPECT_EQ(status.out.find(".zar-sync-"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace zar
