// The transfer layer's limits and its ending on request: a peer that takes the
// connection and then says nothing runs into the handshake or header limit, or the
// caller's context; and a body streamed from a source reaches the peer whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/scripted_http.h"
#include "net/curl.h"
#include "transfer_bodies.h"

namespace zar::net {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and reads them without ever answering.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<TransferSession> session(TransferLimits limits) {
  auto s = TransferSession::Open(SessionOptions{.Limits = limits});
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(Transfer, SilentPeersRunIntoTheHeaderAndHandshakeLimitsOrTheContext) {
  SilentPeer peer;
  struct Case {
    const char* scheme;
    TransferLimits limits;
    bool cancel;
    std::string expect;
  };
  for (const Case& c : {Case{"http", {.Headers = 300ms, .Stall = 0ms}, false, "timeout awaiting response headers"},
                        Case{"https", {.Handshake = 300ms, .Stall = 0ms}, false, "imeout"},
                        Case{"http", {.Headers = 0ms, .Stall = 0ms}, true, "context canceled"}}) {
    auto s = session(c.limits);
    ASSERT_TRUE(s);
    auto cancelable = base::WithCancel(base::Context::Background());
    std::jthread canceller;
    if (c.cancel) canceller = std::jthread([&] {
      std::this_thread::sleep_for(300ms);
      cancelable.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    TransferRequest req;
    req.URL = peer.URL(c.scheme);
    auto r = s->Do(cancelable.ctx, req);
    ASSERT_FALSE(r) << c.expect;
    EXPECT_NE(r.error().Message().find(c.expect), std::string::npos) << r.error().Message();
    // Well before any default limit of the library's own.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << c.expect;
  }
}

TEST(Transfer, BodiesStreamOutAndSuccessfulAnswersIntoTheSink) {
  testing::ScriptedHTTP server;
  server.Answer("/up", {.Status = 200, .ContentType = "text/plain", .Body = "stored"});
  server.Answer("/err", {.Status = 403, .ContentType = "application/xml", .Body = "<Error/>"});
  auto s = session({});
  ASSERT_TRUE(s);
  testbodies::BytesBody body(std::string(3 << 20, 'z'));
  testbodies::CollectSink sink;
  TransferRequest up;
  up.Method = "PUT";
  up.URL = server.URL("/up");
  up.Body = &body;
  up.BodySize = 3 << 20;
  up.Sink = &sink;
  auto r = s->Do({}, up);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(sink.got, "stored");
  EXPECT_TRUE(r->Body.empty());
  EXPECT_EQ(server.Seen().back().Headers.Get("Content-Length"), std::to_string(3 << 20));

  // An answer that is no success keeps its body in the response, away from the sink.
  testbodies::CollectSink other;
  TransferRequest get;
  get.URL = server.URL("/err");
  get.Sink = &other;
  auto e = s->Do({}, get);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->StatusText, "Forbidden");
  EXPECT_EQ(e->Body, "<Error/>");
  EXPECT_TRUE(other.got.empty());
}

}  // namespace
}  // namespace zar::net
