// The middleware chain on a real connection: the rebinding check sees the Host
// header as sent, and a WebSocket upgrade passes the status recorders as 101.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_engine.h"
#include "net/server.h"
#include "net/websocket.h"
#include "server/server.h"
#include "server/status_writer.h"

namespace zar::server {
namespace {

using testing::FakeEngine;

// Sends request on a fresh connection and returns the reply: its header block and
// as many body bytes as its Content-Length declares (5 s at most).
std::string roundTrip(const std::string& addr, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  auto complete = [&out] {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = out.find("Content-Length: ");
    size_t want = cl < end ? std::stoul(out.substr(cl + 16)) : 0;
    return out.size() >= end + 4 + want;
  };
  while (!complete()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::Options o;
    o.Engine = eng_;
    srv_ = std::make_unique<Server>(std::move(o));
    net::Handler routes = [this](net::ResponseWriter& w, net::Request& r) {
      if (r.Path != "/ws") return (void)w.Write("ok");
      net::UpgradeOptions opts;
      opts.CheckOrigin = [this](const net::Request& req) { return srv_->validOrigin(req); };
      auto ws = net::UpgradeWebSocket(w, r, opts);
      if (ws) (*ws)->Abort();
    };
    net::Handler chain = srv_->chain(routes);
    http_ = std::make_unique<net::Server>([this, chain](net::ResponseWriter& w, net::Request& r) {
      statusWriter sw(w);
      chain(sw, r);
      last_status_ = sw.status();
      last_status_.notify_all();
    });
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    http_->Close();
    serving_ = {};
  }

  std::shared_ptr<FakeEngine> eng_ = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> srv_;
  std::unique_ptr<net::Server> http_;
  std::jthread serving_;
  std::atomic<int> last_status_{0};
};

TEST_F(Wire, HostHeaderDecidesRebinding) {
  std::string addr = http_->Addr();
  std::string good = roundTrip(addr, "GET /x HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(base::HasPrefix(good, "HTTP/1.1 200")) << good;
  EXPECT_NE(good.find("X-Frame-Options: DENY"), std::string::npos) << good;
  std::string rebound =
      roundTrip(addr, "GET /x HTTP/1.1\r\nHost: attacker.example:" + addr.substr(addr.rfind(':') + 1) +
                         "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(base::HasPrefix(rebound, "HTTP/1.1 421")) << rebound;
  EXPECT_NE(rebound.find("invalid host\n"), std::string::npos) << rebound;
}

TEST_F(Wire, WebSocketUpgradeIsRecordedAs101AndChecksTheOrigin) {
  std::string addr = http_->Addr();
  auto handshake = [&](const std::string& origin) {
    return "GET /ws HTTP/1.1\r\nHost: " + addr +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
           origin + "\r\n\r\n";
  };
  std::string up = roundTrip(addr, handshake("http://" + addr));
  EXPECT_TRUE(base::HasPrefix(up, "HTTP/1.1 101")) << up;
  // The client may see the reply before the handler has returned.
  last_status_.wait(0);
  EXPECT_EQ(last_status_.load(), 101);
  std::string refused = roundTrip(addr, handshake("http://evil.example"));
  EXPECT_TRUE(base::HasPrefix(refused, "HTTP/1.1 403")) << refused;
  EXPECT_TRUE(eng_->Events().empty());  // neither is a server error
}

}  // namespace
}  // namespace zar::server
