// The transfer layer's FTP session against pyftpdlib on 127.0.0.1 (run as nobody): one
// control connection for a session's commands, uploads, listings and downloads, and the
// server's replies kept for the caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "../support/unprivileged.h"
#include "net/curl.h"

namespace zar::net {
namespace {

class FTPPeer {
 public:
  bool Start() {
    ::chmod(dir_.Path().c_str(), 0755);
    const std::string root = dir_ / "root";
    const std::string out = dir_ / "peer.out";
    testing::WriteFile(out, "");
    ::mkdir(root.c_str(), 0755);
    testing::GiveToNobody(dir_.Path());
    const std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/net/ftppeer/run.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), root.c_str(), "sync", "secret", nullptr};
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(testing::kNobody) != 0 || ::setuid(testing::kNobody) != 0)) {
        ::_exit(127);
      }
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::ReadFile(out);
      auto at = text.find("PORT ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 5));
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the FTP peer ended: " << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the FTP peer did not start";
    return false;
  }
  ~FTPPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string URL(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  int Port() const { return port_; }
  std::string Root() const { return dir_ / "root"; }
  std::string Log() const { return dir_ / "peer.out"; }

 private:
  testing::TempDir dir_{"zar-ftppeer-"};
  pid_t pid_ = -1;
  int port_ = 0;
};

class BytesBody final : public TransferBody {
 public:
  explicit BytesBody(std::string b) : b_(std::move(b)) {}
  Result<size_t> Read(char* out, size_t n) override {
    const size_t k = std::min(n, b_.size() - at_);
    std::memcpy(out, b_.data() + at_, k);
    at_ += k;
    return k;
  }
  Status Rewind() override {
    at_ = 0;
    return {};
  }

 private:
  std::string b_;
  size_t at_ = 0;
};

class Collect final : public TransferSink {
 public:
  Status Write(std::string_view b) override {
    got.append(b);
    return {};
  }
  std::string got;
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

  BytesBody body("hello over ftp");
  TransferRequest stor{.URL = peer_.URL("a/b.txt"), .Body = &body, .BodySize = 14};
  auto stored = (*s)->Do({}, stor);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/a/b.txt"), "hello over ftp");

  TransferRequest mlsd{.URL = peer_.URL("a/"), .ListCommand = "MLSD"};
  auto listed = (*s)->Do({}, mlsd);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->Body.find("b.txt"), std::string::npos) << listed->Body;

  Collect sink;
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
