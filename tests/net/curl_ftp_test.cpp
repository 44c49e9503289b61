// The transfer layer's FTP session against pyftpdlib on 127.0.0.1 (run as nobody): one
// control connection for a session's commands, uploads, listings and downloads, and the
// server's replies kept for the caller.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../support/port_peer.h"
#include "../support/tempdir.h"
#include "transfer_bodies.h"
#include "net/curl.h"

namespace zar::net {
namespace {

class FTPPeer {
 public:
  bool Start() {
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir(Root().c_str(), 0755);
    testing::GiveToNobody(dir_.Path());
    return peer_.Start({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/net/ftppeer/run.py", Root(), "sync",
                        "secret"},
                       Log());
  }
  std::string URL(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(peer_.Port()) + "/" + path; }
  std::string Root() const { return dir_ / "root"; }
  std::string Log() const { return dir_ / "peer.out"; }

 private:
  testing::TempDir dir_{"zar-ftppeer-"};
  testing::PortPeer peer_;  // after dir_: stopped before its folder goes
};

class FTPSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-pyftpdlib is missing (scripts/deps.sh)";
    }
    ASSERT_TRUE(peer_.Start());
  }
  // The control connections the server has taken, from its log.
  int sessions() {
    const std::string log = testing::ReadFile(peer_.Log());
    int n = 0;
    for (size_t at = 0; (at = log.find("FTP session opened", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  FTPPeer peer_;
};

TEST_F(FTPSessionTest, CommandsTransfersAndListingsShareOneControlConnection) {
  auto s = TransferSession::Open(SessionOptions{.Username = "sync", .Password = "secret"});
  ASSERT_TRUE(s) << s.error().Message();
  TransferRequest mkd{.URL = peer_.URL(""), .Commands = {"MKD a"}, .CommandsOnly = true};
  auto made = (*s)->Do({}, mkd);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(made->Replies.back().find("257"), std::string::npos) << made->Replies.back();

  testbodies::BytesBody body("hello over ftp");
  TransferRequest stor{.URL = peer_.URL("a/b.txt"), .Body = &body, .BodySize = 14};
  auto stored = (*s)->Do({}, stor);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/a/b.txt"), "hello over ftp");

  TransferRequest mlsd{.URL = peer_.URL("a/"), .ListCommand = "MLSD"};
  auto listed = (*s)->Do({}, mlsd);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->Body.find("b.txt"), std::string::npos) << listed->Body;

  testbodies::CollectSink sink;
  TransferRequest retr{.URL = peer_.URL("a/b.txt"), .Sink = &sink};
  auto got = (*s)->Do({}, retr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sink.got, "hello over ftp");

  TransferRequest rename{.URL = peer_.URL(""), .Commands = {"RNFR a/b.txt", "RNTO a/c.txt"}, .CommandsOnly = true};
  ASSERT_TRUE((*s)->Do({}, rename));
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/a/c.txt"), "hello over ftp");

  EXPECT_EQ(sessions(), 1) << "one control connection for the session";
}

TEST_F(FTPSessionTest, RefusalsCarryTheServersReply) {
  auto wrong = TransferSession::Open(SessionOptions{.Username = "sync", .Password = "wrong"});
  ASSERT_TRUE(wrong);
  auto login = (*wrong)->Do({}, TransferRequest{.URL = peer_.URL(""), .CommandsOnly = true});
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().Message().find("530"), std::string::npos) << login.error().Message();

  auto s = TransferSession::Open(SessionOptions{.Username = "sync", .Password = "secret"});
  ASSERT_TRUE(s);
  auto missing = (*s)->Do({}, TransferRequest{.URL = peer_.URL(""), .Commands = {"DELE nothing.txt"}, .CommandsOnly = true});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("550"), std::string::npos) << missing.error().Message();
  EXPECT_NE((*s)->LastReplies().back().find("550"), std::string::npos);

  auto injected = (*s)->Do({}, TransferRequest{.URL = peer_.URL(""), .Commands = {"DELE a\r\nRMD /"}, .CommandsOnly = true});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Message(), "ftp: command contains a line break");
}

}  // namespace
}  // namespace zar::net
