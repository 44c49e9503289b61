// The dial policy of remote sync, alone and as the transfer layer applies it: every
// address a name resolves to is checked before anything is dialled, redirects are
// answers, and connections are kept between the requests of one session. Names are
// resolved by the test seam and dials go to a loopback server, so no packet leaves
// the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../support/scripted_http.h"
#include "net/curl.h"
#include "net/dialpolicy.h"
#include "net/testseam/testseam.h"

namespace zar::net {
namespace {

TEST(DialPolicy, RefusesLinkLocalMetadataAndNonUnicastAddresses) {
  for (const char* ip : {"169.254.169.254", "169.254.0.1", "fe80::1", "fd00:ec2::254", "::ffff:169.254.169.254",
                         "0.0.0.0", "::", "224.0.0.1", "255.255.255.255", "ff02::1", "not an address"}) {
    EXPECT_TRUE(DialRefused(ip)) << ip;
  }
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.1", "192.168.1.20", "fd00::1", "93.184.216.34",
                         "2606:2800:220:1:248:1893:25c8:1946", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(DialRefused(ip)) << ip;
  }
  auto st = CheckDialAddress("169.254.169.254");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid remote endpoint: address 169.254.169.254 is not allowed");
  EXPECT_TRUE(st.error().Is(ErrInvalidEndpoint));
}

// A socket connected to 127.0.0.1:port.
Result<int> connectLoopback(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Fail("connect");
  }
  return fd;
}

// Installs a seam that resolves every name to the given addresses and sends every dial
// to the loopback server, remembering the address each dial asked for.
class SessionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Answer("/ok", {.Status = 200, .ContentType = "text/plain", .Body = "fine"});
    server_.Answer("/moved", {.Status = 302, .Location = server_.URL("/ok")});
  }
  void TearDown() override { testseam::Reset(); }

  void resolveTo(std::vector<std::string> ips) {
    TestDialSeam seam;
    seam.Resolve = [ips](std::string_view) -> Result<std::vector<std::string>> { return ips; };
    seam.Dial = [this](std::string_view ip, std::string_view) -> Result<int> {
      {
        std::lock_guard lock(mu_);
        dials_.emplace_back(ip);
      }
      return connectLoopback(server_.Port());
    };
    testseam::Install(std::move(seam));
  }
  std::vector<std::string> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  Result<TransferResponse> get(TransferSession& s, const std::string& url) {
    TransferRequest req;
    req.URL = url;
    return s.Do(base::Context::Background(), req);
  }

  testing::ScriptedHTTP server_;
  std::mutex mu_;
  std::vector<std::string> dials_;
};

TEST_F(SessionPolicyTest, NameResolvingToARefusedAddressIsRefusedBeforeAnyDial) {
  struct Case {
    std::vector<std::string> ips;
    std::string refused;
  };
  for (const Case& c : {Case{{"169.254.169.254"}, "169.254.169.254"}, Case{{"10.0.0.1", "fe80::1"}, "fe80::1"},
                        Case{{"::ffff:169.254.169.254"}, "::ffff:169.254.169.254"}}) {
    resolveTo(c.ips);
    auto s = TransferSession::Open();
    ASSERT_TRUE(s) << s.error().Message();
    auto r = get(**s, "http://metadata.test:" + server_.Port() + "/ok");
    ASSERT_FALSE(r) << c.refused;
    EXPECT_EQ(r.error().Message(), "invalid remote endpoint: address " + c.refused + " is not allowed");
    EXPECT_TRUE(r.error().Is(ErrInvalidEndpoint));
  }
  EXPECT_TRUE(dials().empty());
}

TEST_F(SessionPolicyTest, AddressLiteralsAreCheckedToo) {
  resolveTo({"127.0.0.1"});
  auto s = TransferSession::Open();
  ASSERT_TRUE(s);
  for (const char* url : {"http://169.254.169.254/latest/meta-data/", "http://[fe80::1]:9000/", "http://0.0.0.0/"}) {
    auto r = get(**s, url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrInvalidEndpoint)) << r.error().Message();
  }
  EXPECT_TRUE(dials().empty());
}

TEST_F(SessionPolicyTest, AllowedAddressesAreDialled) {
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.1", "93.184.216.34"}) {
    resolveTo({ip});
    auto s = TransferSession::Open();
    ASSERT_TRUE(s);
    auto r = get(**s, "http://store.test:" + server_.Port() + "/ok");
    ASSERT_TRUE(r) << ip << ": " << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "fine");
  }
  EXPECT_EQ(dials(), (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.1", "93.184.216.34"}));
}

TEST_F(SessionPolicyTest, RedirectIsTheAnswerAndConnectionsAreReused) {
  resolveTo({"127.0.0.1"});
  auto s = TransferSession::Open();
  ASSERT_TRUE(s);
  auto r = get(**s, "http://store.test:" + server_.Port() + "/moved");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->StatusText, "Found");
  EXPECT_EQ(r->Headers.Get("Location"), server_.URL("/ok"));
  for (int i = 0; i < 5; ++i) {
    auto again = get(**s, "http://store.test:" + server_.Port() + "/ok");
    ASSERT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(server_.Seen().size(), 6u) << "the redirect was not followed";
  EXPECT_EQ(dials().size(), 1u) << "one connection for the session's requests";
}

}  // namespace
}  // namespace zar::net
