// The room events session against the real hub (directly, and through nginx over
// TLS), and against a scripted socket for the messages the hub never sends.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "fixtures.h"
#include "multiplayer/events.h"
#include "net/testseam/testseam.h"
#include "net/websocket.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

// A socket that sends its script after the upgrade and keeps what the client sends.
class ScriptedSocket {
 public:
  explicit ScriptedSocket(std::vector<std::string> script = {})
      : script_(std::move(script)), hub_([this](net::ResponseWriter& w, net::Request& r, const std::string&) {
          if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
          auto ws = net::UpgradeWebSocket(w, r);
          if (!ws) return;
          for (const auto& m : script_) {
            if (!(*ws)->WriteText(m)) return;
          }
          for (;;) {
            auto got = (*ws)->Read();
            if (!got) return;
            std::lock_guard lock(mu_);
            got_.push_back(*got);
          }
        }) {}

  std::string URL() const { return hub_.URL(); }
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  const ScriptedHub& Hub() const { return hub_; }

 private:
  std::vector<std::string> script_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  ScriptedHub hub_;
};

class EventsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<const Identity> me_ = NewIdentity(dir_, "me");

  std::unique_ptr<RoomEventsSession> Dial(const std::string& url, const std::string& room, int64_t after) {
    auto s = NewClient(url).ForRoom(room, me_).DialRoomEvents(Bg(), room, after);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// Keeps what the callbacks saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(RoomEventsURLTest, SchemesAndRoute) {
  EXPECT_EQ(roomEventsURL("https://hub.example:8443", "abc123", 7), "wss://hub.example:8443/hub/v1/rooms/abc123/events?after=7");
  EXPECT_EQ(roomEventsURL("http://127.0.0.1:7420", "abc", 0), "ws://127.0.0.1:7420/hub/v1/rooms/abc/events?after=0");
  EXPECT_EQ(roomEventsURL("HTTPS://h/base", "a/b?c", -1), "wss://h/base/hub/v1/rooms/a%2Fb%3Fc/events?after=-1");
}

TEST_F(EventsTest, MessagesReachTheirCallbacks) {
  ScriptedSocket sock({
      R"({"type":"revision","room":"r","revision":3})",
      R"({"type":"revision","room":"r","revision":4})",
      R"({"type":"revision","room":"r","revision":5})",
      R"({"type":"presence","room":"r","participants":null})",
      "not json {",
      R"([1,2])",
      R"({"type":7})",
      R"({"type":"livedoc_join","room":"r","path":"a.note","ok":true,"personKey":"me"})",
      R"({"type":"livedoc_join","room":"r","path":"a.note","personKey":"p1","deviceKey":"d1"})",
      R"({"type":"livedoc_join","path":"a.note","personKey":7})",
      R"({"type":"revision","room":"r","revision":5})",
      R"({"type":"livedoc_sync","path":"a.note","personKey":"p1","payload":"AAA"})",
      R"({"type":"livedoc_leave","path":"a.note","personKey":"p1"})",
      R"({"type":"livedoc_cursor","path":"a.note","anchor":1,"head":2})",
      R"({"type":"livedoc_selection","path":"a.note","anchor":3,"head":4})",
      R"({"type":"revision","revision":"6"})",
      R"({"type":"revision","revision":6})",
  });
  auto session = Dial(sock.URL(), "r", 2);
  ASSERT_TRUE(session);
  EXPECT_EQ(sock.Hub().Seen("GET", "/hub/v1/rooms/r/events")[0].RawQuery, "after=2");
  auto run = base::WithCancel(Bg());
  Seen seen;
  RoomEventsCallbacks cb;
  cb.OnConnected = [&] { seen.Add("connected"); };
  cb.OnRevision = [&](int64_t rev) {
    seen.Add("rev " + std::to_string(rev));
    if (rev == 6) run.cancel();
  };
  cb.OnLiveJoin = [&](const hub::LiveDocJoinEvent& e) { seen.Add("join " + e.PersonKey + " " + e.DeviceKey); };
  cb.OnLiveSync = [&](const hub::LiveDocSyncEvent& e) { seen.Add("sync " + e.Payload); };
  cb.OnLiveLeave = [&](const hub::LiveDocLeaveEvent& e) { seen.Add("leave " + e.PersonKey); };
  cb.OnLiveCursor = [&](const hub::LiveDocCursorEvent& e) {
    seen.Add("cursor " + std::to_string(e.Anchor) + " " + std::to_string(e.Head));
  };
  cb.OnLiveSelection = [&](const hub::LiveDocSelectionEvent& e) {
    seen.Add("selection " + std::to_string(e.Anchor) + " " + std::to_string(e.Head));
  };
  auto st = session->Run(run.ctx, "Ed", 4, cb);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"connected", "rev 5", "join p1 d1", "sync AAA", "leave p1",
                                                  "cursor 1 2", "selection 3 4", "rev 6"}));
  ASSERT_TRUE(WaitUntil([&] { return !sock.Got().empty(); }));
  EXPECT_EQ(sock.Got()[0], "{\"type\":\"heartbeat\",\"displayName\":\"Ed\"}\n");
}

