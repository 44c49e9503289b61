// The live event stream over a real listener: Server-Sent Events framing, pings,
// the per-host stream limit, the WebSocket transport and its origin check, and the
// end of every stream when the hub closes its subscriptions.
#include "server/events_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "../net/testclient.h"
#include "fake_engine.h"
#include "net/server.h"
#include "server/serve.h"
#include "server/server.h"

namespace zar::server {
namespace {

using net::testing::Client;

// An event hub in miniature: every subscription gets its own queue, publishing
// offers to each, closing all ends every stream.
class FakeSource : public EventSource {
 public:
  app::Subscription<app::IndexEvent> Subscribe() override { return add(index_); }
  app::Subscription<app::TagEvent> SubscribeTags() override { return add(tags_); }
  app::Subscription<app::ScanStatus> SubscribeScan() override { return add(scan_); }
  app::Subscription<app::MapStatus> SubscribeMaps() override { return add(maps_); }
  app::Subscription<app::SyncProgress> SubscribeSync() override { return add(sync_); }
  app::Subscription<app::LiveDocUIEvent> SubscribeLiveDoc() override { return add(live_); }

  void PublishTags(const app::TagEvent& ev) {
    std::lock_guard lock(mu_);
    for (auto& q : tags_) q->TrySend(ev);
  }
  // False when some subscriber's queue refused the event.
  bool PublishIndex(const app::IndexEvent& ev) {
    std::lock_guard lock(mu_);
    bool all = true;
    for (auto& q : index_) all = q->TrySend(ev) && all;
    return all;
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    auto close = [](auto& list) {
      for (auto& q : list) q->Close();
      list.clear();
    };
    close(index_), close(tags_), close(scan_), close(maps_), close(sync_), close(live_);
  }
  // Open subscriptions of the tag topic.
  size_t TagSubs() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& q : tags_) n += q->Closed() ? 0 : 1;
    return n;
  }

 private:
  template <class T>
  app::Subscription<T> add(std::vector<std::shared_ptr<base::BoundedQueue<T>>>& list) {
    auto q = std::make_shared<base::BoundedQueue<T>>(app::kSubscriberQueue);
    std::lock_guard lock(mu_);
    list.push_back(q);
    return {q, [q] { q->Close(); }};
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::IndexEvent>>> index_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::TagEvent>>> tags_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::ScanStatus>>> scan_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::MapStatus>>> maps_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::SyncProgress>>> sync_;
  std::vector<std::shared_ptr<base::BoundedQueue<app::LiveDocUIEvent>>> live_;
};

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::chrono::seconds(15)); }
  void TearDown() override { stop(); }

  void start(std::chrono::milliseconds ping) {
    eng_ = std::make_shared<testing::FakeEngine>();
    Server::Options o;
    o.Engine = eng_;
    server_ = std::make_unique<Server>(std::move(o));
    events_ = std::make_unique<EventStreams>(server_.get(), &source_, ping);
    auto handler = BuildHandler(*server_, *events_);
    ASSERT_TRUE(handler) << handler.error().Message();
    http_ = std::make_unique<net::Server>(*handler);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)http_->Serve(); });
  }
  void stop() {
    source_.CloseAll();
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
    http_.reset();
  }
  // Waits until n tag subscriptions are open (a stream has subscribed).
  void waitSubs(size_t n) {
    for (int i = 0; i < 500 && source_.TagSubs() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(source_.TagSubs(), n);
  }
  std::string sse() { return net::testing::Req("GET", "/api/v1/events"); }

  FakeSource source_;
  std::shared_ptr<testing::FakeEngine> eng_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<EventStreams> events_;
  std::unique_ptr<net::Server> http_;
  std::jthread serving_;
};

// Reads the stream until it holds want (or 5 s pass).
std::string readUntil(Client& c, std::string& buf, std::string_view want) {
  for (int i = 0; i < 50 && buf.find(want) == std::string::npos; ++i) {
    buf += c.ReadSome(1, std::chrono::milliseconds(100));
  }
  return buf;
}

