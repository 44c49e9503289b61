// The client WebSocket against a WebSocket server of another make: the npm `ws` server
// of tests/net/wspeer in node, on 127.0.0.1. It refuses unmasked or malformed client
// frames, so every echo is also a check of the client's framing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/websocket.h"

namespace zar::net {
namespace {

using namespace std::chrono_literals;

// One peer for the whole suite: node takes seconds to start on a busy machine.
class WsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = std::string(ZAR_SOURCE_DIR) + "/tests/net/wspeer";
    if (!std::filesystem::exists(dir + "/node_modules/ws")) return;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = dir + "/peer.mjs";
      ::execlp("node", "node", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = "";
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = line;
    std::fclose(f);
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  static void TearDownTestSuite() {
    if (stdin_ >= 0) ::close(stdin_);  // the peer ends with its input
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override {
    ASSERT_FALSE(port_.empty()) << "the ws peer did not start (is it installed? run scripts/deps.sh)";
  }

  std::unique_ptr<WebSocket> dial(const std::string& path, DialOptions opts = {}) {
    auto ws = DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + port_ + path, opts);
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline std::string port_;
};

TEST_F(WsPeerTest, EchoesEveryLengthEncoding) {
  auto ws = dial("/echo");
  ASSERT_TRUE(ws);
  // Across the 7-bit, 16-bit and 64-bit length forms and their edges.
  for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{300000}}) {
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ws->WriteText(text, 5s));
    auto back = ws->Read(5s);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, text);
    EXPECT_FALSE(ws->LastWasBinary());
  }
  EXPECT_TRUE(ws->Close(1000, "done", 5s));
  auto later = dial("/lastclose");
  ASSERT_TRUE(later);
  auto code = later->Read(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "1000");
}

TEST_F(WsPeerTest, SendsTheCallersHeaders) {
  DialOptions opts;
  opts.Headers.Set("X-Token", "t-1");
  opts.Headers.Set("Sec-WebSocket-Key", "forged");  // the client's own stays
  auto ws = dial("/headers", opts);
  ASSERT_TRUE(ws);
  auto m = ws->Read(5s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, R"({"token":"t-1","host":"127.0.0.1:)" + port_ + R"("})");
}

TEST_F(WsPeerTest, FragmentedAndBinaryMessagesArriveWhole) {
  auto ws = dial("/fragments");
  ASSERT_TRUE(ws);
  auto text = ws->Read(5s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "fragmented text");
  EXPECT_FALSE(ws->LastWasBinary());
  auto bin = ws->Read(5s);
  ASSERT_TRUE(bin) << bin.error().Message();
  EXPECT_EQ(*bin, std::string("\x00\x01\x02\xff", 4));
  EXPECT_TRUE(ws->LastWasBinary());
}

TEST_F(WsPeerTest, AnswersThePeersPingWithItsPayload) {
  auto ws = dial("/ping");
  ASSERT_TRUE(ws);
  auto m = ws->Read(5s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, "pong:are-you-there");
  // Our own ping is answered by the peer too; the answer is read past silently.
  EXPECT_TRUE(ws->Ping("x", 5s));
}

TEST_F(WsPeerTest, PeerCloseCarriesItsCode) {
  auto ws = dial("/close");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->CloseCode(), 0);
  auto m = ws->Read(5s);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrWebSocketClosed)) << m.error().Message();
  EXPECT_EQ(ws->CloseCode(), 4001);
  EXPECT_FALSE(ws->WriteText("after close", 1s));
  // The client echoed the code in its closing frame.
  auto later = dial("/lastclose");
  ASSERT_TRUE(later);
  auto code = later->Read(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "4001");
}

TEST_F(WsPeerTest, OversizedMessageIsRefusedWith1009) {
  DialOptions opts;
  opts.ReadLimit = 1 << 20;
  auto ws = dial("/big", opts);
  ASSERT_TRUE(ws);
  auto m = ws->Read(5s);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
  auto later = dial("/lastclose");
  ASSERT_TRUE(later);
  auto code = later->Read(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "1009");
}

TEST_F(WsPeerTest, RefusedHandshakesAndBadURLs) {
  for (const char* url : {"http://127.0.0.1:1/", "ws:///nohost"}) {
    EXPECT_FALSE(DialWebSocket(base::Context::Background(), url)) << url;
  }
  // Nothing listening: the dial error.
  auto none = DialWebSocket(base::Context::Background(), "ws://127.0.0.1:1/");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("dial tcp 127.0.0.1:1:")) << none.error().Message();
}

}  // namespace
}  // namespace zar::net