TEST_F(EventsTest, HeartbeatsCarryTheTrimmedName) {
  for (const auto& [name, want] : {std::pair<std::string, std::string>{"  Ed  ", R"({"type":"heartbeat","displayName":"Ed"})"},
                                   {" \t", R"({"type":"heartbeat"})"}}) {
    ScriptedSocket sock;
    auto session = Dial(sock.URL(), "r", 0);
    ASSERT_TRUE(session);
    session->setHeartbeatIntervalForTest(50ms);
    auto run = base::WithCancel(Bg());
    auto done = std::async(std::launch::async, [&] { return session->Run(run.ctx, name, 0, {}); });
    EXPECT_TRUE(WaitUntil([&] { return sock.Got().size() >= 3; }));
    run.cancel();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    for (const auto& m : sock.Got()) EXPECT_EQ(m, want + "\n");
  }
}

TEST_F(EventsTest, ConcurrentWritesStayWhole) {
  ScriptedSocket sock;
  auto session = Dial(sock.URL(), "r", 0);
  ASSERT_TRUE(session);
  hub::LiveDocSyncEvent a, b;
  a.Payload = std::string(400000, 'a');
  b.Payload = std::string(400000, 'b');
  {
    std::jthread ta([&] { EXPECT_TRUE(session->WriteJSON(a)); });
    std::jthread tb([&] { EXPECT_TRUE(session->WriteJSON(b)); });
  }
  ASSERT_TRUE(WaitUntil([&] { return sock.Got().size() == 2; }));
  auto got = sock.Got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], *json::Encode(a) + "\n");
  EXPECT_EQ(got[1], *json::Encode(b) + "\n");
}