TEST_F(EventStreamTest, ServerSentEventsFramingAndHeaders) {
  Client c(http_->Addr());
  c.Send(sse());
  std::string buf;
  readUntil(c, buf, ": connected\n\n");
  EXPECT_EQ(buf.rfind("HTTP/1.1 200", 0), 0u) << buf;
  EXPECT_NE(buf.find("Content-Type: text/event-stream"), std::string::npos) << buf;
  EXPECT_NE(buf.find("Cache-Control: no-cache"), std::string::npos) << buf;
  EXPECT_NE(buf.find("X-Accel-Buffering: no"), std::string::npos) << buf;
  ASSERT_NE(buf.find(": connected\n\n"), std::string::npos) << buf;
  waitSubs(1);

  source_.PublishTags({.Reason = "create"});
  readUntil(c, buf, "event: tags\n");
  EXPECT_NE(buf.find("event: tags\ndata: {\"reason\":\"create\"}\n\n"), std::string::npos) << buf;
  source_.PublishIndex({.Reason = "save", .Paths = {"a.md"}});
  readUntil(c, buf, "event: index\n");
  EXPECT_NE(buf.find("event: index\ndata: {\"reason\":\"save\""), std::string::npos) << buf;
  EXPECT_NE(buf.find("\"paths\":[\"a.md\"]}\n\n"), std::string::npos) << buf;
}

TEST_F(EventStreamTest, PingsWhileIdle) {
  stop();
  start(std::chrono::milliseconds(60));
  Client c(http_->Addr());
  c.Send(sse());
  std::string buf;
  readUntil(c, buf, "event: ping\n");
  EXPECT_NE(buf.find("event: ping\ndata: {}\n\n"), std::string::npos) << buf;
  EXPECT_LT(buf.find(": connected"), buf.find("event: ping")) << buf;
}

TEST_F(EventStreamTest, AtMostTwoStreamsPerHost) {
  // A stream learns that its client left when a write fails, so ping often.
  stop();
  start(std::chrono::milliseconds(50));
  auto a = std::make_unique<Client>(http_->Addr());
  Client b(http_->Addr());
  std::string buf_a, buf_b;
  a->Send(sse());
  readUntil(*a, buf_a, ": connected");
  b.Send(sse());
  readUntil(b, buf_b, ": connected");
  ASSERT_NE(buf_b.find(": connected"), std::string::npos);
  EXPECT_EQ(events_->legacyCount("127.0.0.1"), 2);

  Client third(http_->Addr());
  third.Send(sse());
  auto reply = third.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");

  // When one stream ends its slot is free again.
  a.reset();
  for (int i = 0; i < 500 && events_->legacyCount("127.0.0.1") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(events_->legacyCount("127.0.0.1"), 1);
  Client again(http_->Addr());
  std::string buf;
  again.Send(sse());
  readUntil(again, buf, ": connected");
  EXPECT_NE(buf.find(": connected"), std::string::npos) << buf;
}

// A client that stops reading fills its queues; the events it keeps arrive in order and
// what it lost is told as a "resync", never silently dropped.
TEST(EventStreamOverflow, ASubscriberThatFellBehindIsToldToResync) {
  FakeSource source;
  EventStreams streams(nullptr, &source);
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::vector<std::pair<std::string, std::string>> got;
  auto stream = base::WithCancel(base::Context::Background());
  std::jthread client([&] {
    streams.streamEvents(stream.ctx, nullptr, [&](std::string_view event, std::string_view json) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return reading; });
      got.emplace_back(event, json);
      cv.notify_all();
      return true;
    });
  });
  for (int i = 0; i < 1000 && source.TagSubs() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(source.TagSubs(), 1u);

  // The stream holds a few events in hand; the queue refuses once they are all taken.
  int kept = 0;
  while (kept < 1000 && source.PublishIndex({.Reason = "trash", .Paths = {"f" + std::to_string(kept) + ".txt"}})) ++kept;
  ASSERT_LT(kept, 1000);
  ASSERT_GT(kept, 0);
  ASSERT_FALSE(source.PublishIndex({.Reason = "trash", .Paths = {"lost.txt"}}));

  std::unique_lock lock(mu);
  reading = true;
  cv.notify_all();
  const size_t told = static_cast<size_t>(kept) + 1;
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == told; })) << got.size();
  std::vector<std::string> index;
  for (const auto& [event, json] : got) {
    if (event == "index") index.push_back(json);
    else EXPECT_EQ(event + " " + json, R"(resync {"topic":"index"})");
  }
  ASSERT_EQ(index.size(), static_cast<size_t>(kept));
  for (int i = 0; i < kept; ++i) EXPECT_NE(index[i].find("\"f" + std::to_string(i) + ".txt\""), std::string::npos) << index[i];
  lock.unlock();

  // Once told, the stream goes on as before, with no second word for the same loss.
  ASSERT_TRUE(source.PublishIndex({.Reason = "save", .Paths = {"after.txt"}}));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == told + 1; }));
  EXPECT_EQ(got.back().first, "index");
  EXPECT_NE(got.back().second.find("after.txt"), std::string::npos);
  lock.unlock();
  stream.cancel();
}

