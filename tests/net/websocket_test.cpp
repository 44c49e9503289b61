#include "net/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/recorder.h"
#include "net/router.h"
#include "net/server.h"
#include "testclient.h"

namespace zar::net {
namespace {

using namespace std::chrono_literals;
using testing::Client;

std::string Handshake(const std::string& path, const std::string& extra = "") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = std::make_shared<Mux>();
    // Echoes each message until the peer goes; "ping" makes the server ping, "bye" closes.
    ASSERT_TRUE(mux->Handle("GET /ws", [](ResponseWriter& w, Request& r) {
      UpgradeOptions opts;
      opts.ReadLimit = 1024;
      auto ws = UpgradeWebSocket(w, r, opts);
      if (!ws) return;
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) break;
        if (*msg == "ping") {
          EXPECT_TRUE((*ws)->Ping("p1", 2s));
        } else if (*msg == "bye") {
          EXPECT_TRUE((*ws)->Close(1000, "done", 2s));
          break;
        } else {
          EXPECT_TRUE((*ws)->WriteText("echo:" + *msg, 2s));
        }
      }
    }));
    server_ = std::make_unique<Server>([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Close();
    serving_ = {};
    server_.reset();
  }
  std::unique_ptr<Server> server_;
  std::jthread serving_;
};

TEST_F(WebSocketTest, EchoesPingsAndCloses) {
  Client c(server_->Addr());
  c.Send(Handshake("/ws"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101);
  EXPECT_EQ(reply->Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  c.SendFrame(1, "hello");
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 1);
  EXPECT_EQ(f->second, "echo:hello");
  c.SendFrame(9, "client-ping");  // answered by the library inside Read
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 10);
  EXPECT_EQ(f->second, "client-ping");
  c.SendFrame(1, "ping");
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 9);
  EXPECT_EQ(f->second, "p1");
  c.SendFrame(1, "bye");
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 8);
  EXPECT_EQ(f->second.substr(2), "done");
  c.SendFrame(8, f->second.substr(0, 2));
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(WebSocketTest, OversizedMessageEndsTheConnection) {
  Client c(server_->Addr());
  c.Send(Handshake("/ws"));
  ASSERT_EQ(c.Read()->status, 101);
  c.SendFrame(1, std::string(1025, 'x'));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 8);
  EXPECT_EQ(static_cast<unsigned char>(f->second[0]) << 8 | static_cast<unsigned char>(f->second[1]), 1009);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(WebSocketTest, RefusesBadHandshakes) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Handshake("/ws", "Origin: http://evil.example\r\n"), 403},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: x\r\n\r\n",
       400},
  };
  for (const Case& k : cases) {
    Client c(server_->Addr());
    c.Send(k.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.request;
  }
  Client same(server_->Addr());
  same.Send(Handshake("/ws", "Origin: http://127.0.0.1\r\n"));
  EXPECT_EQ(same.Read()->status, 101);
  // A writer that is not a server connection cannot be upgraded.
  auto req = NewRequest("GET", "/ws");
  req->Headers.Set("Connection", "Upgrade");
  req->Headers.Set("Upgrade", "websocket");
  req->Headers.Set("Sec-WebSocket-Version", "13");
  req->Headers.Set("Sec-WebSocket-Key", "x");
  Recorder w;
  EXPECT_FALSE(UpgradeWebSocket(w, *req));
  EXPECT_EQ(w.Code(), 500);
}

}  // namespace
}  // namespace zar::net