TEST_F(EventsTest, CancellingEndsAWaitingRun) {
  ScriptedSocket sock;
  auto session = Dial(sock.URL(), "r", 0);
  ASSERT_TRUE(session);
  session->setHeartbeatIntervalForTest(20ms);
  auto run = base::WithCancel(Bg());
  auto done = std::async(std::launch::async, [&] { return session->Run(run.ctx, "Ed", 0, {}); });
  // Heartbeats flowing for a while: Run has long been waiting for a message.
  ASSERT_TRUE(WaitUntil([&] { return sock.Got().size() >= 5; }));
  run.cancel();
  // The socket is silent: only closing it ends the read.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

TEST_F(EventsTest, OversizedMessagesEndTheSession) {
  ScriptedSocket sock({std::string(kMaxEventMessage + 1, ' ') + "{}", R"({"type":"revision","revision":9})"});
  auto session = Dial(sock.URL(), "r", 0);
  ASSERT_TRUE(session);
  bool called = false;
  RoomEventsCallbacks cb;
  cb.OnRevision = [&](int64_t) { called = true; };
  auto limit = base::WithTimeout(Bg(), 30s);
  auto st = session->Run(limit.ctx, "Ed", 0, cb);
  ASSERT_FALSE(st);
  EXPECT_FALSE(limit.ctx.Done()) << st.error().Message();
  EXPECT_FALSE(called);
}

TEST_F(EventsTest, UnconnectedSession) {
  RoomEventsSession none(nullptr);
  EXPECT_EQ(none.Run(Bg(), "Ed", 0, {}).error().Message(), "multiplayer: room events socket is not connected");
  EXPECT_EQ(none.WriteJSON(HeartbeatMessage{}).error().Message(), "multiplayer: room events socket is not connected");
}

// A room with n revisions, each creating one file.
std::string RoomWithRevisions(const Client& c, const TempDir& dir, int n, const Identity& who) {
  auto room = c.CreateRoom(Bg(), "r");
  EXPECT_TRUE(room) << room.error().Message();
  if (!room) return {};
  dir.Write("blob.txt", "content");
  auto hash = c.UploadFile(Bg(), room->ID, dir / "blob.txt");
  EXPECT_TRUE(hash) << hash.error().Message();
  for (int i = 1; i <= n; ++i) {
    auto rev = c.SubmitChangeset(Bg(), "cs" + std::to_string(i), room->ID, i - 1, who.PersonPublic, who.DevicePublic,
                                 {hub::Operation{"create", "f" + std::to_string(i) + ".txt", "", *hash}});
    EXPECT_TRUE(rev) << rev.error().Message();
  }
  return room->ID;
}

TEST_F(EventsTest, ReplayFromTheHub) {
  HubProcess hub(dir_);
  const Client c = NewClient(hub.URL()).ForRoom("", me_);
  const std::string room = RoomWithRevisions(c, dir_, 5, *me_);
  ASSERT_FALSE(room.empty());
  auto session = Dial(hub.URL(), room, 2);
  ASSERT_TRUE(session);
  auto run = base::WithCancel(Bg());
  Seen seen;
  RoomEventsCallbacks cb;
  cb.OnRevision = [&](int64_t rev) { seen.Add(std::to_string(rev)); };
  auto done = std::async(std::launch::async, [&] { return session->Run(run.ctx, "  Ed  ", 4, cb); });
  ASSERT_TRUE(WaitUntil([&] { return seen.Get().size() == 1; }));
  ASSERT_TRUE(c.SubmitChangeset(Bg(), "cs6", room, 5, me_->PersonPublic, me_->DevicePublic,
                                {hub::Operation{"delete", "f1.txt", "", ""}}));
  ASSERT_TRUE(WaitUntil([&] { return seen.Get().size() == 2; }));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"5", "6"}));
  // The heartbeat made this device present under its trimmed name.
  ASSERT_TRUE(WaitUntil([&] {
    auto p = c.ListPresence(Bg(), room);
    return p && p->size() == 1 && (*p)[0].DisplayName == "Ed";
  }));
  run.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  session->Close();
}

TEST_F(EventsTest, TLSProxyCarriesRequestsAndTheSocket) {
  HubProcess hub(dir_);
  TLSProxy proxy(dir_, hub.Addr());
  if (!proxy.Ok()) GTEST_SKIP() << "nginx is not installed: run scripts/deps.sh";
  net::TestDialSeam seam;
  seam.TrustedPEM = proxy.CertPEM();
  net::testseam::Install(seam);
  struct ResetSeam {
    ~ResetSeam() { net::testseam::Reset(); }
  } reset;

  const Client c = NewClient(proxy.URL()).ForRoom("", me_);
  const std::string room = RoomWithRevisions(c, dir_, 1, *me_);
  ASSERT_FALSE(room.empty());
  auto session = Dial(proxy.URL(), room, 0);
  ASSERT_TRUE(session);
  auto run = base::WithCancel(Bg());
  Seen seen;
  RoomEventsCallbacks cb;
  cb.OnRevision = [&](int64_t rev) { seen.Add(std::to_string(rev)); };
  auto done = std::async(std::launch::async, [&] { return session->Run(run.ctx, "Ed", 0, cb); });
  ASSERT_TRUE(WaitUntil([&] { return seen.Get().size() == 1; }));
  ASSERT_TRUE(c.SubmitChangeset(Bg(), "cs2", room, 1, me_->PersonPublic, me_->DevicePublic,
                                {hub::Operation{"delete", "f1.txt", "", ""}}));
  ASSERT_TRUE(WaitUntil([&] { return seen.Get().size() == 2; }));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"1", "2"}));
  run.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

  // A hub that answers with a redirect is not followed.
  const Client moved = NewClient(proxy.URL() + "/moved").ForRoom(room, me_);
  auto refused = moved.ListMembers(Bg(), room);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "multiplayer: hub unreachable at " + proxy.URL() +
                                           "/moved: multiplayer: Hub redirects are not allowed; use the final "
                                           "HTTPS address");
}

}  // namespace
}  // namespace zar::multiplayer