TEST(LegacyEventSlots, CountPerHostAndRelease) {
  EventStreams streams(nullptr, nullptr);
  auto r1 = streams.acquireLegacyEvent("[::1]:5000");
  auto r2 = streams.acquireLegacyEvent("[::1]:5001");
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(streams.acquireLegacyEvent("[::1]:5002"));
  auto other = streams.acquireLegacyEvent("10.0.0.2:80");
  EXPECT_TRUE(other);
  r1();
  EXPECT_EQ(streams.legacyCount("::1"), 1);
  r2();
  other();
  EXPECT_EQ(streams.legacyCount("::1"), 0);
  EXPECT_TRUE(streams.acquireLegacyEvent("::1"));
}

TEST_F(EventStreamTest, ClosingSubscriptionsEndsTheStream) {
  Client c(http_->Addr());
  c.Send(sse());
  std::string buf;
  readUntil(c, buf, ": connected");
  waitSubs(1);
  source_.CloseAll();
  for (int i = 0; i < 500 && events_->legacyCount("127.0.0.1") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(events_->legacyCount("127.0.0.1"), 0);
}

std::string wsUpgrade(const std::string& origin) {
  std::string extra =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) extra += "Origin: " + origin + "\r\n";
  return net::testing::Req("GET", "/api/v1/events/ws", extra);
}

TEST_F(EventStreamTest, WebSocketCarriesEventsAndDropsLongMessages) {
  Client c(http_->Addr());
  c.Send(wsUpgrade("http://127.0.0.1"));
  auto reply = c.Read(true);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 101);
  waitSubs(1);

  source_.PublishTags({.Reason = "untag"});
  auto frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 1);
  EXPECT_EQ(frame->second, "{\"event\":\"tags\",\"data\":{\"reason\":\"untag\"}}\n");

  // Short messages are read and ignored; the stream goes on.
  c.SendFrame(1, "hello");
  source_.PublishTags({.Reason = "tag"});
  frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->second.find("\"reason\":\"tag\""), std::string::npos);

  // A longer one draws the close code 1009 ("message too big"); once the client
  // answers the close, the stream is gone.
  c.SendFrame(1, std::string(kEventsReadLimit + 1, 'x'));
  frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 8);
  ASSERT_GE(frame->second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(frame->second[0]) << 8) | static_cast<unsigned char>(frame->second[1]), 1009);
  c.SendFrame(8, frame->second.substr(0, 2));
  waitSubs(0);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(EventStreamTest, WebSocketRefusesForeignOrigin) {
  Client c(http_->Addr());
  c.Send(wsUpgrade("http://evil.example"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(source_.TagSubs(), 0u);
}

}  // namespace
}  // namespace zar::server
